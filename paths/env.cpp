#include "paths/env.h"

#include <stdlib.h>
#include <windows.h>

#include "base/capacities.h"

void widen_name(const char *name, wchar_t *wide) {
  int length = 0;
  wide[0] = L'\0';
  // Every name is ASCII (the launcher's constants, the digits of a process
  // id), which widens to the same units in every code page.
  for (const char *p = name; *p != '\0'; ++p) {
    if (length + 2 > env_name_capacity) abort();
    wide[length++] = static_cast<unsigned char>(*p);
    wide[length] = L'\0';
  }
}

wchar_t *lookup_env_w(const wchar_t *name) {
  static wchar_t value[command_line_capacity];
  value[0] = L'\0';
  DWORD const length = GetEnvironmentVariableW(name, value, command_line_capacity);
  if (length == 0 || length > command_line_capacity - 1) return nullptr;
  return _wcsdup(value);
}

wchar_t *lookup_env(const char *name) {
  wchar_t wide[env_name_capacity];
  widen_name(name, wide);
  return lookup_env_w(wide);
}

void set_env(const char *name, const wchar_t *value) {
  wchar_t wide[env_name_capacity];
  widen_name(name, wide);
  SetEnvironmentVariableW(wide, value);
}
