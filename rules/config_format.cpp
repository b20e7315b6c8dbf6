#include "rules/config_format.h"

#include <string.h>
#include <zlib.h>

#include "rules/ascii.h"
#include "rules/little_endian.h"
#include "rules/record_name.h"
#include "rules/template_pieces.h"

namespace config_format {

namespace {

using ascii::is_separator;
using template_tokens::Piece;
using template_tokens::Token;

/// Characters that Windows refuses in a file name, and the control
/// characters; ':' is among them, since it would name a drive or a stream.
bool is_forbidden(char16_t c) { return ascii::is_forbidden_in_name(c) || c == u':'; }

/// Braces and token names, wherever they stand.
TemplateProblem token_problem(const char16_t *text, size_t length) {
  Piece piece;
  for (size_t at = 0; template_tokens::next_piece(text, length, &at, &piece);) {
    if (piece.kind == template_tokens::left_open) return template_open_token;
    if (piece.kind == template_tokens::stray_close) return template_stray_brace;
    if (piece.kind == template_tokens::token_piece && piece.token == template_tokens::token_count)
      return template_unknown_token;
  }
  return template_fine;
}

/// Where the part below the root begins: after {CACHE_DIR}, {HOME}, {TEMP}
/// or {PROGRAM_DIR} and a backslash, or right after {PROGRAM_BASE} when a
/// suffix follows that cannot complete a device name with the exe's own
/// name (COM + 1, CO + N); 0 when the template has no such root.
size_t root_end(const char16_t *text, size_t length) {
  size_t after = 0;
  Piece root;
  if (!template_tokens::next_piece(text, length, &after, &root) || root.kind != template_tokens::token_piece ||
      root.token == template_tokens::token_count || after == length)
    return 0;
  char16_t const next = text[after];
  if (template_tokens::table[root.token].kind == template_tokens::user_folder ||
      root.token == template_tokens::program_dir)
    return next == u'\\' ? after + 1 : 0;
  if (root.token != template_tokens::program_base) return 0;
  bool const extends_a_name = (next >= u'0' && next <= u'9') || (ascii::upper(next) >= u'A' && ascii::upper(next) <= u'Z') ||
                              next == u'$' || next == u'\u00b9' || next == u'\u00b2' || next == u'\u00b3';
  return extends_a_name || is_separator(next) || next == u'{' ? 0 : after;
}

/// One component below the root as it expands, in a buffer that holds as
/// much as a target directory can; `total` counts every unit below the root.
struct Expansion {
  const TemplateValues &values;
  char16_t units[path_capacity];
  size_t total;
};

/// The value of a name token, or null when the caller does not know it.
const char16_t *token_value(const TemplateValues &values, Token token, size_t *value_length) {
  static const char16_t one_digit[] = u"1";
  static const char16_t a_name[] = u"x";
  int const field = token == template_tokens::company   ? company_field
                    : token == template_tokens::product ? product_field
                    : token == template_tokens::version ? version_field
                                                        : -1;
  if (field < 0) {
    *value_length = 1;
    return one_digit;  // {PID} and {TIME}
  }
  if (values.text[field] == nullptr) {
    *value_length = 1;
    return a_name;
  }
  *value_length = values.length[field];
  return values.text[field];
}

/// Expands the component at `text` (`length` units, no separator) into
/// `out` and applies the record-name rule to it. The first component after
/// {PROGRAM_BASE} stands behind the exe's own name, given as "x".
TemplateProblem component_problem(const char16_t *text, size_t length, bool after_base, Expansion *out) {
  size_t units = 0;
  bool has_token = false;
  if (after_base) out->units[units++] = u'x';
  Piece piece;
  for (size_t at = 0; template_tokens::next_piece(text, length, &at, &piece);) {
    if (piece.kind != template_tokens::token_piece) {
      for (size_t i = piece.start; i < piece.end; ++i) {
        if (is_forbidden(text[i])) return template_bad_character;
        if (units == max_path_units) return template_too_long;
        out->units[units++] = text[i];
      }
      continue;
    }
    if (!template_tokens::names_one_directory(piece.token)) return template_token_below;
    has_token = true;
    size_t value_length = 0;
    const char16_t *const value = token_value(out->values, piece.token, &value_length);
    for (size_t v = 0; v < value_length; ++v) {
      if (is_separator(value[v]) || is_forbidden(value[v])) return template_bad_value;
      if (units == max_path_units) return template_too_long;
      out->units[units++] = value[v];
    }
  }
  out->total += units + 1;
  if (out->total > path_capacity) return template_too_long;
  if (units == 0 || !record_name_is_safe(out->units, units)) return has_token ? template_bad_value : template_bad_component;
  return template_fine;
}

}  // namespace

Status parse(const unsigned char *data, size_t length, Parsed *parsed) {
  memset(parsed, 0, sizeof *parsed);
  if (length < fixed_size || memcmp(data, magic, sizeof magic) != 0) return damaged;
  size_t const checked = length - 4;
  if (static_cast<uint32_t>(crc32_z(0, data, checked)) != load_le32(data + checked)) return damaged;
  if (load_le16(data + sizeof magic) != format_version) return newer_format;
  uint32_t const fields = load_le16(data + sizeof magic + 2);
  if (fields >> field_count != 0) return damaged;
  size_t at = sizeof magic + 4;
  for (int f = 0; f < field_count; ++f) {
    if (!(fields & (1u << f))) continue;
    if (checked - at < 2) return damaged;
    size_t const units = load_le16(data + at);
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

TemplateProblem template_problem(const char16_t *text, size_t length, const TemplateValues &values,
                                 TemplateSpot *spot) {
  TemplateSpot ignored;
  if (spot == nullptr) spot = &ignored;
  *spot = {0, length};
  if (length > max_path_units) return template_too_long;
  TemplateProblem const tokens = token_problem(text, length);
  if (tokens != template_fine) return tokens;
  // A known token holds no '/', so every one is a character the launcher
  // would not take for a separator.
  for (size_t i = 0; i < length; ++i)
    if (text[i] == u'/') {
      *spot = {i, i + 1};
      return template_forward_slash;
    }
  size_t const below = root_end(text, length);
  if (below == 0) return template_not_below_folder;
  // The components below the root, each as it expands.
  Expansion out = {values, {}, 0};
  bool const after_base = below < length && text[below - 1] == u'}';
  size_t start = below;
  for (size_t i = below; i <= length; ++i) {
    if (i < length && text[i] != u'\\') continue;
    spot->start = start;
    spot->end = i;
    TemplateProblem const problem = component_problem(text + start, i - start, start == below && after_base, &out);
    if (problem != template_fine) return problem;
    start = i + 1;
  }
  *spot = {0, length};
  return template_fine;
}

bool text_is_storable(const char16_t *text, size_t length) {
  if (length == 0 || length >= config_name_capacity) return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < 0x20 || text[i] == 0x7F) return false;
  return true;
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

/// Reads the value of a keep-versions word text[0, length); false for any
/// other word.
static bool keep_versions_value(const char16_t *text, size_t length, unsigned *keep) {
  size_t const prefix = sizeof keep_versions_word - 1;
  if (length <= prefix) return false;
  for (size_t i = 0; i < prefix; ++i)
    if (text[i] != static_cast<char16_t>(keep_versions_word[i])) return false;
  const char16_t *const value = text + prefix;
  size_t const units = length - prefix;
  if (units == 3 && value[0] == u'a' && value[1] == u'l' && value[2] == u'l') {
    *keep = keep_all_versions;
    return true;
  }
  if (units > 5 || (units > 1 && value[0] == u'0')) return false;
  unsigned number = 0;
  for (size_t i = 0; i < units; ++i) {
    if (value[i] < u'0' || value[i] > u'9') return false;
    number = number * 10 + static_cast<unsigned>(value[i] - u'0');
  }
  if (number > 65535) return false;
  *keep = number;
  return true;
}

bool options_keep_versions(const char16_t *text, size_t length, unsigned *keep) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != u' ') continue;
    if (keep_versions_value(text + start, i - start, keep)) return true;
    start = i + 1;
  }
  return false;
}

bool options_read(const char16_t *text, size_t length, unsigned *options) {
  *options = 0;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != u' ') continue;
    unsigned keep = 0;
    unsigned const bit = keep_versions_value(text + start, i - start, &keep) ? option_keep_versions
                                                                             : option_bit(text + start, i - start);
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
