// One launcher at a time unpacks into a target directory: two that check
// and write the same files at once would find them mapped or half written
// by the other.
#pragma once

#include <windows.h>

/// Takes the lock of `target_directory`: a named mutex in the session's
/// namespace, named after a hash of the directory's full path with ASCII
/// letters folded to lower case. Waits while another launcher holds it; a
/// lock left by a launcher that was killed counts as taken. When the lock
/// cannot be had, goes on without it.
void unpack_lock_take(const wchar_t *target_directory);

/// Releases the lock, if it was taken.
void unpack_lock_release();

/// Takes the lock of another target directory (a version to retire) if no
/// one holds it now, without waiting: gives it held, else null. Not for
/// the main thread while it holds its own (the name's buffer is shared).
HANDLE unpack_lock_try(const wchar_t *target_directory);

/// Releases and closes a lock that unpack_lock_try gave.
void unpack_lock_drop(HANDLE lock);
