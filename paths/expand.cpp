#include "paths/expand.h"

#include <stdlib.h>
#include <string.h>

#include "base/capacities.h"
#include "os/environment.h"
#include "os/user_folders.h"
#include "paths/env.h"
#include "rules/ascii.h"
#include "rules/template_pieces.h"

namespace {

/// The output being built, with its length kept so that appending does not
/// rescan it. The text is zero-terminated after every step.
struct Output {
  char16_t *text;
  size_t length;
  size_t capacity;
};

size_t text_length(const char16_t *text) {
  size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

/// Capacity of a number's text: a sign, 19 digits and the terminator.
constexpr size_t decimal_capacity = 21;

/// Writes `value` in decimal, a '-' before a negative one, without leading
/// zeros, into `text` (decimal_capacity units).
void format_decimal(long long value, char16_t *text) {
  unsigned long long rest =
      value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char16_t digits[decimal_capacity];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  size_t length = 0;
  if (value < 0) text[length++] = u'-';
  while (count > 0) text[length++] = digits[--count];
  text[length] = u'\0';
}

bool append_units(Output *out, const char16_t *units, size_t length) {
  if (length + 1 > out->capacity - out->length) return false;
  memcpy(out->text + out->length, units, length * sizeof(char16_t));
  out->length += length;
  out->text[out->length] = u'\0';
  return true;
}

bool append_text(Output *out, const char16_t *value) { return append_units(out, value, text_length(value)); }

/// Removes every separator at the end of the whole output, so that a
/// folder joined to a further level with one separator gives exactly one.
void trim_separators(Output *out) {
  char16_t const separator = os_path_separator();
  while (out->length > 0 && out->text[out->length - 1] == separator) out->text[--out->length] = u'\0';
}

bool append_temp(Output *out) {
  char16_t *const end = out->text + out->length;
  size_t const room = out->capacity - out->length;
  // A path that does not fit would leave a different, wrong directory; a
  // system that gives none leaves the output as it was.
  if (os_temp_folder(end, room) >= room) return false;
  out->length += text_length(end);
  trim_separators(out);
  return true;
}

bool append_program(Output *out) {
  char16_t *const end = out->text + out->length;
  size_t const room = out->capacity - out->length;
  size_t const written = os_program_path(end, room);
  if (written == 0 || written >= room) {
    end[0] = u'\0';
    return false;
  }
  out->length += written;
  return true;
}

/// Expands "{PROGRAM}" at the end of the output and gives where it begins.
bool append_program_again(Output *out, size_t *start) {
  *start = out->length;
  if (!expand_path_template(out->text + out->length, u"{PROGRAM}", out->capacity - out->length)) return false;
  out->length += text_length(out->text + out->length);
  return true;
}

bool append_program_base(Output *out) {
  size_t start;
  if (!append_program_again(out, &start)) return false;
  // No other character folds to one of ".exe"'s: ASCII case is the case.
  if (out->length - start >= 4 && ascii::equals_word(out->text + out->length - 4, 4, ".EXE")) {
    out->length -= 4;
    out->text[out->length] = u'\0';
  }
  return true;
}

bool append_program_dir(Output *out) {
  size_t start;
  if (!append_program_again(out, &start)) return false;
  char16_t const separator = os_path_separator();
  for (size_t at = out->length; at > start; --at)
    if (out->text[at - 1] == separator) {
      out->length = at - 1;
      out->text[out->length] = u'\0';
      break;
    }
  return true;
}

bool append_folder(Output *out, OsUserFolder folder) {
  char16_t path[os_user_folder_capacity];
  if (os_user_folder(folder, path, os_user_folder_capacity) == os_user_folder_none) return false;
  if (!append_text(out, path)) return false;
  trim_separators(out);
  return true;
}

/// The form in which a launcher writes a number into the environment (a
/// process id, a time): an optional minus and ASCII decimal digits.
bool is_launcher_number(const char16_t *text) {
  const char16_t *p = text[0] == u'-' ? text + 1 : text;
  if (*p == u'\0') return false;
  for (; *p != u'\0'; ++p)
    if (*p < u'0' || *p > u'9') return false;
  return true;
}

/// The value a launcher above left in `name`, or null; the caller frees
/// it. A value of any other form was written by no launcher, so there is
/// no chain to join: it counts as unset, and can never bring a separator
/// or a dot into the path.
char16_t *inherited_number(const char *name) {
  char16_t *const value = lookup_env(name);
  if (value != nullptr && is_launcher_number(value)) return value;
  free(value);
  return nullptr;
}

/// Appends the inherited `value` and frees it.
bool append_inherited(Output *out, char16_t *value) {
  bool const fits = append_text(out, value);
  free(value);
  return fits;
}

bool append_pid(Output *out) {
  char16_t *const parent = inherited_number("KORBIX_ONEFILE_PARENT");
  if (parent != nullptr) return append_inherited(out, parent);
  char16_t own[process_id_capacity];
  format_process_id(own);
  return append_text(out, own);
}

bool append_time(Output *out) {
  char16_t *const start = inherited_number("KORBIX_ONEFILE_START");
  if (start != nullptr) return append_inherited(out, start);
  char16_t text[decimal_capacity];
  format_decimal(os_clock_ticks(), text);
  // Launchers started below this one find the variable and use the same time.
  set_env("KORBIX_ONEFILE_START", text);
  return append_text(out, text);
}

/// The values of {COMPANY}, {PRODUCT} and {VERSION}, given once by the
/// launcher from its configuration.
struct Names {
  const char16_t *company;
  const char16_t *product;
  const char16_t *version;
};
Names names = {nullptr, nullptr, nullptr};

bool append_name(Output *out, const char16_t *value) { return value != nullptr && append_text(out, value); }

bool append_token(Output *out, template_tokens::Token token) {
  switch (token) {
    case template_tokens::temp: return append_temp(out);
    case template_tokens::program: return append_program(out);
    case template_tokens::program_base: return append_program_base(out);
    case template_tokens::program_dir: return append_program_dir(out);
    case template_tokens::pid: return append_pid(out);
    case template_tokens::home: return append_folder(out, os_user_folder_profile);
    case template_tokens::cache_dir: return append_folder(out, os_user_folder_local_app_data);
    case template_tokens::company: return append_name(out, names.company);
    case template_tokens::product: return append_name(out, names.product);
    case template_tokens::version: return append_name(out, names.version);
    case template_tokens::time: return append_time(out);
    case template_tokens::token_count: break;
  }
  return false;
}

/// Appends one piece of the template; a stray '}' is literal text and a
/// '{' left open gives nothing (rules/template_pieces.h).
bool append_piece(Output *out, const char16_t *text, const template_tokens::Piece &piece) {
  switch (piece.kind) {
    case template_tokens::literal_piece:
    case template_tokens::stray_close: return append_units(out, text + piece.start, piece.end - piece.start);
    case template_tokens::token_piece: return append_token(out, piece.token);
    case template_tokens::left_open: break;
  }
  return true;
}

}  // namespace

bool expand_path_template(char16_t *output, const char16_t *template_text, size_t capacity) {
  if (capacity == 0) return false;
  Output out = {output, 0, capacity};
  output[0] = u'\0';

  size_t const length = text_length(template_text);
  template_tokens::Piece piece;
  for (size_t at = 0; template_tokens::next_piece(template_text, length, &at, &piece);)
    if (!append_piece(&out, template_text, piece)) return false;
  return true;
}

void format_process_id(char16_t *text) {
  static_assert(process_id_capacity >= decimal_capacity, "every process id fits");
  format_decimal(os_process_id(), text);
}

void expand_use_names(const char16_t *company, const char16_t *product, const char16_t *version) {
  names = {company, product, version};
}
