// Making the directories that hold unpacked files, with a cache of the
// directories known to exist so that later files in them cost no call.
#pragma once

/// Makes the directory `path` exist. True when it is known to exist
/// afterwards: cached, a drive designator ("X:"), created, or there already.
/// The first call seeds the cache with the user's profile folder.
bool ensure_directory(const wchar_t *path);

/// Makes the directory that contains `path` exist, with any missing levels
/// above it, as far as it can; reports nothing. `path` holds at most 4095
/// code units. Safe to call from several threads.
void ensure_parent_directories(const wchar_t *path);
