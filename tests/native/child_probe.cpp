// A launcher's last steps on POSIX, through the launcher's own child/ code,
// and the child it starts, in one program:
//   child_probe <argument>...       as a launcher: sets the child's
//                                   variables, handles the signals and runs
//                                   CHILD_PROBE_PROGRAM (else itself) with
//                                   the child's command line; ends with the
//                                   child's exit code. CHILD_PROBE_CONSOLE=1
//                                   has it share its console (terminal) with
//                                   the child.
//   as the child (KORBIX_ONEFILE_PARENT names its parent): writes
//   "argument <i>: <text>" for each argument, "<variable>: <value>" for the
//   three variables, "current directory: <path>", "pid: <id>" and "ready";
//   then sleeps --sleep-ms=<n>, writes "ended" and ends with
//   --exit-code=<n>.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "child/child_run.h"
#include "child/child_setup.h"

namespace {

bool is_child() {
  const char *const parent = getenv("KORBIX_ONEFILE_PARENT");
  return parent != nullptr && atol(parent) == static_cast<long>(getppid());
}

long option(int argc, char **argv, const char *name, long fallback) {
  size_t const length = strlen(name);
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], name, length) == 0) return atol(argv[i] + length);
  return fallback;
}

int child(int argc, char **argv) {
  for (int i = 0; i < argc; ++i) printf("argument %d: %s\n", i, argv[i]);
  for (const char *name : {"KORBIX_ONEFILE_PARENT", "KORBIX_ONEFILE_DIRECTORY", "KORBIX_ORIGINAL_ARGV0"}) {
    const char *const value = getenv(name);
    printf("%s: %s\n", name, value != nullptr ? value : "<unset>");
  }
  char directory[4096];
  printf("current directory: %s\n", getcwd(directory, sizeof directory) != nullptr ? directory : "?");
  printf("pid: %ld\nready\n", static_cast<long>(getpid()));
  fflush(stdout);
  long const sleep_ms = option(argc, argv, "--sleep-ms=", 0);
  timespec pause = {sleep_ms / 1000, (sleep_ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  printf("ended\n");
  fflush(stdout);
  return static_cast<int>(option(argc, argv, "--exit-code=", 0));
}

/// A UTF-8 path of ASCII and UTF-8 bytes as UTF-16, enough for the tests'
/// paths.
std::u16string widened(const char *text) {
  std::u16string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0;) {
    char32_t code = *p++;
    int more = code >= 0xf0 ? 3 : code >= 0xe0 ? 2 : code >= 0xc0 ? 1 : 0;
    code &= more == 3 ? 0x07 : more == 2 ? 0x0f : more == 1 ? 0x1f : 0x7f;
    for (; more > 0 && *p != 0; --more) code = code << 6 | (*p++ & 0x3f);
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

int launcher() {
  child_share_console(getenv("CHILD_PROBE_CONSOLE") != nullptr);
  if (!os_handle_console_events(child_on_console_event)) return 99;
  char own[4096];
  ssize_t const length = readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0) return 98;
  own[length] = '\0';
  const char *const program = getenv("CHILD_PROBE_PROGRAM");
  std::u16string const path = widened(program != nullptr ? program : own);
  set_child_environment();
  return static_cast<int>(run_child(path.c_str()));
}

}  // namespace

int main(int argc, char **argv) { return is_child() ? child(argc, argv) : launcher(); }
