#include "launcher/fail.h"

#include <stdio.h>
#include <stdlib.h>

#include "launcher/capacities.h"

void fail_plain(const char *message) {
  puts(message);
  exit(2);
}

void fail_os_error(const char *message, DWORD code) {
  char *text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                     FORMAT_MESSAGE_ALLOCATE_BUFFER,
                 nullptr,  // no message source: the system's own table
                 code,
                 0x0409,   // English (United States)
                 reinterpret_cast<char *>(&text), 0, nullptr);
  // The code is shown as the signed 32-bit number that "%ld" gives on Windows.
  fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(code),
          text != nullptr ? text : "");
  fflush(stderr);
}

const char *message_text(const wchar_t *text) {
  // Room for the longest path in UTF-8: up to 3 bytes per UTF-16 code unit.
  static char narrow[path_capacity * 3 + 1];
  int const written = WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow,
                                          sizeof narrow, nullptr, nullptr);
  if (written == 0) {
    // Too long for the buffer: show what fits, cut at a whole character.
    int const cut = static_cast<int>(wcsnlen(text, path_capacity));
    int const length = WideCharToMultiByte(CP_UTF8, 0, text, cut, narrow,
                                           sizeof narrow - 1, nullptr, nullptr);
    narrow[length > 0 ? length : 0] = '\0';
  }
  return narrow;
}

void fail_spec(const wchar_t *spec) {
  fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", message_text(spec));
  fflush(stderr);
  abort();
}

void fail_with_path(const char *format, const wchar_t *path) {
  fprintf(stderr, format, message_text(path));
  fflush(stderr);
  exit(2);
}
