#include <windows.h>

#include "os/process.h"

static HANDLE standard_handle(OsStream stream) {
  return GetStdHandle(stream == os_standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

static void write_all(HANDLE handle, const char *bytes, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, length, &written, nullptr) || written == 0) return;
    bytes += written;
    length -= written;
  }
}

void os_write_text(OsStream stream, const char *text, size_t length) {
  HANDLE const handle = standard_handle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // Room for a few lines; a longer text goes in several writes.
  static char translated[4096];
  DWORD used = 0;
  for (size_t i = 0; i < length; ++i) {
    if (used + 2 > sizeof translated) {
      write_all(handle, translated, used);
      used = 0;
    }
    if (text[i] == '\n') translated[used++] = '\r';
    translated[used++] = text[i];
  }
  write_all(handle, translated, used);
}

bool os_stream_unread(OsStream stream) {
  HANDLE const handle = standard_handle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  DWORD const type = GetFileType(handle);
  return type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK;
}

/// The length of `text` without the line break it may end in.
static size_t without_line_break(const char *text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return length;
}

const char *os_error_text(uint32_t code) {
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

const wchar_t *os_program_name() {
  // The longest path the launcher takes, and more.
  static wchar_t path[4096];
  DWORD const length = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return nullptr;
  const wchar_t *const last = wcsrchr(path, L'\\');
  return last != nullptr ? last + 1 : path;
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

void os_show_message_box(const wchar_t *title, const char *text, size_t length) {
  HMODULE const module = user32();
  if (module == nullptr || !interactive_window_station(module)) return;
  auto const message_box = reinterpret_cast<int(WINAPI *)(HWND, const wchar_t *, const wchar_t *, UINT)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "MessageBoxW")));
  if (message_box == nullptr) return;
  // A failure line: the longest path in UTF-8 (or, escaped, four
  // characters for each unit) and the words around it. Each byte makes at
  // most one unit.
  static wchar_t wide[4096 * 4 + 1024];
  int const capacity = static_cast<int>(sizeof wide / sizeof wide[0]) - 1;
  int const bytes = length < static_cast<size_t>(capacity) ? static_cast<int>(length) : capacity;
  int const units = MultiByteToWideChar(CP_UTF8, 0, text, bytes, wide, capacity);
  wide[units > 0 ? units : 0] = L'\0';
  message_box(nullptr, wide, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void os_end_process(uint32_t code) { ExitProcess(code); }
