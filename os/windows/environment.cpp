#include <windows.h>

#include "os/environment.h"

// wchar_t and char16_t are both UTF-16 units here: the system's text is the
// seam's text, passed through as it is.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's text is UTF-16");
static wchar_t *system_text(char16_t *text) { return reinterpret_cast<wchar_t *>(text); }
static const wchar_t *system_text(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }

/// The system's functions take a DWORD of room; a larger buffer counts as
/// the most a DWORD says, which no answer reaches.
static DWORD room_of(size_t capacity) { return capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity); }

size_t os_read_env(const char16_t *name, char16_t *value, size_t capacity) {
  if (capacity > 0) value[0] = u'\0';
  return GetEnvironmentVariableW(system_text(name), system_text(value), room_of(capacity));
}

void os_set_env(const char16_t *name, const char16_t *value) {
  SetEnvironmentVariableW(system_text(name), value == nullptr ? nullptr : system_text(value));
}

long os_process_id() { return static_cast<long>(GetCurrentProcessId()); }

long long os_clock_ticks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

size_t os_program_path(char16_t *path, size_t capacity) {
  DWORD const room = room_of(capacity);
  DWORD const written = GetModuleFileNameW(nullptr, system_text(path), room);
  // A result equal to the room means the path was cut short to fit.
  if ((written == 0 || written >= room) && capacity > 0) path[0] = u'\0';
  return written;
}

size_t os_temp_folder(char16_t *path, size_t capacity) {
  DWORD const written = GetTempPathW(room_of(capacity), system_text(path));
  if (written == 0 && capacity > 0) path[0] = u'\0';
  return written;
}

char16_t os_path_separator() { return u'\\'; }
