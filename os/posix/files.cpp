// POSIX: files and folders through open/openat, pread/pwrite, rename,
// link, unlink, mkdir/rmdir, opendir and lstat/fstat; the system's text is
// UTF-8 (os/posix/utf8.h), and a '\' in a path is taken for '/', so that
// the paths the launcher joins with '\' name the same levels here. What
// differs from Windows is said at each function, and in os/files.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/files.h"
#include "os/environment.h"
#include "utf8.h"

// A path of up to 4096 + 64 UTF-16 units, each up to three bytes of UTF-8.
static constexpr size_t path_bytes = 3 * (4096 + 64) + 1;

/// `path` as the system's text at `out`, '\' as '/'; false when it does
/// not fit (errno ENAMETOOLONG).
static bool narrow_path(const char16_t *path, char *out) {
  if (!posix_narrow(path, out, path_bytes)) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (char *p = out; *p != '\0'; ++p)
    if (*p == '\\') *p = '/';
  return true;
}

static int descriptor_of(OsFile file) { return static_cast<int>(file.value); }
static OsFile file_of(int descriptor) {
  return descriptor < 0 ? os_no_file : OsFile{static_cast<uintptr_t>(descriptor)};
}

// Sharing modes have no counterpart: every open is shared with everyone.
// Delete access needs nothing of the descriptor (a rename or a removal
// goes by the name); an open with neither read nor write access (a look,
// or delete alone) is O_PATH where the path is a link to be opened itself,
// else read-only.
OsFile os_file_open(const char16_t *path, uint32_t access, uint32_t, OsCreation creation, uint32_t how) {
  char narrow[path_bytes];
  if (!narrow_path(path, narrow)) return os_no_file;
  bool const reads = (access & os_access_read) != 0;
  bool const writes = (access & os_access_write) != 0;
  int flags = O_CLOEXEC;
  flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (how & os_open_link_itself) flags |= O_NOFOLLOW;
  if (!reads && !writes && (how & os_open_link_itself)) flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  if (creation == os_create_anew) flags |= O_CREAT | O_TRUNC;
  // O_EXCL with O_CREAT fails on any name there, a dangling link too.
  if (creation == os_create_exclusive) flags |= O_CREAT | O_EXCL;
  if (creation == os_open_or_create) flags |= O_CREAT;
  int const descriptor = open(narrow, flags, 0666);
  if (descriptor < 0) return os_no_file;
  // Only a look opens a folder; a file's open that found one fails as on Windows.
  struct stat status;
  if ((how & os_open_folder_too) == 0 && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(descriptor);
    errno = EISDIR;
    return os_no_file;
  }
  if (how & os_open_sequential) posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file_of(descriptor);
}

// Windows removes a file marked for removal when its last handle closes:
// here the descriptors so marked are noted, and the name the file has
// then is removed as the descriptor closes.
static constexpr int marked_capacity = 4096;
static std::atomic<bool> marked[marked_capacity];

/// The name that the open file has now, as the system's text.
static bool current_name(int descriptor, char *name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  ssize_t const bytes = readlink(link, name, path_bytes - 1);
  if (bytes <= 0 || static_cast<size_t>(bytes) >= path_bytes - 1) return false;
  name[bytes] = '\0';
  return true;
}

void os_file_close(OsFile file) {
  int const descriptor = descriptor_of(file);
  if (descriptor >= 0 && descriptor < marked_capacity && marked[descriptor].exchange(false)) {
    char name[path_bytes];
    if (current_name(descriptor, name)) unlink(name);
  }
  close(descriptor);
}

bool os_file_mark_for_removal(OsFile file, bool remove) {
  int const descriptor = descriptor_of(file);
  if (descriptor < 0 || descriptor >= marked_capacity) {
    errno = EBADF;
    return false;
  }
  marked[descriptor] = remove;
  return true;
}

bool os_file_read(OsFile file, void *into, uint32_t want, uint32_t *got) {
  ssize_t done;
  do done = read(descriptor_of(file), into, want);
  while (done < 0 && errno == EINTR);
  *got = done > 0 ? static_cast<uint32_t>(done) : 0;
  return done >= 0;
}

bool os_file_write(OsFile file, const void *bytes, uint32_t want, uint32_t *written) {
  ssize_t done;
  do done = write(descriptor_of(file), bytes, want);
  while (done < 0 && errno == EINTR);
  *written = done > 0 ? static_cast<uint32_t>(done) : 0;
  return done >= 0;
}

