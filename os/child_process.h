// What child/ asks of a system: a program started with the caller's own
// standard streams, environment and current directory, waited for, its
// exit code read, stopped; the process's own command line; and the events
// of its console (on POSIX, the signals that stand for them), handled by a
// portable function. Text is UTF-16; each adapter (os/windows/, os/posix/)
// converts at the system call, if it must.
// Portable: no system header and no system type shows through.
#pragma once

#include <stdint.h>

/// A started process: the system's own value (a handle, a process id)
/// inside, 0 for none. Released once through os_process_release.
struct OsProcess {
  uintptr_t system;
};

/// Starts the program at `program_path` with `command_line` (writable:
/// the system may use it as room while it starts the program), the
/// caller's standard streams, environment and current directory; the
/// streams and whatever else the caller lets be inherited are inherited.
/// False when it cannot be started: then `*error` holds the system's code.
/// On Windows the line is given to the program as it is; on POSIX it is
/// split into the program's arguments by the Windows C runtime's rule
/// (the first argument by the program name's: a double quote opens or
/// closes a quoted part, and it ends at a space or tab outside quotes;
/// the others by the full rule, with 2n backslashes and a quote giving n
/// and a quote that opens or closes, 2n + 1 giving n and a literal quote,
/// and a doubled quote inside quotes one literal quote), so that a line
/// reads alike on both systems.
bool os_process_start(const char16_t *program_path, char16_t *command_line, OsProcess *process,
                      uint32_t *error);

/// A wait without a limit.
constexpr uint32_t os_wait_forever = 0xFFFFFFFF;

/// Whether `process` has ended, waiting at most `milliseconds` for it
/// (until it has, for os_wait_forever).
bool os_process_ended_within(OsProcess process, uint32_t milliseconds);

/// The exit code of the ended `process` in `*code`; false when the system
/// cannot give it. On POSIX a process ended by a signal reads 128 plus the
/// signal's number, as a shell shows it.
bool os_process_exit_code(OsProcess process, uint32_t *code);

/// Ends `process` at once: on Windows with exit code 0, on POSIX by
/// SIGKILL (so its exit code reads 137).
void os_process_terminate(OsProcess process);

/// Lets go of `process`, ended or not: no system resource of it is held
/// after.
void os_process_release(OsProcess process);

/// The process's own command line as its caller wrote it: on Windows the
/// system's own text (which lives as long as the process); on POSIX, where
/// a process is given its arguments alone, they are joined one space apart
/// and each quoted so that os_process_start's rule splits the line into
/// them again (the first by the program name's rule, which holds no
/// literal double quote: one in the first argument is dropped).
const char16_t *os_own_command_line();

/// The process's own first argument as the C runtime gave it to the
/// program (on Windows its reading of the command line's first argument;
/// on POSIX the argument itself).
const char16_t *os_own_first_argument();

/// The events of a console that the launcher tells apart. On POSIX:
/// SIGINT (a typed interrupt), SIGQUIT (the terminal's other key, as
/// Ctrl+Break), SIGHUP (the terminal is gone), SIGTERM (asked to end, as
/// at a shutdown); no signal stands for log-off.
enum OsConsoleEvent : unsigned char {
  os_console_interrupt,
  os_console_break,
  os_console_close,
  os_console_log_off,
  os_console_shutdown,
};

/// The event that the system's code `system_code` (Windows: a console
/// control code; POSIX: a signal number) stands for in `*event`; false for
/// a code that is none of them, which the handler is not given.
bool os_console_event_of(uint32_t system_code, OsConsoleEvent *event);

/// A console event's handler, run on a thread other than the one that it
/// may interrupt. True: the event is handled and the process goes on.
/// False: the system's default handling follows, which ends the process.
using OsConsoleHandler = bool (*)(OsConsoleEvent event);

/// Has `handler` handle the console's events from now on; registered once.
/// On Windows each event runs it on a thread the system starts; on POSIX
/// one thread of the adapter serves the signals, one after another. False
/// when the system refuses it.
bool os_handle_console_events(OsConsoleHandler handler);
