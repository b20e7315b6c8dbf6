/*
 * Passes formats and arguments on to os_format and os_format_wide, turning away a capacity of 0,
 * which has no room even for the terminating zero.
 */
#include "base/text_format.h"

#include <stdarg.h>

#include "os/format.h"

void format_text_list(char *out, size_t capacity, const char *format, va_list arguments) {
  if (capacity == 0) return;
  os_format(out, capacity, format, arguments);
}

void format_text(char *out, size_t capacity, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  format_text_list(out, capacity, format, arguments);
  va_end(arguments);
}

void format_wide(wchar_t *out, size_t capacity, const wchar_t *format, ...) {
  // Tested before va_start, so that this return leaves no va_list without its va_end.
  if (capacity == 0) return;
  va_list arguments;
  va_start(arguments, format);
  os_format_wide(out, capacity, format, arguments);
  va_end(arguments);
}