bool os_file_write_at(OsFile file, uint64_t offset, const void *bytes, uint32_t want, uint32_t *written) {
  ssize_t done;
  do done = pwrite(descriptor_of(file), bytes, want, static_cast<off_t>(offset));
  while (done < 0 && errno == EINTR);
  *written = done > 0 ? static_cast<uint32_t>(done) : 0;
  return done >= 0;
}

bool os_file_rewind(OsFile file) { return lseek(descriptor_of(file), 0, SEEK_SET) == 0; }

bool os_file_size(OsFile file, uint64_t *size) {
  struct stat status;
  if (fstat(descriptor_of(file), &status) != 0) return false;
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

/// From the Unix epoch to that of the seam's clock, 1601-01-01, in 100 ns.
static constexpr uint64_t epoch_ticks = 116444736000000000ull;

static uint64_t ticks_of(const timespec &time) {
  return epoch_ticks + static_cast<uint64_t>(time.tv_sec) * 10000000ull + static_cast<uint64_t>(time.tv_nsec) / 100;
}

/// Windows' attributes for what stat tells.
static uint32_t attributes_of(const struct stat &status) {
  uint32_t attributes = 0;
  if (S_ISDIR(status.st_mode)) attributes |= os_attribute_folder;
  if (S_ISLNK(status.st_mode)) attributes |= os_attribute_reparse_point;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(status.st_mode))
    attributes |= os_attribute_read_only;
  return attributes != 0 ? attributes : os_attribute_normal;
}

static void look_of(const struct stat &status, OsFileLook *look) {
  look->size = static_cast<uint64_t>(status.st_size);
  look->creation_time = ticks_of(status.st_ctim);
  look->write_time = ticks_of(status.st_mtim);
  look->attributes = attributes_of(status);
}

bool os_file_look(OsFile file, OsFileLook *look) {
  struct stat status;
  if (fstat(descriptor_of(file), &status) != 0) return false;
  look_of(status, look);
  look->links = static_cast<uint32_t>(status.st_nlink);
  return true;
}

bool os_file_look_times(OsFile file, OsFileLook *look) {
  struct stat status;
  if (fstat(descriptor_of(file), &status) != 0) return false;
  look->creation_time = ticks_of(status.st_ctim);
  look->write_time = ticks_of(status.st_mtim);
  look->attributes = attributes_of(status);
  return true;
}

bool os_path_look(const char16_t *path, OsFileLook *look) {
  char narrow[path_bytes];
  struct stat status;
  if (!narrow_path(path, narrow) || lstat(narrow, &status) != 0) return false;
  uint32_t const links = look->links;
  look_of(status, look);
  look->links = links;
  return true;
}

bool os_file_set_write_time(OsFile file, uint64_t time) {
  uint64_t const since_epoch = time > epoch_ticks ? time - epoch_ticks : 0;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since_epoch / 10000000ull);
  times[1].tv_nsec = static_cast<long>(since_epoch % 10000000ull * 100);
  return futimens(descriptor_of(file), times) == 0;
}

