// POSIX: a program started by posix_spawn with an argument vector split
// from the command line, a child waited for without being reaped until it
// is released (so that its exit code stays readable), the own command line
// joined from /proc/self/cmdline, and signals served on a thread of their
// own. The system's text is UTF-8 (os/posix/utf8.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "os/child_process.h"
#include "os/threads.h"
#include "utf8.h"

extern char **environ;

/// Units of a command line, its terminator included, as on Windows.
static constexpr size_t line_capacity = 32768;

static pid_t pid_of(OsProcess process) { return static_cast<pid_t>(process.system); }

// ---------------------------------------------------------------------------
// The command line split into arguments by the Windows C runtime's rule.

/// The arguments one after another, each with its terminator.
static char16_t split_units[line_capacity + 1];
/// The arguments in UTF-8 (up to three bytes a unit) with terminators.
static char argument_bytes[3 * line_capacity + line_capacity];
/// Every argument is at least a unit and a separator long, but an empty
/// one ("" and a space): at most half the line, the vector's null too.
static char *argument_vector[line_capacity / 2 + 2];

static bool blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

/// The program name: a double quote opens or closes a quoted part and is
/// dropped; the name ends at a space or tab outside quotes.
static const char16_t *split_program_name(const char16_t *p, size_t *at) {
  bool quoted = false;
  for (; *p != u'\0' && (quoted || !blank(*p)); ++p) {
    if (*p == u'"')
      quoted = !quoted;
    else
      split_units[(*at)++] = *p;
  }
  split_units[(*at)++] = u'\0';
  return p;
}

/// One argument after the first, from `p` at its first unit; gives where
/// it ended.
static const char16_t *split_argument(const char16_t *p, size_t *at) {
  bool quoted = false;
  while (*p != u'\0' && (quoted || !blank(*p))) {
    size_t backslashes = 0;
    while (p[backslashes] == u'\\') ++backslashes;
    if (p[backslashes] != u'"') {
      for (size_t i = 0; i < backslashes; ++i) split_units[(*at)++] = u'\\';
      p += backslashes;
      if (backslashes == 0) split_units[(*at)++] = *p++;
      continue;
    }
    for (size_t i = 0; i < backslashes / 2; ++i) split_units[(*at)++] = u'\\';
    p += backslashes;
    if (backslashes % 2 == 1) {
      split_units[(*at)++] = u'"';
    } else if (quoted && p[1] == u'"') {
      split_units[(*at)++] = u'"';
      ++p;
    } else {
      quoted = !quoted;
    }
    ++p;
  }
  split_units[(*at)++] = u'\0';
  return p;
}

/// Splits `line` into argument_vector; false when it is longer than a
/// command line may be, or an argument is not text the system can take.
static bool split_line(const char16_t *line) {
  size_t length = 0;
  while (line[length] != u'\0')
    if (++length >= line_capacity) return false;
  size_t units = 0, count = 0, bytes = 0;
  size_t starts[sizeof argument_vector / sizeof argument_vector[0]];
  starts[count++] = 0;
  const char16_t *p = split_program_name(line, &units);
  for (;;) {
    while (blank(*p)) ++p;
    if (*p == u'\0') break;
    starts[count++] = units;
    p = split_argument(p, &units);
  }
  for (size_t i = 0; i < count; ++i) {
    argument_vector[i] = argument_bytes + bytes;
    if (!posix_narrow(split_units + starts[i], argument_vector[i], sizeof argument_bytes - bytes)) return false;
    bytes += strlen(argument_vector[i]) + 1;
  }
  argument_vector[count] = nullptr;
  return true;
}

bool os_process_start(const char16_t *program_path, char16_t *command_line, OsProcess *process,
                      uint32_t *error) {
  static char path[3 * line_capacity];
  if (!posix_narrow(program_path, path, sizeof path) || !split_line(command_line)) {
    *error = EINVAL;
    return false;
  }
  pid_t pid = 0;
  // posix_spawn gives the error of the program's exec too (glibc waits for
  // it), so a program that cannot run is refused here, as on Windows.
  int const failed = posix_spawn(&pid, path, nullptr, nullptr, argument_vector, environ);
  if (failed != 0) {
    *error = static_cast<uint32_t>(failed);
    return false;
  }
  process->system = static_cast<uintptr_t>(pid);
  return true;
}

// ---------------------------------------------------------------------------
// Waiting: WNOWAIT leaves the ended child unreaped, so that it can be
// waited for again, by another thread too, and its exit code read, until
// it is released.

/// Whether the process has ended; when `wait`, waits until it has.
static bool ended(OsProcess process, bool wait, siginfo_t *info) {
  for (;;) {
    memset(info, 0, sizeof *info);
    int const options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    if (waitid(P_PID, static_cast<id_t>(pid_of(process)), info, options) == 0) return info->si_pid != 0;
    if (errno != EINTR) return false;
  }
}

