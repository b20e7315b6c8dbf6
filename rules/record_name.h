// Which record names may be unpacked. A name decides where a file is
// written, so one that could leave the target directory, or that Windows
// would not store under that name, is refused. The launcher and the packer
// both apply this rule; it makes no system calls.
#pragma once

#include <cstddef>

/// True when the name (`length` UTF-16 code units, length >= 1) is a relative
/// path that stays below the directory it is joined to and names a file that
/// Windows stores as written: it does not begin with '\' or '/', holds no ':'
/// (a drive or an alternate data stream) and no control character (a code
/// unit below 0x20, which Windows does not allow in file names and which
/// would break a message that shows the name), and no component between
/// separators ('\' or '/')
/// - is empty or ends in a dot or a space: Windows drops trailing dots and
///   spaces, so "a." would land on "a" and ". ." would mean "..";
/// - is a device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM and LPT
///   with a superscript 1, 2 or 3, CONIN$, CONOUT$) in any letter case, alone
///   or before a dot, with spaces before the dot ignored ("nul .txt"): its
///   content would go to the device and no file would be written.
bool record_name_is_safe(const char16_t *name, std::size_t length);

/// The control characters of that rule, which the packer names as such.
inline bool record_name_unit_is_control(char16_t unit) { return unit < 0x20; }
