#include "child/child_setup.h"

#include <windows.h>

#include <shellapi.h>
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

static bool needs_quotes(const wchar_t *argument) {
  return argument[0] == L'\0' || wcschr(argument, L' ') != nullptr ||
         wcschr(argument, L'\t') != nullptr || wcschr(argument, L'\n') != nullptr ||
         wcschr(argument, L'\v') != nullptr || wcschr(argument, L'"') != nullptr;
}

/// Appends one argument to the child command line, quoted where needed.
static void append_argument(const wchar_t *argument) {
  if (!needs_quotes(argument)) {
    for (const wchar_t *p = argument; *p != L'\0'; ++p) append_units(*p, 1);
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

wchar_t *build_child_command_line() {
  int count = 0;
  wchar_t **const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 1) {
    fail_os_error("Error, couldn't split the command line", GetLastError());
  }
  child_command_line_length = 0;
  child_command_line[0] = L'\0';
  if (launcher_path_for_command_line[0] == L'\0' &&
      GetModuleFileNameW(nullptr, launcher_path_for_command_line, path_capacity) == 0)
    abort();
  arguments[0] = launcher_path_for_command_line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) append_units(L' ', 1);
    append_argument(arguments[i]);
  }
  return child_command_line;
}
