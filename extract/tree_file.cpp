#include "extract/tree_file.h"

#include <zlib.h>

#include "base/fail.h"
#include "extract/directories.h"
#include "rules/payload_format.h"

static bool no_such_file(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

/// A file that is there but cannot be read, or has nothing to read: by the
/// plain rule its checksum is 0.
static bool no_usable_copy(CurrentRule rule, uint32_t stored_crc) { return rule == by_checksum && stored_crc == 0; }

bool tree_file_is_current(const wchar_t *path, uint64_t size, uint32_t stored_crc, CurrentRule rule,
                          unsigned char *buffer, size_t buffer_bytes, bool *missing) {
  *missing = false;
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *missing = no_such_file(GetLastError());
    return no_usable_copy(rule, stored_crc);
  }
  LARGE_INTEGER length_now;
  if (!GetFileSizeEx(file, &length_now)) {
    CloseHandle(file);
    return no_usable_copy(rule, stored_crc);
  }
  uint64_t const length = static_cast<uint64_t>(length_now.QuadPart);
  if (rule == by_length_and_checksum && length != size) {
    CloseHandle(file);
    return false;
  }
  if (length == 0) {
    CloseHandle(file);
    return rule == by_length_and_checksum || no_usable_copy(rule, stored_crc);
  }
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(buffer_bytes), &got, nullptr)) {
      CloseHandle(file);
      return no_usable_copy(rule, stored_crc);
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  CloseHandle(file);
  if (total != length) return no_usable_copy(rule, stored_crc);
  return payload_format::stored_crc(static_cast<uint32_t>(crc)) == stored_crc;
}

TreeFile tree_file_create(const wchar_t *path) {
  ensure_parent_directories(path);
  TreeFile file = {CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr),
                   no_failure, 0};
  if (file.handle == INVALID_HANDLE_VALUE) file.failure = open_failed;
  return file;
}

// Added to by the writer threads and the main thread, read by the progress window's.
static volatile LONG64 bytes_written = 0;

uint64_t tree_file_bytes_written() { return static_cast<uint64_t>(InterlockedCompareExchange64(&bytes_written, 0, 0)); }

void tree_file_write(TreeFile *file, const void *bytes, size_t n) {
  if (file->failure != no_failure || n == 0) return;
  DWORD written = 0;
  if (WriteFile(file->handle, bytes, static_cast<DWORD>(n), &written, nullptr)) {
    InterlockedExchangeAdd64(&bytes_written, static_cast<LONG64>(written));
    return;
  }
  file->failure = write_failed;
  file->code = GetLastError();
}

WriteFailure tree_file_close(TreeFile *file) {
  if (file->handle != INVALID_HANDLE_VALUE) CloseHandle(file->handle);
  file->handle = INVALID_HANDLE_VALUE;
  return file->failure;
}

void tree_file_fail(WriteFailure failure, const wchar_t *path, DWORD code) {
  if (failure == open_failed) fail_with_path("Error, failed to open '%s' for writing.\n", path);
  fail_os_error("Error, couldn't unpack file to target path.", code);
}
