#include "base/text_format.h"

#include <stdarg.h>
#include <stdio.h>

// msvcrt's _vsnprintf writes no terminator when the text fills the room:
// it is given one unit less, and the last one is always the terminator.
void format_text_list(char *out, size_t capacity, const char *format, va_list arguments) {
  if (capacity == 0) return;
  _vsnprintf(out, capacity - 1, format, arguments);
  out[capacity - 1] = '\0';
}

void format_text(char *out, size_t capacity, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  format_text_list(out, capacity, format, arguments);
  va_end(arguments);
}

void format_wide(wchar_t *out, size_t capacity, const wchar_t *format, ...) {
  if (capacity == 0) return;
  va_list arguments;
  va_start(arguments, format);
  _vsnwprintf(out, capacity - 1, format, arguments);
  va_end(arguments);
  out[capacity - 1] = L'\0';
}
