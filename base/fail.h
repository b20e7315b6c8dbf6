// Failure reporting: one line that begins with "Error, ", then the process ends.
#pragma once

#include <windows.h>

/// Writes `message` and a newline to standard output and ends the process
/// with exit code 2.
[[noreturn]] void fail_plain(const char *message);

/// Writes "<message> ([Error <code>] <system text>)" to standard error. The
/// code is shown as a signed 32-bit number; the system text is inserted as
/// the system gives it less the line break at its end, so that the message
/// is one line (empty when it has none). Returns: the caller exits.
void fail_os_error(const char *message, DWORD code);

/// Writes "Error, couldn't runtime expand spec '<spec>'." to standard error
/// and aborts.
[[noreturn]] void fail_template(const wchar_t *template_text);

/// Writes `format` to standard error with its one "%s" replaced by `path` in
/// UTF-8, then ends the process with exit code 2. For the failures whose
/// message names a path or a record name.
[[noreturn]] void fail_with_path(const char *format, const wchar_t *path);

/// The readable narrow form of a wide text for messages: UTF-8, with any
/// unpaired surrogate shown as U+FFFD. The result lives in a static buffer
/// that the next call overwrites; text that does not fit is cut short.
const char *message_text(const wchar_t *text);

/// From now on, each failure line that goes to a standard stream nothing
/// takes (fail_line_unread) is also shown in a message box, whose OK ends
/// the process. Off until called: the packer's "error-box" option.
void fail_use_error_box(bool on);

/// True when a line written to the standard stream `which`
/// (STD_OUTPUT_HANDLE or STD_ERROR_HANDLE) reaches nothing: the process has
/// no valid handle for it, or one that is no console, pipe or file.
bool fail_line_unread(DWORD which);
