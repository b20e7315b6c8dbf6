// Formatting of short texts (messages, names, numbers) through the
// system's C runtime (os/format.h): on Windows msvcrt's, whose formats
// these are. gcc checks them as that runtime's where it targets Windows.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

/// printf of `format` into `out`, which holds `capacity` bytes: cut to fit,
/// always zero-terminated.
void format_text(char *out, size_t capacity, const char *format, ...) __attribute__((format(printf, 3, 4)));

/// format_text with its arguments in a va_list.
void format_text_list(char *out, size_t capacity, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

/// The same for wide text, in wide characters. msvcrt's conversions: a
/// 64-bit number is "%I64d" or "%I64x".
void format_wide(wchar_t *out, size_t capacity, const wchar_t *format, ...);
