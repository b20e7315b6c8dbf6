// Formatting of short texts by the system's C runtime: on Windows
// msvcrt's, which the launcher imports anyway (mingw's C99 printf family
// would bring some 30 KiB of code of its own), so that the formats are
// msvcrt's there ("%I64x" for a 64-bit number, "%ls" or "%s" in wide text).
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

/// vprintf of `format` into `out`, which holds `capacity` (at least one)
/// bytes: cut to fit, always zero-terminated.
void os_format(char *out, size_t capacity, const char *format, va_list arguments);

/// The same for wide text, `capacity` counted in wide characters.
void os_format_wide(wchar_t *out, size_t capacity, const wchar_t *format, va_list arguments);
