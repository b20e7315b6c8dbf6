// POSIX: the environment, the process and the clock through the C library;
// the system's text is UTF-8 (os/posix/utf8.h).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "os/environment.h"
#include "utf8.h"

/// A variable's name as the system's text; the launcher's names are short
/// ASCII constants.
static constexpr size_t name_bytes = 256;

size_t os_read_env(const char16_t *name, char16_t *value, size_t capacity) {
  if (capacity > 0) value[0] = u'\0';
  char narrow[name_bytes];
  if (!posix_narrow(name, narrow, sizeof narrow)) return 0;
  const char *const text = getenv(narrow);
  if (text == nullptr || text[0] == '\0') return 0;
  return posix_widen(text, value, capacity);
}

void os_set_env(const char16_t *name, const char16_t *value) {
  char narrow_name[name_bytes];
  if (!posix_narrow(name, narrow_name, sizeof narrow_name)) return;
  if (value == nullptr) {
    unsetenv(narrow_name);
    return;
  }
  // A value of the most UTF-16 units a variable may hold, each up to three
  // bytes of UTF-8.
  static char narrow_value[3 * 32768];
  if (posix_narrow(value, narrow_value, sizeof narrow_value)) setenv(narrow_name, narrow_value, 1);
}

long os_process_id() { return static_cast<long>(getpid()); }

long long os_clock_ticks() {
  // From the Unix epoch to that of the seam's clock, 1601-01-01, in ticks.
  constexpr long long epoch_ticks = 116444736000000000LL;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return epoch_ticks + static_cast<long long>(now.tv_sec) * 10000000LL + now.tv_nsec / 100;
}

size_t os_program_path(char16_t *path, size_t capacity) {
  if (capacity > 0) path[0] = u'\0';
  // Linux names the running program's file here; a path longer than this
  // buffer counts as one cut short.
  static char narrow[4 * 4096];
  ssize_t const bytes = readlink("/proc/self/exe", narrow, sizeof narrow);
  if (bytes <= 0) return 0;
  if (static_cast<size_t>(bytes) >= sizeof narrow) return capacity;
  narrow[bytes] = '\0';
  size_t const length = posix_widen(narrow, path, capacity);
  if (length >= capacity && capacity > 0) path[0] = u'\0';
  return length;
}

size_t os_temp_folder(char16_t *path, size_t capacity) {
  if (capacity > 0) path[0] = u'\0';
  // $TMPDIR when it names an absolute path, else /tmp, as the C library's
  // own temporary files do.
  const char *const tmpdir = getenv("TMPDIR");
  const char *const folder = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  return posix_widen(folder, path, capacity);
}

char16_t os_path_separator() { return u'/'; }
