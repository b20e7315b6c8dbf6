#include "paths/env.h"

#include <stdlib.h>
#include <string.h>

#include "base/capacities.h"
#include "os/environment.h"

void widen_name(const char *name, char16_t *wide) {
  int length = 0;
  wide[0] = u'\0';
  // Every name is ASCII (the launcher's constants, the digits of a process
  // id), which widens to the same units in every code page.
  for (const char *p = name; *p != '\0'; ++p) {
    if (length + 2 > env_name_capacity) abort();
    wide[length++] = static_cast<unsigned char>(*p);
    wide[length] = u'\0';
  }
}

char16_t *lookup_env_w(const char16_t *name) {
  static char16_t value[command_line_capacity];
  size_t const length = os_read_env(name, value, command_line_capacity);
  if (length == 0 || length > command_line_capacity - 1) return nullptr;
  size_t const bytes = (length + 1) * sizeof(char16_t);
  char16_t *const copy = static_cast<char16_t *>(malloc(bytes));
  if (copy != nullptr) memcpy(copy, value, bytes);
  return copy;
}

char16_t *lookup_env(const char *name) {
  char16_t wide[env_name_capacity];
  widen_name(name, wide);
  return lookup_env_w(wide);
}

void set_env(const char *name, const char16_t *value) {
  char16_t wide[env_name_capacity];
  widen_name(name, wide);
  os_set_env(wide, value);
}
