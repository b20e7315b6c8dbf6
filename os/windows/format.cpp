#include <stdio.h>

#include "os/format.h"

// msvcrt's _vsnprintf writes no terminator when the text fills the room:
// it is given one unit less, and the last one is always the terminator.
void os_format(char *out, size_t capacity, const char *format, va_list arguments) {
  _vsnprintf(out, capacity - 1, format, arguments);
  out[capacity - 1] = '\0';
}

void os_format_wide(wchar_t *out, size_t capacity, const wchar_t *format, va_list arguments) {
  _vsnwprintf(out, capacity - 1, format, arguments);
  out[capacity - 1] = L'\0';
}
