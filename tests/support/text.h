// Text for the tests: UTF-8, UTF-16 and wide strings, bytes of a text, and
// the launcher's lines as its streams write them, with the system's texts
// of error codes.
#pragma once

#include <windows.h>

#include <string>

#include "sample/report_text.h"
#include "tests/support/content.h"

namespace test_support {

using report_text::utf8;
std::wstring wide(const std::string &text);
/// Record names are UTF-16, as Windows' own wide strings are.
std::u16string u16(const std::wstring &text);
std::wstring wstr(const std::u16string &text);

Bytes bytes_of(const std::string &text);

/// Text as a C runtime stream in text mode writes it: every LF as CR LF,
/// also one that already follows a CR.
std::string as_written(const std::string &text);

/// The system's text for `code`, asked for the way the launcher asks
/// (English, from the system's table); empty when the system has none.
std::string system_text(DWORD code);

/// The system's text for `code` as the launcher shows it: without the line
/// break the system ends it with.
std::string system_text_line(DWORD code);

/// True when `written` is one line as standard error's text mode writes it:
/// one CR LF, at the end, and no other CR or LF.
bool is_one_line(const std::string &written);

}  // namespace test_support
