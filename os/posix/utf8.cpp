/*
 * Converts zero-terminated text between UTF-16 and UTF-8 one code point at a time, putting U+FFFD
 * for what is malformed rather than failing. Both directions store through put, which counts every
 * unit but stores only those that leave room for a terminator. The count after the loop thus tells
 * whether the text fitted, and the terminator is written only then.
 */
#include "utf8.h"

static constexpr char32_t replacement = 0xfffd;

/// Appends `unit` at `*length` if it fits with a terminator after it.
template <typename Unit>
static void put(Unit *out, size_t capacity, size_t *length, Unit unit) {
  if (*length + 1 < capacity) out[*length] = unit;
  ++*length;
}

bool posix_narrow(const char16_t *text, char *out, size_t capacity) {
  size_t length = 0;
  for (const char16_t *p = text; *p != u'\0'; ++p) {
    char32_t code = *p;
    // Reading p[1] stays inside the text: at worst it is the terminator, which is no low
    // surrogate.
    if (code >= 0xd800 && code <= 0xdbff && p[1] >= 0xdc00 && p[1] <= 0xdfff) {
      // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written below as f0 9f
      // 98 80.
      code = 0x10000 + ((code - 0xd800) << 10) + (p[1] - 0xdc00);
      ++p;
    } else if (code >= 0xd800 && code <= 0xdfff) {
      code = replacement;
    }
    if (code < 0x80) {
      put(out, capacity, &length, static_cast<char>(code));
    } else if (code < 0x800) {
      put(out, capacity, &length, static_cast<char>(0xc0 | code >> 6));
      put(out, capacity, &length, static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      put(out, capacity, &length, static_cast<char>(0xe0 | code >> 12));
      put(out, capacity, &length, static_cast<char>(0x80 | (code >> 6 & 0x3f)));
      put(out, capacity, &length, static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      put(out, capacity, &length, static_cast<char>(0xf0 | code >> 18));
      put(out, capacity, &length, static_cast<char>(0x80 | (code >> 12 & 0x3f)));
      put(out, capacity, &length, static_cast<char>(0x80 | (code >> 6 & 0x3f)));
      put(out, capacity, &length, static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  if (length + 1 > capacity) return false;
  out[length] = '\0';
  return true;
}

/// The code point of the UTF-8 sequence at `*p`, which it passes; a byte
/// that begins no valid sequence (a stray continuation, an overlong form,
/// a surrogate, beyond U+10FFFF, cut short) is passed alone and read as
/// U+FFFD.
static char32_t next_code(const unsigned char **p) {
  const unsigned char *const s = *p;
  int const lead = s[0];
  int extra = lead >= 0xf0 && lead <= 0xf4 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc2 && lead < 0xe0 ? 1 : 0;
  if (lead < 0x80 || extra == 0 || lead > 0xf4) {
    *p = s + 1;
    return lead < 0x80 ? static_cast<char32_t>(lead) : replacement;
  }
  // The mask keeps the lead's payload bits: for e2 82 ac extra is 2, the mask 0x0f, and code grows
  // from 0x2 to 0x82 to 0x20ac.
  char32_t code = static_cast<char32_t>(lead & (0x3f >> extra));
  for (int i = 1; i <= extra; ++i) {
    // The terminator fails this test too, so a sequence cut short by the text's end is not read
    // past it.
    if ((s[i] & 0xc0) != 0x80) {
      *p = s + 1;
      return replacement;
    }
    code = code << 6 | (s[i] & 0x3f);
  }
  char32_t const least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
  // Continuation bytes alone do not make a sequence valid: e0 80 80 passes the loop but gives 0,
  // below the 0x800 that three bytes must reach.
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    *p = s + 1;
    return replacement;
  }
  *p = s + 1 + extra;
  return code;
}

size_t posix_widen(const char *text, char16_t *out, size_t capacity) {
  size_t length = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0;) {
    char32_t const code = next_code(&p);
    if (code < 0x10000) {
      put(out, capacity, &length, static_cast<char16_t>(code));
    } else {
      put(out, capacity, &length, static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10)));
      put(out, capacity, &length, static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
    }
  }
  // With a capacity of 4, three units fit; four return 4, which callers read as too long.
  if (length + 1 > capacity) return length;
  out[length] = u'\0';
  return length;
}
