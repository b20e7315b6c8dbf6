// What failure reporting (base/fail.cpp) asks of a system: the process's
// standard streams, the system's text for an error code, a message box
// with the program's own file name for its title, and the process's end.
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/// The standard streams a process writes its lines to.
enum OsStream : unsigned char { os_standard_output, os_standard_error };

/// Writes the `length` bytes of `text` to `stream` as the system's C
/// runtime writes text there: on Windows each line feed as a carriage
/// return and a line feed (msvcrt's text mode), elsewhere as they are.
/// What the stream does not take is lost: there is nowhere else to say so.
void os_write_text(OsStream stream, const char *text, size_t length);

/// True when what is written to `stream` reaches nothing: the process has
/// no valid one, or one that is no console (terminal), pipe or file.
bool os_stream_unread(OsStream stream);

/// The system's text for the error `code` (in English where the system
/// has a choice), without the line break it may end in; empty when the
/// system has none. It lives until the next call.
const char *os_error_text(uint32_t code);

/// The program's own file name, without its folder; null when the system
/// does not give it whole.
const wchar_t *os_program_name();

/// Shows the `length` bytes of `text` (UTF-8) in a message box titled
/// `title` and returns once its OK is pressed; returns at once where no box
/// can show: no desktop a user sees (a service's), or a system without
/// one. The system's window functions are loaded only here, so that a
/// program that shows no box does not load them.
void os_show_message_box(const wchar_t *title, const char *text, size_t length);

/// Ends the process with `code` at once: no handlers of the C runtime run
/// and no stream of it is flushed; the other threads are stopped first.
[[noreturn]] void os_end_process(uint32_t code);
