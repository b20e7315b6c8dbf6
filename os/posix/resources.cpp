#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/resources.h"

/// The file that holds resource `type`/`name`: beside the running program,
/// named after it. False when the program's path cannot be had whole.
static bool resource_path(uint16_t type, uint16_t name, char (&path)[PATH_MAX]) {
  char program[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", program, sizeof program);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof program) return false;
  program[length] = '\0';
  int const written = snprintf(path, sizeof path, "%s.resource-%u-%u", program, unsigned{type}, unsigned{name});
  return written > 0 && static_cast<size_t>(written) < sizeof path;
}

static OsResource unreadable(int code) {
  return OsResource{os_resource_unreadable, nullptr, 0, static_cast<uint32_t>(code)};
}

/// Maps the whole of the open file `file` for reading; it stays mapped for
/// the life of the process, as an image's resources do.
static OsResource map_whole(int file) {
  struct stat status;
  if (fstat(file, &status) != 0) return unreadable(errno);
  if (!S_ISREG(status.st_mode)) return unreadable(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  // An empty resource is there, with no bytes: a mapping cannot be empty.
  static const unsigned char none[1] = {0};
  if (status.st_size == 0) return OsResource{os_resource_found, none, 0, 0};
  size_t const length = static_cast<size_t>(status.st_size);
  void *const bytes = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file, 0);
  if (bytes == MAP_FAILED) return unreadable(errno);
  return OsResource{os_resource_found, static_cast<const unsigned char *>(bytes), length, 0};
}

OsResource os_own_resource(uint16_t type, uint16_t name) {
  char path[PATH_MAX];
  if (!resource_path(type, name, path)) return unreadable(ENAMETOOLONG);
  int const file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    int const code = errno;
    if (code == ENOENT || code == ENOTDIR)
      return OsResource{os_resource_absent, nullptr, 0, static_cast<uint32_t>(code)};
    return unreadable(code);
  }
  OsResource const resource = map_whole(file);
  close(file);
  return resource;
}

bool os_program_is_console() { return true; }
