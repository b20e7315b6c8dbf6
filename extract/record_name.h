// Which record names may be unpacked. A name decides where a file is
// written, so one that could leave the target directory is refused. The
// launcher and the packer both apply this rule; it makes no system calls.
#pragma once

#include <cstddef>

/// True when the name (`length` UTF-16 code units, length >= 1) is a relative
/// path that stays below the directory it is joined to: it does not begin
/// with '\' or '/', holds no ':' (a drive or an alternate data stream), and
/// no component between separators ('\' or '/') is empty or made only of
/// dots and spaces (Windows drops trailing dots and spaces, so such a
/// component can mean "..").
bool record_name_is_safe(const char16_t *name, std::size_t length);
