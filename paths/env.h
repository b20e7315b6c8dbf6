// The launcher's own process environment: narrow ASCII names, UTF-16
// values, through the system's adapter (os/environment.h).
#pragma once

/// Capacity of a widened variable name, terminator included.
constexpr int env_name_capacity = 40;

/// Widens an ASCII `name` one byte at a time into `wide` (env_name_capacity
/// units). Aborts on a name too long for it: names are constants of the
/// launcher, none of them that long.
void widen_name(const char *name, char16_t *wide);

/// An owned copy of the variable's value (malloc'ed, never released by the
/// launcher), or null when the variable is unset, empty or longer than
/// 32767 units.
char16_t *lookup_env_w(const char16_t *name);
char16_t *lookup_env(const char *name);

/// Sets the variable in the launcher's own environment (a null `value`
/// removes it); the result is not examined.
void set_env(const char *name, const char16_t *value);

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline void set_env(const char *name, const wchar_t *value) {
  set_env(name, reinterpret_cast<const char16_t *>(value));
}
#endif