static long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool os_process_ended_within(OsProcess process, uint32_t milliseconds) {
  siginfo_t info;
  if (milliseconds == os_wait_forever) return ended(process, true, &info);
  // The system has no wait with a time limit for a child: it is looked at
  // every few milliseconds until the time is up.
  long long const deadline = monotonic_ms() + milliseconds;
  for (;;) {
    if (ended(process, false, &info)) return true;
    if (monotonic_ms() >= deadline) return false;
    timespec const pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool os_process_exit_code(OsProcess process, uint32_t *code) {
  siginfo_t info;
  if (!ended(process, false, &info)) return false;
  if (info.si_code == CLD_EXITED) {
    *code = static_cast<uint32_t>(info.si_status);
    return true;
  }
  *code = 128 + static_cast<uint32_t>(info.si_status);
  return true;
}

void os_process_terminate(OsProcess process) { kill(pid_of(process), SIGKILL); }

void os_process_release(OsProcess process) {
  // Reaped if it has ended; one that still runs is left to end by itself.
  int status = 0;
  while (waitpid(pid_of(process), &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// The own command line.

static char16_t own_line[2 * line_capacity];
static size_t own_line_length = 0;
static char16_t own_first_argument[2 * line_capacity];

static void append_own(char16_t unit) {
  if (own_line_length + 1 < sizeof own_line / sizeof own_line[0]) own_line[own_line_length++] = unit;
}

static void append_own_repeated(char16_t unit, size_t count) {
  for (size_t i = 0; i < count; ++i) append_own(unit);
}

/// The first argument, quoted whole when it holds a space or tab; its
/// double quotes are left out, as the program name's rule has no escape.
static void append_program_name(const char16_t *name) {
  bool quote = name[0] == u'\0';
  for (const char16_t *p = name; *p != u'\0'; ++p) quote = quote || blank(*p);
  if (quote) append_own(u'"');
  for (const char16_t *p = name; *p != u'\0'; ++p)
    if (*p != u'"') append_own(*p);
  if (quote) append_own(u'"');
}

/// Any other argument, quoted where the rule needs it, backslashes before
/// a quote doubled and the quote escaped.
static void append_quoted(const char16_t *argument) {
  bool quote = argument[0] == u'\0';
  for (const char16_t *p = argument; *p != u'\0'; ++p)
    quote = quote || blank(*p) || *p == u'\n' || *p == u'\v' || *p == u'"';
  if (!quote) {
    for (const char16_t *p = argument; *p != u'\0'; ++p) append_own(*p);
    return;
  }
  append_own(u'"');
  for (const char16_t *p = argument;;) {
    size_t backslashes = 0;
    while (p[backslashes] == u'\\') ++backslashes;
    p += backslashes;
    if (*p == u'\0') {
      append_own_repeated(u'\\', 2 * backslashes);
      break;
    }
    append_own_repeated(u'\\', *p == u'"' ? 2 * backslashes + 1 : backslashes);
    append_own(*p++);
  }
  append_own(u'"');
}

static void read_own_command_line() {
  static char bytes[3 * 2 * line_capacity];
  int const file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  size_t length = 0;
  if (file >= 0) {
    ssize_t got = 0;
    while (length < sizeof bytes - 1 && ((got = read(file, bytes + length, sizeof bytes - 1 - length)) > 0 ||
                                         (got < 0 && errno == EINTR)))
      if (got > 0) length += static_cast<size_t>(got);
    close(file);
  }
  bytes[length] = '\0';
  static char16_t argument[2 * line_capacity];
  for (size_t at = 0, index = 0; at < length; at += strlen(bytes + at) + 1, ++index) {
    if (posix_widen(bytes + at, argument, sizeof argument / sizeof argument[0]) >=
        sizeof argument / sizeof argument[0])
      argument[0] = u'\0';
    if (index > 0) append_own(u' ');
    if (index == 0) {
      for (size_t i = 0; (own_first_argument[i] = argument[i]) != u'\0'; ++i) {
      }
      append_program_name(argument);
    } else
      append_quoted(argument);
  }
  own_line[own_line_length] = u'\0';
}

static void read_own_arguments() {
  static bool read = false;
  if (!read) read_own_command_line();
  read = true;
}

const char16_t *os_own_command_line() {
  read_own_arguments();
  return own_line;
}

const char16_t *os_own_first_argument() {
  read_own_arguments();
  return own_first_argument;
}

// ---------------------------------------------------------------------------
// Signals: the handler of the signal only writes its number to a pipe; a
// thread reads it and runs the launcher's handler there, where it may take
// locks and wait, as a console handler does on Windows.

static int const handled_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
static int signal_pipe[2] = {-1, -1};
static OsConsoleHandler console_handler = nullptr;

bool os_console_event_of(uint32_t system_code, OsConsoleEvent *event) {
  switch (system_code) {
    case SIGINT: *event = os_console_interrupt; return true;
    case SIGQUIT: *event = os_console_break; return true;
    case SIGHUP: *event = os_console_close; return true;
    case SIGTERM: *event = os_console_shutdown; return true;
    default: return false;
  }
}

static void on_signal(int number) {
  int const saved = errno;
  unsigned char const byte = static_cast<unsigned char>(number);
  ssize_t const written = write(signal_pipe[1], &byte, 1);
  (void)written;  // a full pipe holds events enough
  errno = saved;
}

/// The system's default handling, which ends the process for each of the
/// handled signals: the signal again, with its default action.
static void default_handling(int number) {
  signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(number);
}

static void serve_signals(void *) {
  for (;;) {
    unsigned char byte = 0;
    ssize_t const got = read(signal_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    OsConsoleEvent event;
    if (os_console_event_of(byte, &event) && !console_handler(event)) default_handling(byte);
  }
}

bool os_handle_console_events(OsConsoleHandler handler) {
  console_handler = handler;
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
  if (!os_thread_start(serve_signals, nullptr, 64 * 1024)) return false;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : handled_signals)
    if (sigaction(number, &action, nullptr) != 0) return false;
  return true;
}
