// The launcher's own process environment: narrow ASCII names, wide values.
#pragma once

#include <wchar.h>

/// Capacity of a widened variable name, terminator included.
constexpr int env_name_capacity = 40;

/// Widens an ASCII `name` one byte at a time into `wide` (env_name_capacity
/// wide characters). Aborts on a name too long for it: names are constants
/// of the launcher, none of them that long.
void widen_name(const char *name, wchar_t *wide);

/// An owned copy of the variable's value (malloc'ed, never released by the
/// launcher), or null when the variable is unset, empty or longer than
/// 32767 characters.
wchar_t *lookup_env_w(const wchar_t *name);
wchar_t *lookup_env(const char *name);

/// Sets the variable in the launcher's own environment; the result is not
/// examined.
void set_env(const char *name, const wchar_t *value);
