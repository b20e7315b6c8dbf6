// POSIX: the folders as a Linux user's programs find them. The profile is
// $HOME, as every program reads it, and where that is unset or not an
// absolute path, the home directory of the user's entry in the password
// database (the slower way, which may ask a directory service). The local
// application data, the place for what a program may rebuild, is the XDG
// cache folder: $XDG_CACHE_HOME when it is an absolute path (the XDG
// rules ignore any other), else .cache in the profile. Unlike Windows's
// folder API neither is required to exist: programs make the cache folder
// when they first write to it, and so does the launcher.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "os/user_folders.h"
#include "utf8.h"

static bool is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

/// The home directory of this process's user in the password database.
static bool home_of_user(char16_t *path, size_t capacity) {
  static char buffer[16384];
  passwd entry;
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  if (!is_absolute(entry.pw_dir)) return false;
  return posix_widen(entry.pw_dir, path, capacity) < capacity;
}

static OsUserFolderAnswer profile(char16_t *path, size_t capacity) {
  const char *const home = getenv("HOME");
  if (is_absolute(home))
    return posix_widen(home, path, capacity) < capacity ? os_user_folder_read : os_user_folder_none;
  return home_of_user(path, capacity) ? os_user_folder_asked : os_user_folder_none;
}

/// Appends the ASCII `level` to the folder in `path`, with one '/' before
/// it unless the folder already ends in one.
static bool append_level(char16_t *path, size_t capacity, const char *level) {
  size_t length = 0;
  while (path[length] != u'\0') ++length;
  if (length > 0 && path[length - 1] != u'/') {
    if (length + 1 >= capacity) return false;
    path[length++] = u'/';
  }
  for (const char *p = level; *p != '\0'; ++p) {
    if (length + 1 >= capacity) return false;
    path[length++] = static_cast<char16_t>(*p);
  }
  path[length] = u'\0';
  return true;
}

static OsUserFolderAnswer cache(char16_t *path, size_t capacity) {
  const char *const cache_home = getenv("XDG_CACHE_HOME");
  if (is_absolute(cache_home))
    return posix_widen(cache_home, path, capacity) < capacity ? os_user_folder_read : os_user_folder_none;
  OsUserFolderAnswer const home = profile(path, capacity);
  if (home == os_user_folder_none || !append_level(path, capacity, ".cache")) return os_user_folder_none;
  return home;
}

OsUserFolderAnswer os_user_folder(OsUserFolder folder, char16_t *path, size_t capacity) {
  path[0] = u'\0';
  OsUserFolderAnswer const answer = folder == os_user_folder_profile ? profile(path, capacity) : cache(path, capacity);
  if (answer == os_user_folder_none) path[0] = u'\0';
  return answer;
}
