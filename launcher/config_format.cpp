#include "launcher/config_format.h"

#include <string.h>
#include <zlib.h>

#include "extract/record_name.h"
#include "payload/little_endian.h"

namespace config_format {

namespace {

uint32_t read_le(const unsigned char *at, int bytes) { return static_cast<uint32_t>(load_le(at, bytes)); }

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

/// Characters that Windows refuses in a file name, and the control
/// characters; ':' is among them, since it would name a drive or a stream.
bool is_forbidden(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' || c == u':';
}

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

/// The token names match regardless of ASCII case, as the expansion does.
bool token_is(const char16_t *name, size_t length, const char *word) {
  size_t i = 0;
  for (; i < length && word[i] != '\0'; ++i)
    if (ascii_upper(name[i]) != static_cast<char16_t>(word[i])) return false;
  return i == length && word[i] == '\0';
}

/// The tokens that stand for one of the user's own folders.
bool is_folder_token(const char16_t *name, size_t length) {
  return token_is(name, length, "CACHE_DIR") || token_is(name, length, "HOME") || token_is(name, length, "TEMP");
}

/// The tokens whose values are single names or digits, so that they keep
/// a path below the folder.
bool is_name_token(const char16_t *name, size_t length) {
  return token_is(name, length, "COMPANY") || token_is(name, length, "PRODUCT") ||
         token_is(name, length, "VERSION") || token_is(name, length, "PID") || token_is(name, length, "TIME");
}

bool is_known_token(const char16_t *name, size_t length) {
  return is_folder_token(name, length) || is_name_token(name, length) || token_is(name, length, "PROGRAM") ||
         token_is(name, length, "PROGRAM_BASE") || token_is(name, length, "PROGRAM_DIR");
}

/// Braces and token names, wherever they stand.
TemplateProblem token_problem(const char16_t *text, size_t length) {
  bool in_token = false;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    char16_t const c = text[i];
    if (c == u'{') {
      if (in_token) return template_open_token;
      in_token = true;
      start = i + 1;
    } else if (c == u'}') {
      if (!in_token) return template_stray_brace;
      if (!is_known_token(text + start, i - start)) return template_unknown_token;
      in_token = false;
    }
  }
  return in_token ? template_open_token : template_fine;
}

}  // namespace

Status parse(const unsigned char *data, size_t length, Parsed *parsed) {
  memset(parsed, 0, sizeof *parsed);
  if (length < fixed_size || memcmp(data, magic, sizeof magic) != 0) return damaged;
  size_t const checked = length - 4;
  if (static_cast<uint32_t>(crc32_z(0, data, checked)) != read_le(data + checked, 4)) return damaged;
  if (read_le(data + sizeof magic, 2) != format_version) return newer_format;
  uint32_t const fields = read_le(data + sizeof magic + 2, 2);
  if (fields >> field_count != 0) return damaged;
  size_t at = sizeof magic + 4;
  for (int f = 0; f < field_count; ++f) {
    if (!(fields & (1u << f))) continue;
    if (checked - at < 2) return damaged;
    size_t const units = read_le(data + at, 2);
    at += 2;
    if (units == 0 || units >= field_capacity[f] || (checked - at) / 2 < units) return damaged;
    for (size_t u = 0; u < units; ++u)
      if (data[at + 2 * u] == 0 && data[at + 2 * u + 1] == 0) return damaged;
    parsed->stored[f] = true;
    parsed->units[f] = data + at;
    parsed->length[f] = units;
    at += 2 * units;
  }
  return at == checked ? sound : damaged;
}

TemplateProblem template_problem(const char16_t *text, size_t length) {
  if (length > max_path_units) return template_too_long;
  TemplateProblem const tokens = token_problem(text, length);
  if (tokens != template_fine) return tokens;
  // The folder token first, then a separator.
  size_t close = 0;
  while (close < length && text[close] != u'}') ++close;
  if (length == 0 || text[0] != u'{' || close == length || !is_folder_token(text + 1, close - 1) ||
      close + 1 == length || !is_separator(text[close + 1]))
    return template_not_below_folder;
  // Below it, each token stands for a name; the shape that gives must be a
  // relative path that stays below the folder, as a record name must.
  char16_t shape[path_capacity];
  size_t shape_length = 0;
  for (size_t i = close + 2; i < length; ++i) {
    if (text[i] == u'{') {
      size_t end = i + 1;
      while (text[end] != u'}') ++end;
      if (!is_name_token(text + i + 1, end - i - 1)) return template_token_below;
      shape[shape_length++] = u'x';
      i = end;
    } else {
      if (is_forbidden(text[i])) return template_bad_character;
      shape[shape_length++] = text[i];
    }
  }
  return record_name_is_safe(shape, shape_length) ? template_fine : template_bad_component;
}

bool name_is_safe(const char16_t *text, size_t length) {
  if (length == 0 || length >= config_name_capacity) return false;
  for (size_t i = 0; i < length; ++i)
    if (is_separator(text[i]) || is_forbidden(text[i])) return false;
  return record_name_is_safe(text, length);
}

/// The bit of the option word text[0, length), or 0 for a word not known.
static unsigned option_bit(const char16_t *text, size_t length) {
  for (unsigned o = 0; o < option_count; ++o) {
    const char *const word = option_words[o];
    size_t i = 0;
    while (i < length && word[i] != '\0' && text[i] == static_cast<char16_t>(word[i])) ++i;
    if (i == length && word[i] == '\0') return 1u << o;
  }
  return 0;
}

bool options_read(const char16_t *text, size_t length, unsigned *options) {
  *options = 0;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != u' ') continue;
    unsigned const bit = option_bit(text + start, i - start);
    if (bit == 0 || (*options & bit) != 0) return false;
    *options |= bit;
    start = i + 1;
  }
  return true;
}

VersionProblem version_problem(const char16_t *text, size_t length, uint16_t numbers[4]) {
  size_t at = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (at == length || text[at] != u'.') return version_shape;
      ++at;
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (at < length && text[at] >= u'0' && text[at] <= u'9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at] - u'0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 5) return version_shape;
    if (value > 65535) return version_range;
    numbers[n] = static_cast<uint16_t>(value);
  }
  return at == length ? version_fine : version_shape;
}

}  // namespace config_format
