#include "extract/directories.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "paths/expand.h"

// Paths of directories known to exist, compared exactly; never released.
static wchar_t *known_directories[directory_cache_entries];
static int known_count = 0;

static void remember_directory(const wchar_t *path) {
  if (known_count < directory_cache_entries) known_directories[known_count++] = _wcsdup(path);
}

static bool is_known_directory(const wchar_t *path) {
  for (int i = 0; i < known_count; ++i)
    if (known_directories[i] != nullptr && wcscmp(known_directories[i], path) == 0) return true;
  return false;
}

static bool seeded = false;

// The profile folder exists; seeding it stops every climb there.
void directories_seed() {
  if (seeded) return;
  seeded = true;
  wchar_t home[path_capacity];
  if (!expand_path_template(home, L"{HOME}", path_capacity)) fail_template(L"{HOME}");
  remember_directory(home);
}

bool ensure_directory(const wchar_t *path) {
  if (!seeded) directories_seed();
  if (is_known_directory(path)) return true;
  if (wcslen(path) == 2 && path[1] == L':') return true;
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  remember_directory(path);
  return true;
}

/// Cuts `path` at its last backslash after the first character; false when
/// there is none.
static bool cut_at_last_backslash(wchar_t *path) {
  wchar_t *const last = wcsrchr(path, L'\\');
  if (last == nullptr || last == path) return false;
  *last = L'\0';
  return true;
}

// Files of a listed payload are written by several threads; the cache and
// the climb below are one thread's at a time.
static SRWLOCK directories_lock = SRWLOCK_INIT;

static void make_parent_directories(const wchar_t *path);

void ensure_parent_directories(const wchar_t *path) {
  AcquireSRWLockExclusive(&directories_lock);
  make_parent_directories(path);
  ReleaseSRWLockExclusive(&directories_lock);
}

static void make_parent_directories(const wchar_t *path) {
  wchar_t directory[path_capacity];
  wcsncpy(directory, path, max_path_units);
  directory[max_path_units] = L'\0';
  if (!cut_at_last_backslash(directory)) return;

  // Climb while a level cannot be made (its own parent is missing), then
  // make each missing level on the way back down. One buffer serves every
  // level: a cut is undone by putting the backslash back at the text's end.
  int failed_levels = 0;
  for (;;) {
    if (ensure_directory(directory)) break;
    ++failed_levels;
    if (!cut_at_last_backslash(directory)) {
      ensure_directory(directory);
      --failed_levels;
      break;
    }
  }
  for (; failed_levels > 0; --failed_levels) {
    directory[wcslen(directory)] = L'\\';
    ensure_directory(directory);
  }
}
