// Formatting of short texts (messages, names, numbers) through the C
// runtime's own functions, msvcrt's, which the launcher imports anyway:
// mingw's C99 printf family would bring some 30 KiB of code of its own.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

/// printf of `format` into `out`, which holds `capacity` bytes: cut to fit,
/// always zero-terminated.
void format_text(char *out, size_t capacity, const char *format, ...) __attribute__((format(ms_printf, 3, 4)));

/// format_text with its arguments in a va_list.
void format_text_list(char *out, size_t capacity, const char *format, va_list arguments)
    __attribute__((format(ms_printf, 3, 0)));

/// The same for wide text, in wide characters. msvcrt's conversions: a
/// 64-bit number is "%I64d" or "%I64x".
void format_wide(wchar_t *out, size_t capacity, const wchar_t *format, ...);
