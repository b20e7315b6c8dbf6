#include "base/fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/capacities.h"
#include "base/text_format.h"

static bool error_box = false;

// A whole failure line: the longest path in UTF-8 (or, escaped, four
// characters for each unit) and the text around it.
static char line[path_capacity * 4 + 1024];
static wchar_t wide_line[sizeof line];

void fail_use_error_box(bool on) { error_box = on; }

bool fail_line_unread(DWORD which) {
  HANDLE const handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  DWORD const type = GetFileType(handle);
  return type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK;
}

// user32 is loaded only to show a box, so that a start that fails no
// differently than before, or succeeds, imports nothing more than before.
static HMODULE user32() { return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

/// A window station that is not interactive (a service's) shows no box,
/// which would wait for an OK nobody can give.
static bool interactive_window_station(HMODULE module) {
  auto const station = reinterpret_cast<HWINSTA(WINAPI *)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "GetProcessWindowStation")));
  auto const information = reinterpret_cast<BOOL(WINAPI *)(HANDLE, int, void *, DWORD, DWORD *)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "GetUserObjectInformationW")));
  if (station == nullptr || information == nullptr) return false;
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  return information(station(), UOI_FLAGS, &flags, sizeof flags, &needed) && (flags.dwFlags & WSF_VISIBLE) != 0;
}

/// The launcher's file name, the title of the box.
static const wchar_t *box_title() {
  static wchar_t path[path_capacity];
  DWORD const length = GetModuleFileNameW(nullptr, path, path_capacity);
  if (length == 0 || length >= path_capacity) return L"Error";
  const wchar_t *const last = wcsrchr(path, L'\\');
  return last != nullptr ? last + 1 : path;
}

/// The length of `text` without the line break it may end in.
static size_t without_line_break(const char *text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return length;
}

/// Shows `text` (one line, UTF-8, its line break left out) when the stream
/// it was written to reaches nothing and the packer asked for a box.
static void show_unread_line(DWORD which, const char *text) {
  if (!error_box || !fail_line_unread(which)) return;
  HMODULE const module = user32();
  if (module == nullptr || !interactive_window_station(module)) return;
  auto const message_box = reinterpret_cast<int(WINAPI *)(HWND, const wchar_t *, const wchar_t *, UINT)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "MessageBoxW")));
  if (message_box == nullptr) return;
  size_t const length = without_line_break(text);
  int const units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide_line,
                                        static_cast<int>(sizeof wide_line / sizeof wide_line[0]) - 1);
  wide_line[units > 0 ? units : 0] = L'\0';
  message_box(nullptr, wide_line, box_title(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

static void (*at_end)() = nullptr;

void fail_call_at_end(void (*last_words)()) { at_end = last_words; }

void fail_end_process(ExitCode code) {
  fflush(stdout);
  fflush(stderr);
  if (at_end != nullptr) at_end();
  ExitProcess(code);
}

void fail_plain(const char *message) {
  puts(message);
  fflush(stdout);
  show_unread_line(STD_OUTPUT_HANDLE, message);
  fail_end_process(exit_failure);
}

/// The system's text for `code` without the line break it ends in.
static const char *system_text(DWORD code) {
  char *text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                     FORMAT_MESSAGE_ALLOCATE_BUFFER,
                 nullptr,  // no message source: the system's own table
                 code,
                 0x0409,   // English (United States)
                 reinterpret_cast<char *>(&text), 0, nullptr);
  if (text == nullptr) return "";
  text[without_line_break(text)] = '\0';
  return text;
}

/// Writes `line`, which holds a variable part, to standard error, and shows
/// it where nothing reads that.
static void report_line() {
  fputs(line, stderr);
  fflush(stderr);
  show_unread_line(STD_ERROR_HANDLE, line);
}

void fail_os_error(const char *message, DWORD code) {
  // The code is shown as the signed 32-bit number that "%ld" gives on Windows.
  format_text(line, sizeof line, "%s ([Error %ld] %s)\n", message, static_cast<long>(code), system_text(code));
  report_line();
  fail_end_process(exit_failure);
}

static bool is_control(wchar_t unit) { return unit < 0x20 || unit == 0x7f; }

/// `text` with each control character as "\xHH", so that no name can
/// break a message into lines or drive a terminal; cut at path_capacity
/// units.
static const wchar_t *escaped(const wchar_t *text) {
  static wchar_t out[path_capacity * 4 + 1];
  size_t at = 0;
  for (size_t i = 0; text[i] != L'\0' && i < path_capacity; ++i) {
    if (!is_control(text[i])) {
      out[at++] = text[i];
      continue;
    }
    static wchar_t const digits[] = L"0123456789abcdef";
    out[at++] = L'\\';
    out[at++] = L'x';
    out[at++] = digits[(text[i] >> 4) & 0xf];
    out[at++] = digits[text[i] & 0xf];
  }
  out[at] = L'\0';
  return out;
}

const char *message_text(const wchar_t *text) {
  // Room for the longest path in UTF-8 (up to 3 bytes per UTF-16 code
  // unit), or escaped (4 per unit).
  static char narrow[path_capacity * 4 + 1];
  const wchar_t *const shown = escaped(text);
  int const written = WideCharToMultiByte(CP_UTF8, 0, shown, -1, narrow,
                                          sizeof narrow, nullptr, nullptr);
  if (written == 0) {
    // Too long for the buffer: show what fits, cut at a whole character.
    int const cut = static_cast<int>(wcsnlen(shown, path_capacity * 4));
    int const length = WideCharToMultiByte(CP_UTF8, 0, shown, cut, narrow,
                                           sizeof narrow - 1, nullptr, nullptr);
    narrow[length > 0 ? length : 0] = '\0';
  }
  return narrow;
}

void fail_template(const wchar_t *template_text) {
  format_text(line, sizeof line, "Error, couldn't runtime expand spec '%s'.\n", message_text(template_text));
  report_line();
  abort();
}

void fail_with(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // One unit is kept for the line break.
  format_text_list(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  strcat(line, "\n");
  report_line();
  fail_end_process(exit_failure);
}
