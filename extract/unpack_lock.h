// One launcher at a time unpacks into a target directory: two that check
// and write the same files at once would find them mapped or half written
// by the other.
#pragma once

/// Takes the lock of `target_directory`: a named mutex in the session's
/// namespace, named after a hash of the directory's full path with ASCII
/// letters folded to lower case. Waits while another launcher holds it; a
/// lock left by a launcher that was killed counts as taken. When the lock
/// cannot be had, goes on without it.
void unpack_lock_take(const wchar_t *target_directory);

/// Releases the lock, if it was taken.
void unpack_lock_release();
