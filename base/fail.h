// Failure reporting: one line that begins with "Error, ", then the process ends.
//
// Which stream a line goes to follows what it holds: a message without a
// variable part (fail_plain) goes to standard output; one that carries a
// path or record name, a template or a system error code (fail_with,
// fail_template, fail_os_error) goes to standard error. That is the
// convention the launcher has always kept, and callers and tests read the
// lines where it puts them.
//
// Every failure is reported from the main thread: worker threads (the
// checkers, the stamp's attribute pass, the frame decoders, the writers)
// only note what went wrong, and the main thread reports it.
#pragma once

#include <stdint.h>
#include <wchar.h>

/// The launcher's own exit codes; any other is the main program's.
enum ExitCode : uint32_t {
  exit_failure = 2,  // every failure that is reported and ends the start
  exit_aborted = 3,  // the runtime's abort(): a target template that cannot be expanded, or no
                     // own path for the child's command line (child/child_setup.cpp)
};

/// Flushes the standard streams and ends the process with `code`, without
/// the runtime's exit: that runs atexit handlers and flushes every stream
/// under its locks, and would wait forever for a lock that another thread
/// held when it was stopped. The system stops the other threads first.
[[noreturn]] void fail_end_process(ExitCode code);

/// Has fail_end_process call `last_words` (thread-safe, no locks of the
/// runtime) before it ends the process: for a test program that reports on
/// its own end. The launcher sets none.
void fail_call_at_end(void (*last_words)());

/// Writes `message` and a newline to standard output and ends the process
/// with exit_failure.
[[noreturn]] void fail_plain(const char *message);

/// Writes "<message> ([Error <code>] <system text>)" to standard error and
/// ends the process with exit_failure. The code is shown as a signed 32-bit
/// number; the system text is inserted as the system gives it less the line
/// break at its end, so that the message is one line (empty when it has
/// none).
[[noreturn]] void fail_os_error(const char *message, uint32_t code);

/// Writes "Error, couldn't runtime expand spec '<spec>'." to standard error
/// and aborts (exit_aborted).
[[noreturn]] void fail_template(const wchar_t *template_text);
[[noreturn]] void fail_template(const char16_t *template_text);

/// Writes the line that `format` gives with the arguments, as msvcrt's
/// printf does (a path or a record name passed through message_text), and
/// a line break to standard error, then ends the process with
/// exit_failure. For the failures whose message names a path or a record
/// name.
[[noreturn]] void fail_with(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// The readable narrow form of a wide text for messages: UTF-8, with each
/// control character as "\xHH" and any unit that is no character (an
/// unpaired surrogate of UTF-16, where wchar_t is 16 bits; beyond U+10FFFF
/// or a surrogate, where it holds a code point) shown as U+FFFD. The result
/// lives in a static buffer that the next call overwrites; text that does
/// not fit is cut short, at a whole character.
const char *message_text(const wchar_t *text);

/// The same for UTF-16 text (a surrogate pair one character).
const char *message_text(const char16_t *text);

/// From now on, each failure line that goes to a standard stream nothing
/// takes (fail_line_unread) is also shown in a message box, whose OK ends
/// the process. Off until called: the packer's "error-box" option.
void fail_use_error_box(bool on);

/// The standard streams that failure lines go to.
enum FailStream : unsigned char { fail_to_output, fail_to_error };

/// True when a line written to the standard stream `which` reaches
/// nothing: the process has no valid one, or one that is no console, pipe
/// or file.
bool fail_line_unread(FailStream which);
