// The few operations on zero-terminated UTF-16 text (char16_t) that the
// C library has only for wchar_t, which is UTF-16 on Windows alone.
#pragma once

#include <stddef.h>

inline size_t text16_length(const char16_t *text) {
  size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

/// Copies `text` with its terminator to `to`; gives the units copied
/// before the terminator.
inline size_t text16_copy(char16_t *to, const char16_t *text) {
  size_t length = 0;
  for (; text[length] != u'\0'; ++length) to[length] = text[length];
  to[length] = u'\0';
  return length;
}

/// Copies the `units` units at `text` to `to` (no terminator is added).
inline void text16_copy_units(char16_t *to, const char16_t *text, size_t units) {
  for (size_t u = 0; u < units; ++u) to[u] = text[u];
}

/// Whether the `units` units at `a` and `b` are the same.
inline bool text16_same_units(const char16_t *a, const char16_t *b, size_t units) {
  for (size_t u = 0; u < units; ++u)
    if (a[u] != b[u]) return false;
  return true;
}

inline bool text16_equal(const char16_t *a, const char16_t *b) {
  size_t u = 0;
  for (; a[u] != u'\0' && a[u] == b[u]; ++u) {
  }
  return a[u] == b[u];
}

/// The first `unit` in `text`, or null.
inline const char16_t *text16_find(const char16_t *text, char16_t unit) {
  for (; *text != u'\0'; ++text)
    if (*text == unit) return text;
  return nullptr;
}

/// The last `unit` in `text`, or null.
inline char16_t *text16_find_last(char16_t *text, char16_t unit) {
  char16_t *last = nullptr;
  for (; *text != u'\0'; ++text)
    if (*text == unit) last = text;
  return last;
}

/// Writes `value` as `digits` lower-case hexadecimal digits at `to`, with
/// a terminator; gives the units written before it.
inline size_t text16_hex(char16_t *to, unsigned long long value, int digits) {
  static constexpr char16_t hex[] = u"0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d, value >>= 4) to[d] = hex[value & 0xf];
  to[digits] = u'\0';
  return static_cast<size_t>(digits);
}
