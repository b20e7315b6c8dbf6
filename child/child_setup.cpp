#include "child/child_setup.h"

#include <stdlib.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "os/child_process.h"
#include "os/environment.h"
#include "paths/env.h"
#include "paths/expand.h"

// The launcher's own path, read once: a full path is bounded as a command
// line is, so the system's answer is never cut.
static char16_t own_path[command_line_capacity];
static char16_t launcher_directory[command_line_capacity];
static char16_t child_command_line[command_line_capacity];
static size_t child_command_line_length = 0;

/// The launcher's own path; empty when the system gives none (whole).
static const char16_t *launcher_path() {
  if (own_path[0] == u'\0') os_program_path(own_path, command_line_capacity);
  return own_path;
}

static void set_launcher_directory() {
  const char16_t *const path = launcher_path();
  char16_t const separator = os_path_separator();
  // Up to its last separator; a path with none is taken whole.
  char16_t *end = nullptr;
  char16_t *to = launcher_directory;
  for (const char16_t *from = path; (*to = *from) != u'\0'; ++from, ++to)
    if (*to == separator) end = to;
  if (end != nullptr) *end = u'\0';
  set_env("KORBIX_ONEFILE_DIRECTORY", launcher_directory);
}

void set_child_environment() {
  char16_t process_id[process_id_capacity];
  format_process_id(process_id);
  set_env("KORBIX_ONEFILE_PARENT", process_id);
  set_launcher_directory();
  set_env("KORBIX_ORIGINAL_ARGV0", os_own_first_argument());
}

static void append_units(char16_t unit, size_t count) {
  // The text and its terminator must fit.
  if (count > sizeof child_command_line / sizeof child_command_line[0] - 1 - child_command_line_length)
    fail_plain("Error, command line for the child is too long.");
  for (size_t i = 0; i < count; ++i) child_command_line[child_command_line_length++] = unit;
  child_command_line[child_command_line_length] = u'\0';
}

static void append_text(const char16_t *text) {
  for (const char16_t *p = text; *p != u'\0'; ++p) append_units(*p, 1);
}

static bool needs_quotes(const char16_t *argument) {
  if (argument[0] == u'\0') return true;
  for (const char16_t *p = argument; *p != u'\0'; ++p)
    if (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\v' || *p == u'"') return true;
  return false;
}

/// Appends the launcher's path as the child's first argument, quoted where
/// the splitting rules need it.
static void append_argument(const char16_t *argument) {
  if (!needs_quotes(argument)) {
    append_text(argument);
    return;
  }
  // Inside quotes, backslashes are literal unless a double quote follows
  // them; so a run of them before a quote, or before the closing quote, is
  // doubled, and the quote itself escaped.
  append_units(u'"', 1);
  const char16_t *p = argument;
  while (*p != u'\0') {
    size_t backslashes = 0;
    while (p[backslashes] == u'\\') ++backslashes;
    p += backslashes;
    if (*p == u'\0') {
      append_units(u'\\', 2 * backslashes);
    } else if (*p == u'"') {
      append_units(u'\\', 2 * backslashes + 1);
      append_units(u'"', 1);
      ++p;
    } else {
      append_units(u'\\', backslashes);
      append_units(*p, 1);
      ++p;
    }
  }
  append_units(u'"', 1);
}

/// Where the first argument of `line` ends by the C runtime's rule for the
/// program name, the rule that gave the launcher its first argument: a
/// double quote opens or closes a quoted part, with no escapes, and the
/// name ends at the first space or tab outside quotes. So the rest is
/// empty or begins with the space or tab that ended the name.
static const char16_t *after_first_argument(const char16_t *line) {
  bool quoted = false;
  const char16_t *p = line;
  for (; *p != u'\0'; ++p) {
    if (*p == u'"')
      quoted = !quoted;
    else if (!quoted && (*p == u' ' || *p == u'\t'))
      break;
  }
  return p;
}

char16_t *child_command_line_of(const char16_t *path, const char16_t *own_line) {
  child_command_line_length = 0;
  child_command_line[0] = u'\0';
  append_argument(path);
  // The arguments as the caller wrote them: splitting them and joining them
  // again would hand the child one parser's reading of them, and parsers
  // disagree (on "" inside quotes, among others), which could split one
  // argument into two.
  append_text(after_first_argument(own_line));
  return child_command_line;
}

char16_t *build_child_command_line() {
  const char16_t *const path = launcher_path();
  if (path[0] == u'\0') abort();
  return child_command_line_of(path, os_own_command_line());
}
