#include "paths/expand.h"

#include <windows.h>

#include <stdio.h>

#include "base/capacities.h"
#include "base/text_format.h"
#include "paths/env.h"
#include "paths/user_folders.h"
#include "rules/template_pieces.h"

namespace {

/// The output being built, with its length kept so that appending does not
/// rescan it. The text is zero-terminated after every step.
struct Output {
  wchar_t *text;
  size_t length;
  size_t capacity;
};

bool append_units(Output *out, const wchar_t *units, size_t length) {
  if (length + 1 > out->capacity - out->length) return false;
  wmemcpy(out->text + out->length, units, length);
  out->length += length;
  out->text[out->length] = L'\0';
  return true;
}

bool append_text(Output *out, const wchar_t *value) { return append_units(out, value, wcslen(value)); }

/// Removes every backslash at the end of the whole output, so that a folder
/// joined to a further level with one backslash gives exactly one.
void trim_backslashes(Output *out) {
  while (out->length > 0 && out->text[out->length - 1] == L'\\')
    out->text[--out->length] = L'\0';
}

bool append_temp(Output *out) {
  wchar_t *const end = out->text + out->length;
  DWORD const room = static_cast<DWORD>(out->capacity - out->length);
  DWORD const written = GetTempPathW(room, end);
  // A path that does not fit would leave a different, wrong directory.
  if (written >= room) return false;
  if (written == 0) end[0] = L'\0';
  out->length += wcslen(end);
  trim_backslashes(out);
  return true;
}

bool append_program(Output *out) {
  wchar_t *const end = out->text + out->length;
  DWORD const room = static_cast<DWORD>(out->capacity - out->length);
  DWORD const written = GetModuleFileNameW(nullptr, end, room);
  // A result equal to the room means the path was cut short to fit.
  if (written == 0 || written >= room) {
    end[0] = L'\0';
    return false;
  }
  out->length += written;
  return true;
}

/// Expands "{PROGRAM}" at the end of the output and gives where it begins.
bool append_program_again(Output *out, size_t *start) {
  *start = out->length;
  if (!expand_path_template(out->text + out->length, L"{PROGRAM}", out->capacity - out->length))
    return false;
  out->length += wcslen(out->text + out->length);
  return true;
}

bool append_program_base(Output *out) {
  size_t start;
  if (!append_program_again(out, &start)) return false;
  if (out->length - start >= 4 && _wcsicmp(out->text + out->length - 4, L".exe") == 0) {
    out->length -= 4;
    out->text[out->length] = L'\0';
  }
  return true;
}

bool append_program_dir(Output *out) {
  size_t start;
  if (!append_program_again(out, &start)) return false;
  wchar_t *const last = wcsrchr(out->text + start, L'\\');
  if (last != nullptr) {
    *last = L'\0';
    out->length = static_cast<size_t>(last - out->text);
  }
  return true;
}

bool append_folder(Output *out, UserFolder folder) {
  wchar_t path[MAX_PATH];
  if (user_folder_path(folder, path, MAX_PATH) == user_folder_none) return false;
  if (!append_text(out, path)) return false;
  trim_backslashes(out);
  return true;
}

/// The form in which a launcher writes a number into the environment (a
/// process id, a time): an optional minus and ASCII decimal digits.
bool is_launcher_number(const wchar_t *text) {
  const wchar_t *p = text[0] == L'-' ? text + 1 : text;
  if (*p == L'\0') return false;
  for (; *p != L'\0'; ++p)
    if (*p < L'0' || *p > L'9') return false;
  return true;
}

/// The value a launcher above left in `name`, or null. A value of any other
/// form was written by no launcher, so there is no chain to join: it counts
/// as unset, and can never bring a separator or a dot into the path.
const wchar_t *inherited_number(const char *name) {
  const wchar_t *const value = lookup_env(name);
  return value != nullptr && is_launcher_number(value) ? value : nullptr;
}

bool append_pid(Output *out) {
  const wchar_t *const parent = inherited_number("KORBIX_ONEFILE_PARENT");
  if (parent != nullptr) return append_text(out, parent);
  wchar_t own[process_id_capacity];
  format_process_id(own);
  return append_text(out, own);
}

bool append_time(Output *out) {
  const wchar_t *const start = inherited_number("KORBIX_ONEFILE_START");
  if (start != nullptr) return append_text(out, start);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  long long const ticks = static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  wchar_t text[token_capacity];
  format_wide(text, token_capacity, L"%I64d", ticks);
  // Launchers started below this one find the variable and use the same time.
  set_env("KORBIX_ONEFILE_START", text);
  return append_text(out, text);
}

/// The values of {COMPANY}, {PRODUCT} and {VERSION}, given once by the
/// launcher from its configuration.
struct Names {
  const wchar_t *company;
  const wchar_t *product;
  const wchar_t *version;
};
Names names = {nullptr, nullptr, nullptr};

bool append_name(Output *out, const wchar_t *value) { return value != nullptr && append_text(out, value); }

bool append_token(Output *out, template_tokens::Token token) {
  switch (token) {
    case template_tokens::temp: return append_temp(out);
    case template_tokens::program: return append_program(out);
    case template_tokens::program_base: return append_program_base(out);
    case template_tokens::program_dir: return append_program_dir(out);
    case template_tokens::pid: return append_pid(out);
    case template_tokens::home: return append_folder(out, user_folder_profile);
    case template_tokens::cache_dir: return append_folder(out, user_folder_local_app_data);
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
bool append_piece(Output *out, const wchar_t *text, const template_tokens::Piece &piece) {
  switch (piece.kind) {
    case template_tokens::literal_piece:
    case template_tokens::stray_close: return append_units(out, text + piece.start, piece.end - piece.start);
    case template_tokens::token_piece: return append_token(out, piece.token);
    case template_tokens::left_open: break;
  }
  return true;
}

}  // namespace

bool expand_path_template(wchar_t *output, const wchar_t *template_text, size_t capacity) {
  if (capacity == 0) return false;
  Output out = {output, 0, capacity};
  output[0] = L'\0';

  static_assert(sizeof(wchar_t) == sizeof(char16_t), "templates are UTF-16");
  const char16_t *const units = reinterpret_cast<const char16_t *>(template_text);
  size_t const length = wcslen(template_text);
  template_tokens::Piece piece;
  for (size_t at = 0; template_tokens::next_piece(units, length, &at, &piece);)
    if (!append_piece(&out, template_text, piece)) return false;
  return true;
}

void format_process_id(wchar_t *text) {
  char digits[128];
  format_text(digits, sizeof digits, "%ld", static_cast<long>(GetCurrentProcessId()));
  // Widened one byte at a time, as variable names are.
  widen_name(digits, text);
}

void expand_use_names(const wchar_t *company, const wchar_t *product, const wchar_t *version) {
  names = {company, product, version};
}
