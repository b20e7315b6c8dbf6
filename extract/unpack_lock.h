// One launcher at a time unpacks into a target directory: two that check
// and write the same files at once would find them mapped or half written
// by the other.
#pragma once

#include "os/files.h"

/// Takes the lock of `target_directory`: a named lock of the session
/// (os_named_lock_take), named after a hash of the directory's full path
/// with ASCII letters folded to lower case. Waits while another launcher
/// holds it; a lock left by a launcher that was killed counts as taken.
/// When the lock cannot be had, goes on without it.
void unpack_lock_take(const char16_t *target_directory);

/// Releases the lock, if it was taken.
void unpack_lock_release();

/// Takes the lock of another target directory (a version to retire) if no
/// one holds it now, without waiting: gives it held, else none (value 0).
/// Not for the main thread while it holds its own (the name's buffer is
/// shared).
OsNamedLock unpack_lock_try(const char16_t *target_directory);

/// Releases a lock that unpack_lock_try gave.
void unpack_lock_drop(OsNamedLock lock);

#ifdef _WIN32
// For the callers that still hold wchar_t text and a lock as the system's
// handle (a pointer there, null for none); these go once those callers
// are UTF-16 and hold the seam's lock.
inline void unpack_lock_take(const wchar_t *target_directory) {
  unpack_lock_take(reinterpret_cast<const char16_t *>(target_directory));
}
inline void *unpack_lock_try(const wchar_t *target_directory) {
  return reinterpret_cast<void *>(unpack_lock_try(reinterpret_cast<const char16_t *>(target_directory)).value);
}
inline void unpack_lock_drop(void *lock) { unpack_lock_drop(OsNamedLock{reinterpret_cast<uintptr_t>(lock)}); }
#endif
