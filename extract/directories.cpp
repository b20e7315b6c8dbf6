#include "extract/directories.h"

#include <stdlib.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text16.h"
#include "os/files.h"
#include "os/environment.h"
#include "os/threads.h"
#include "paths/expand.h"

// Paths of directories known to exist, compared exactly; never released.
static char16_t *known_directories[directory_cache_entries];
static int known_count = 0;

static void remember_directory(const char16_t *path) {
  if (known_count >= directory_cache_entries) return;
  size_t const bytes = (text16_length(path) + 1) * sizeof(char16_t);
  char16_t *const copy = static_cast<char16_t *>(malloc(bytes));
  if (copy != nullptr) text16_copy(copy, path);
  known_directories[known_count++] = copy;
}

static bool is_known_directory(const char16_t *path) {
  for (int i = 0; i < known_count; ++i)
    if (known_directories[i] != nullptr && text16_equal(known_directories[i], path)) return true;
  return false;
}

static bool seeded = false;

// The profile folder exists; seeding it stops every climb there.
void directories_seed() {
  if (seeded) return;
  seeded = true;
  char16_t home[path_capacity];
  if (!expand_path_template(home, u"{HOME}", path_capacity)) fail_template(u"{HOME}");
  remember_directory(home);
}

bool ensure_directory(const char16_t *path) {
  if (!seeded) directories_seed();
  if (is_known_directory(path)) return true;
  if (text16_length(path) == 2 && path[1] == u':') return true;
  if (!os_make_folder(path) && os_error_kind(os_last_error()) != os_error_exists) return false;
  remember_directory(path);
  return true;
}

/// The last separator of `path`: '\', or '/' where the system parts
/// levels with it (on Windows a record's '/' is kept as it came).
static char16_t *last_separator(char16_t *path) {
  char16_t *const backslash = text16_find_last(path, u'\\');
  if (os_path_separator() == u'\\') return backslash;
  char16_t *const slash = text16_find_last(path, u'/');
  return backslash == nullptr || (slash != nullptr && slash > backslash) ? slash : backslash;
}

/// Cuts `path` at its last separator after the first character; false
/// when there is none. Gives the separator cut in `cut`.
static bool cut_at_last_separator(char16_t *path, char16_t *cut) {
  char16_t *const last = last_separator(path);
  if (last == nullptr || last == path) return false;
  *cut = *last;
  *last = u'\0';
  return true;
}

// Files of a listed payload are written by several threads; the cache and
// the climb below are one thread's at a time.
static OsLock directories_lock;

static void make_parent_directories(const char16_t *path);

void ensure_parent_directories(const char16_t *path) {
  os_lock(&directories_lock);
  make_parent_directories(path);
  os_unlock(&directories_lock);
}

static void make_parent_directories(const char16_t *path) {
  char16_t directory[path_capacity];
  size_t length = 0;
  for (; length < max_path_units && path[length] != u'\0'; ++length) directory[length] = path[length];
  directory[length] = u'\0';
  char16_t separator;
  if (!cut_at_last_separator(directory, &separator)) return;

  // Climb while a level cannot be made (its own parent is missing), then
  // make each missing level on the way back down. One buffer serves every
  // level: a cut is undone by putting its separator back at the text's end.
  char16_t cuts[path_capacity / 2];
  int failed_levels = 0;
  for (;;) {
    if (ensure_directory(directory)) break;
    if (!cut_at_last_separator(directory, &cuts[failed_levels])) {
      ensure_directory(directory);
      break;
    }
    ++failed_levels;
  }
  for (; failed_levels > 0; --failed_levels) {
    directory[text16_length(directory)] = cuts[failed_levels - 1];
    ensure_directory(directory);
  }
}