// rename(2) goes by names, not by a descriptor: the file's current name is
// read back from /proc, and a rename replaces a file or a link at the new
// name (the link itself), never writing through it; with RENAME_NOREPLACE
// the test for a name there and the rename are one step, as on Windows.
static bool rename_from_current_name(OsFile file, const char16_t *path, unsigned flags) {
  char from[path_bytes];
  char to[path_bytes];
  if (!narrow_path(path, to)) return false;
  if (!current_name(descriptor_of(file), from)) {
    errno = EBADF;
    return false;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0;
}

bool os_file_rename(OsFile file, const char16_t *path) { return rename_from_current_name(file, path, 0); }

size_t os_file_final_path(OsFile file, char16_t *path, size_t capacity) {
  char name[path_bytes];
  if (!current_name(descriptor_of(file), name)) return 0;
  return posix_widen(name, path, capacity);
}

// No disk is asked, as on Windows: a relative path is joined to the
// current folder; "." and ".." are left as they are.
size_t os_full_path(const char16_t *path, char16_t *full, size_t capacity) {
  char narrow[path_bytes];
  if (!narrow_path(path, narrow)) return 0;
  if (narrow[0] == '/') return posix_widen(narrow, full, capacity);
  static thread_local char joined[2 * path_bytes];
  if (getcwd(joined, path_bytes) == nullptr) return 0;
  size_t const folder = strlen(joined);
  joined[folder] = '/';
  memcpy(joined + folder + 1, narrow, strlen(narrow) + 1);
  return posix_widen(joined, full, capacity);
}

bool os_same_name(const char16_t *a, const char16_t *b, size_t units) {
  return memcmp(a, b, units * sizeof(char16_t)) == 0;
}

// No mapping of the system's own folds file names (they are bytes): the
// ASCII letters alone are folded, as the C locale's towupper does.
void os_fold_case(char16_t *text, size_t units) {
  for (size_t u = 0; u < units; ++u)
    if (text[u] >= u'a' && text[u] <= u'z') text[u] = static_cast<char16_t>(text[u] - u'a' + u'A');
}

uint32_t os_path_attributes(const char16_t *path) {
  char narrow[path_bytes];
  struct stat status;
  if (!narrow_path(path, narrow) || lstat(narrow, &status) != 0) return os_no_attributes;
  return attributes_of(status);
}

// Only the read-only attribute has a counterpart: the owner's write bit.
bool os_set_path_attributes(const char16_t *path, uint32_t attributes) {
  char narrow[path_bytes];
  struct stat status;
  if (!narrow_path(path, narrow) || lstat(narrow, &status) != 0) return false;
  if (S_ISLNK(status.st_mode)) return true;
  mode_t mode = status.st_mode & 07777;
  mode = (attributes & os_attribute_read_only) != 0 ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  return chmod(narrow, mode) == 0;
}

// A symbolic link is removed by unlink alone, which never acts on what it
// names: every link is replaceable, and nothing is a link of another kind.
OsFolderLink os_folder_link(const char16_t *path) {
  return os_path_attributes(path) == os_no_attributes ? os_folder_foreign_link : os_folder_replaceable_link;
}

bool os_delete_file(const char16_t *path) {
  char narrow[path_bytes];
  struct stat status;
  if (!narrow_path(path, narrow)) return false;
  // Windows' DeleteFileW removes no folder (a link to one it does).
  if (lstat(narrow, &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlink(narrow) == 0;
}

bool os_make_folder(const char16_t *path) {
  char narrow[path_bytes];
  return narrow_path(path, narrow) && mkdir(narrow, 0777) == 0;
}

// A link to a folder is removed as RemoveDirectoryW removes a junction:
// the link itself.
bool os_remove_folder(const char16_t *path) {
  char narrow[path_bytes];
  struct stat status;
  if (!narrow_path(path, narrow)) return false;
  if (lstat(narrow, &status) == 0 && S_ISLNK(status.st_mode)) return unlink(narrow) == 0;
  return rmdir(narrow) == 0;
}

bool os_hard_link(const char16_t *link_path, const char16_t *existing) {
  char from[path_bytes];
  char to[path_bytes];
  return narrow_path(existing, from) && narrow_path(link_path, to) && link(from, to) == 0;
}

/// What a search holds beside the seam's entry: the folder, its path and
/// the last level of the pattern.
struct Search {
  DIR *folder;
  char path[path_bytes];
  size_t path_length;
  char pattern[4 * os_name_capacity];
};

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `name` matches `pattern`, '*' any run, ASCII letters in either case.
static bool matches(const char *pattern, const char *name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    for (const char *rest = name;; ++rest) {
      if (matches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  return *name != '\0' && ascii_lower(*pattern) == ascii_lower(*name) && matches(pattern + 1, name + 1);
}

bool os_folder_next(OsFolderSearch *search) {
  Search *const own = reinterpret_cast<Search *>(search->value);
  if (own == nullptr) return false;
  while (dirent *const entry = readdir(own->folder)) {
    const char *const name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !matches(own->pattern, name)) continue;
    size_t const length = strlen(name);
    if (own->path_length + length + 1 >= path_bytes) continue;
    if (posix_widen(name, search->name, os_name_capacity) >= os_name_capacity) continue;
    memcpy(own->path + own->path_length, name, length + 1);
    struct stat status;
    if (lstat(own->path, &status) != 0) continue;
    OsFileLook look;
    look_of(status, &look);
    search->attributes = look.attributes;
    search->size = look.size;
    search->creation_time = look.creation_time;
    search->write_time = look.write_time;
    return true;
  }
  return false;
}

bool os_folder_first(OsFolderSearch *search, const char16_t *pattern) {
  search->value = 0;
  Search *const own = static_cast<Search *>(malloc(sizeof(Search)));
  if (own == nullptr) return false;
  bool sound = narrow_path(pattern, own->path);
  char *const last = sound ? strrchr(own->path, '/') : nullptr;
  size_t const level = last != nullptr ? static_cast<size_t>(last - own->path) + 1 : 0;
  sound = sound && strlen(own->path + level) < sizeof own->pattern;
  if (sound) {
    strcpy(own->pattern, own->path + level);
    own->path[level] = '\0';
    own->path_length = level;
    own->folder = opendir(level > 0 ? own->path : ".");
    sound = own->folder != nullptr;
  }
  if (!sound) {
    free(own);
    return false;
  }
  search->value = reinterpret_cast<uintptr_t>(own);
  if (os_folder_next(search)) return true;
  os_folder_end(search);
  return false;
}

void os_folder_end(OsFolderSearch *search) {
  Search *const own = reinterpret_cast<Search *>(search->value);
  if (own == nullptr) return;
  closedir(own->folder);
  free(own);
  search->value = 0;
}

uint64_t os_unpredictable_number() {
  uint64_t number = 0;
  size_t got = 0;
  while (got < sizeof number) {
    ssize_t const bytes = getrandom(reinterpret_cast<unsigned char *>(&number) + got, sizeof number - got, 0);
    if (bytes <= 0 && errno != EINTR) break;
    if (bytes > 0) got += static_cast<size_t>(bytes);
  }
  if (got < sizeof number) {
    // Never seen; a name made of it is still created exclusively.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    number ^= static_cast<uint64_t>(now.tv_nsec) << 32 ^ static_cast<uint64_t>(getpid()) ^
              reinterpret_cast<uintptr_t>(&now);
  }
  return number;
}

void os_sleep_ms(uint32_t ms) {
  timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

uint64_t os_system_time() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ticks_of(now);
}

uint32_t os_last_error() { return static_cast<uint32_t>(errno); }

// ENOENT is both a missing file and a missing folder above it: POSIX does
// not tell them apart (ENOTDIR, a file where a folder goes, is the second).
OsErrorKind os_error_kind(uint32_t code) {
  switch (code) {
    case ENOENT:
      return os_error_no_file;
    case ENOTDIR:
      return os_error_no_folder;
    case EEXIST:
      return os_error_exists;
    case ETXTBSY:
    case EBUSY:
    case EWOULDBLOCK:
      return os_error_in_use;
    case EACCES:
    case EPERM:
      return os_error_denied;
    default:
      return os_error_other;
  }
}

// The lock's file: the name's last level (after its last '\') in the
// temporary folder, kept there. flock locks the open file description: a
// holder that dies lets go of it, and two opens of one process exclude
// each other as two processes do.
OsNamedLock os_named_lock_take(const char16_t *name, bool wait) {
  char16_t folder[4096];
  size_t const folder_length = os_temp_folder(folder, sizeof folder / sizeof folder[0]);
  if (folder_length == 0 || folder_length >= sizeof folder / sizeof folder[0]) return OsNamedLock{0};
  char path[path_bytes];
  if (!narrow_path(folder, path)) return OsNamedLock{0};
  const char16_t *last = name;
  for (const char16_t *p = name; *p != u'\0'; ++p)
    if (*p == u'\\') last = p + 1;
  char level[4 * 64];
  if (!posix_narrow(last, level, sizeof level)) return OsNamedLock{0};
  size_t const length = strlen(path);
  if (length + 1 + strlen(level) + 6 >= sizeof path) return OsNamedLock{0};
  if (length > 0 && path[length - 1] != '/') strcat(path, "/");
  strcat(path, level);
  strcat(path, ".lock");
  int const descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return OsNamedLock{0};
  int locked;
  do locked = flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(descriptor);
    return OsNamedLock{0};
  }
  // A descriptor is never 0 here (the standard streams hold 0 to 2), but
  // one more keeps 0 meaning none whatever the process closed.
  return OsNamedLock{static_cast<uintptr_t>(descriptor) + 1};
}

void os_named_lock_release(OsNamedLock lock) {
  if (lock.value == 0) return;
  int const descriptor = static_cast<int>(lock.value - 1);
  flock(descriptor, LOCK_UN);
  close(descriptor);
}

// ------------------------------------------------------------ for versions/

// flock locks the open file description: two opens of one process
// exclude each other as two processes do, and a descriptor that closes,
// with the process or before, lets go.
OsFile os_file_open_sharing(const char16_t *path, uint32_t access, uint32_t share, OsCreation creation,
                            uint32_t how) {
  OsFile const file = os_file_open(path, access, share, creation, how);
  if (!os_file_is_open(file)) return file;
  int locked;
  do locked = flock(descriptor_of(file), (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return file;
  int const refused = errno;
  close(descriptor_of(file));
  errno = refused;
  return os_no_file;
}

bool os_file_rename_new(OsFile file, const char16_t *path) {
  return rename_from_current_name(file, path, RENAME_NOREPLACE);
}

uint64_t os_tick_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
