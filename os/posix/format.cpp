#include <stdio.h>
#include <wchar.h>

#include "os/format.h"

void os_format(char *out, size_t capacity, const char *format, va_list arguments) {
  vsnprintf(out, capacity, format, arguments);
}

// vswprintf fails, rather than cut, on a text that does not fit, and leaves
// what it wrote unterminated.
void os_format_wide(wchar_t *out, size_t capacity, const wchar_t *format, va_list arguments) {
  if (vswprintf(out, capacity, format, arguments) < 0) out[capacity - 1] = L'\0';
}
