/*
 * Writes text, finds the running program's name and ends the process by direct Linux and C library
 * calls. Text goes out through write, past stdio's buffers, so none of it waits for a flush that
 * _exit would skip. The name is built in static buffers, which outlive the call and are filled
 * anew by the next one.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/process.h"

static int descriptor(OsStream stream) { return stream == os_standard_output ? STDOUT_FILENO : STDERR_FILENO; }

void os_write_text(OsStream stream, const char *text, size_t length) {
  while (length > 0) {
    ssize_t const written = write(descriptor(stream), text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

bool os_stream_unread(OsStream stream) {
  struct stat status;
  if (fstat(descriptor(stream), &status) != 0) return true;
  return !S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISREG(status.st_mode) &&
         !S_ISSOCK(status.st_mode);
}

const char *os_error_text(uint32_t code) { return strerror(static_cast<int>(code)); }

const wchar_t *os_program_name() {
  static char path[PATH_MAX];
  static wchar_t name[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts silently, so a length that fills the buffer may mean a
  // cut path and is refused.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return nullptr;
  path[length] = '\0';
  const char *const last = strrchr(path, '/');
  size_t const units = mbstowcs(name, last != nullptr ? last + 1 : path, PATH_MAX);
  return units != static_cast<size_t>(-1) && units < PATH_MAX ? name : nullptr;
}

// No system's box here: a failure line is in its stream alone.
void os_show_message_box(const wchar_t *, const char *, size_t) {}

void os_end_process(uint32_t code) { _exit(static_cast<int>(code)); }
