// What the launcher asks of a system about its own process: the
// environment, its id, the clock, its own path, the temporary folder and
// the separator of a path. Text is UTF-16 in both directions; each adapter
// (os/windows/, os/posix/) converts at the system call, if it must.
// Portable: no system header and no system type shows through.
#pragma once

#include <stddef.h>

/// Reads the variable `name` into `value` (`capacity` units). Gives the
/// value's length when it fits with its terminator, 0 when the variable is
/// unset or empty, and more than `capacity - 1` when it does not fit (then
/// `value` is of no use).
size_t os_read_env(const char16_t *name, char16_t *value, size_t capacity);

/// Sets the variable in the process's own environment, where processes
/// started afterwards find it; a null `value` removes it. The result is not
/// examined.
void os_set_env(const char16_t *name, const char16_t *value);

/// This process's id, as the system counts it.
long os_process_id();

/// The current time in 100-nanosecond ticks since 1601-01-01 UTC, the
/// system clock's own count on Windows, and the same scale elsewhere, so
/// that one time reads alike on every system.
long long os_clock_ticks();

/// Writes the full path of the running program to `path` (`capacity`
/// units). Gives its length, 0 when the system gives none, and `capacity`
/// or more when it was cut short; `path` is empty in either case.
size_t os_program_path(char16_t *path, size_t capacity);

/// Writes the temporary folder to `path` (`capacity` units) as the system
/// gives it (on Windows with a separator at its end). Gives its length, 0
/// when the system gives none (`path` is then empty), and `capacity` or
/// more when it does not fit (then `path` is of no use).
size_t os_temp_folder(char16_t *path, size_t capacity);

/// The separator of a path's levels: '\' on Windows, '/' elsewhere.
char16_t os_path_separator();
