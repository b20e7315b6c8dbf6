// Making the directories that hold unpacked files, with a cache of the
// directories known to exist so that later files in them cost no call.
#pragma once

/// Makes the directory `path` exist. True when it is known to exist
/// afterwards: cached, a drive designator ("X:"), created, or there already.
/// The first call seeds the cache (directories_seed) unless it is seeded.
bool ensure_directory(const char16_t *path);

/// Seeds the cache with the user's profile folder, whose expansion can end
/// the process with the template failure. Called on the main thread before
/// any writer thread starts, so that no failure comes from a writer.
void directories_seed();

/// Makes the directory that contains `path` exist, with any missing levels
/// above it, as far as it can; reports nothing. `path` holds at most 4095
/// code units; its levels are parted by '\' (or by '/' where the system
/// takes that). Safe to call from several threads.
void ensure_parent_directories(const char16_t *path);

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline bool ensure_directory(const wchar_t *path) { return ensure_directory(reinterpret_cast<const char16_t *>(path)); }
inline void ensure_parent_directories(const wchar_t *path) {
  ensure_parent_directories(reinterpret_cast<const char16_t *>(path));
}
#endif
