#include "child/child_setup.h"

#include <windows.h>

#include <stdlib.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "paths/env.h"
#include "paths/expand.h"

static wchar_t launcher_path_for_directory[launcher_path_capacity];
static wchar_t launcher_directory[launcher_path_capacity];
static wchar_t launcher_path_for_command_line[path_capacity];
static wchar_t child_command_line[command_line_capacity];
static size_t child_command_line_length = 0;

static void set_launcher_directory() {
  if (launcher_path_for_directory[0] == L'\0')
    GetModuleFileNameW(nullptr, launcher_path_for_directory, launcher_path_capacity);
  wcscpy(launcher_directory, launcher_path_for_directory);
  wchar_t *const last = wcsrchr(launcher_directory, L'\\');
  if (last != nullptr) *last = L'\0';
  set_env("KORBIX_ONEFILE_DIRECTORY", launcher_directory);
}

void set_child_environment() {
  wchar_t process_id[process_id_capacity];
  format_process_id(process_id);
  set_env("KORBIX_ONEFILE_PARENT", process_id);
  set_launcher_directory();
  set_env("KORBIX_ORIGINAL_ARGV0", __wargv[0]);
}

static void append_units(wchar_t unit, size_t count) {
  // The text and its terminator must fit.
  if (count > sizeof child_command_line / sizeof child_command_line[0] - 1 -
                  child_command_line_length)
    fail_plain("Error, command line for the child is too long.");
  for (size_t i = 0; i < count; ++i) child_command_line[child_command_line_length++] = unit;
  child_command_line[child_command_line_length] = L'\0';
}

static void append_text(const wchar_t *text) {
  for (const wchar_t *p = text; *p != L'\0'; ++p) append_units(*p, 1);
}

static bool needs_quotes(const wchar_t *argument) {
  return argument[0] == L'\0' || wcschr(argument, L' ') != nullptr ||
         wcschr(argument, L'\t') != nullptr || wcschr(argument, L'\n') != nullptr ||
         wcschr(argument, L'\v') != nullptr || wcschr(argument, L'"') != nullptr;
}

/// Appends the launcher's path as the child's first argument, quoted where
/// the splitting rules need it.
static void append_argument(const wchar_t *argument) {
  if (!needs_quotes(argument)) {
    append_text(argument);
    return;
  }
  // Inside quotes, backslashes are literal unless a double quote follows
  // them; so a run of them before a quote, or before the closing quote, is
  // doubled, and the quote itself escaped.
  append_units(L'"', 1);
  const wchar_t *p = argument;
  while (*p != L'\0') {
    size_t backslashes = 0;
    while (p[backslashes] == L'\\') ++backslashes;
    p += backslashes;
    if (*p == L'\0') {
      append_units(L'\\', 2 * backslashes);
    } else if (*p == L'"') {
      append_units(L'\\', 2 * backslashes + 1);
      append_units(L'"', 1);
      ++p;
    } else {
      append_units(L'\\', backslashes);
      append_units(*p, 1);
      ++p;
    }
  }
  append_units(L'"', 1);
}

/// Where the first argument of `line` ends by the C runtime's rule for the
/// program name, the rule that gave __wargv[0]: a double quote opens or
/// closes a quoted part, with no escapes, and the name ends at the first
/// space or tab outside quotes. So the rest is empty or begins with the
/// space or tab that ended the name.
static const wchar_t *after_first_argument(const wchar_t *line) {
  bool quoted = false;
  const wchar_t *p = line;
  for (; *p != L'\0'; ++p) {
    if (*p == L'"')
      quoted = !quoted;
    else if (!quoted && (*p == L' ' || *p == L'\t'))
      break;
  }
  return p;
}

wchar_t *build_child_command_line() {
  child_command_line_length = 0;
  child_command_line[0] = L'\0';
  if (launcher_path_for_command_line[0] == L'\0' &&
      GetModuleFileNameW(nullptr, launcher_path_for_command_line, path_capacity) == 0)
    abort();
  append_argument(launcher_path_for_command_line);
  // The arguments as the caller wrote them: splitting them and joining them
  // again would hand the child one parser's reading of them, and parsers
  // disagree (on "" inside quotes, among others), which could split one
  // argument into two.
  append_text(after_first_argument(GetCommandLineW()));
  return child_command_line;
}
