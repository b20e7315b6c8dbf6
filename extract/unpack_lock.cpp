#include "extract/unpack_lock.h"

#include <stdint.h>

#include "base/capacities.h"
#include "base/text16.h"

static OsNamedLock unpack_mutex = {0};

/// 64-bit FNV-1a over the UTF-16 code units, ASCII letters folded, so that
/// the spellings of one path that Windows treats alike share one lock.
static uint64_t path_hash(const char16_t *path) {
  uint64_t hash = 14695981039346656037ull;
  for (const char16_t *p = path; *p != u'\0'; ++p) {
    char16_t const unit = (*p >= u'A' && *p <= u'Z') ? static_cast<char16_t>(*p - u'A' + u'a') : *p;
    hash = (hash ^ static_cast<uint64_t>(unit)) * 1099511628211ull;
  }
  return hash;
}

static constexpr int unpack_lock_name_capacity = 64;

/// The name of the lock of `target_directory`; `name` holds
/// unpack_lock_name_capacity units.
static void unpack_lock_name(const char16_t *target_directory, char16_t *name) {
  // The full path: relative parts, '/' and "." resolved as the file system
  // will resolve them. Should that fail, the text as given still serves.
  static char16_t full_path[command_line_capacity];
  size_t const length = os_full_path(target_directory, full_path, command_line_capacity);
  const char16_t *const path = (length > 0 && length < command_line_capacity) ? full_path : target_directory;
  static constexpr char16_t prefix[] = u"Local\\korbix-onefile-unpack-";
  static_assert(sizeof prefix / sizeof prefix[0] + 16 <= unpack_lock_name_capacity, "the name fits");
  size_t const prefix_units = text16_copy(name, prefix);
  text16_hex(name + prefix_units, path_hash(path), 16);
}

void unpack_lock_take(const char16_t *target_directory) {
  char16_t name[unpack_lock_name_capacity];
  unpack_lock_name(target_directory, name);
  unpack_mutex = os_named_lock_take(name, true);
}

void unpack_lock_release() {
  os_named_lock_release(unpack_mutex);
  unpack_mutex = OsNamedLock{0};
}

OsNamedLock unpack_lock_try(const char16_t *target_directory) {
  char16_t name[unpack_lock_name_capacity];
  unpack_lock_name(target_directory, name);
  return os_named_lock_take(name, false);
}

void unpack_lock_drop(OsNamedLock lock) { os_named_lock_release(lock); }
