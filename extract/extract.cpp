#include "extract/extract.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <zlib.h>

#include "extract/directories.h"
#include "extract/record_name.h"
#include "launcher/fail.h"
#include "payload/payload_format.h"
#include "payload/payload_stream.h"

static wchar_t record_name[payload_format::max_name_units + 1];
static wchar_t file_path[4096];
static wchar_t main_program_path[1024];
static unsigned char copy_buffer[32768];

/// Reads one zero-terminated name into record_name; gives its length.
static size_t read_record_name() {
  size_t length = 0;
  for (;;) {
    wchar_t unit;
    payload_read(&unit, sizeof unit);
    if (unit == L'\0') break;
    if (length == payload_format::max_name_units) {
      record_name[length] = L'\0';
      fail_with_path("Error, attached data holds a file name longer than 1023 characters: '%s'.\n",
                     record_name);
    }
    record_name[length++] = unit;
  }
  record_name[length] = L'\0';
  return length;
}

static void build_file_path(const wchar_t *target_directory, size_t name_length) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "names are UTF-16");
  if (!record_name_is_safe(reinterpret_cast<const char16_t *>(record_name), name_length))
    fail_with_path("Error, attached data holds an unsafe file name '%s'.\n", record_name);
  size_t const directory_length = wcslen(target_directory);
  if (directory_length + 1 + name_length > 4095)
    fail_with_path("Error, target path for '%s' is longer than 4095 characters.\n", record_name);
  wmemcpy(file_path, target_directory, directory_length);
  file_path[directory_length] = L'\\';
  wmemcpy(file_path + directory_length + 1, record_name, name_length + 1);
}

static void keep_main_program_path() {
  if (main_program_path[0] != L'\0') return;
  size_t const length = wcslen(file_path);
  if (length > 1023)
    fail_with_path("Error, main program path '%s' is longer than 1023 characters.\n", file_path);
  wmemcpy(main_program_path, file_path, length + 1);
}

static void skip_content(uint64_t size) {
  while (size > 0) {
    size_t const n = size < sizeof copy_buffer ? static_cast<size_t>(size) : sizeof copy_buffer;
    payload_read(copy_buffer, n);
    size -= n;
  }
}

static void write_content(uint64_t size) {
  ensure_parent_directories(file_path);
  HANDLE const file = CreateFileW(file_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail_with_path("Error, failed to open '%s' for writing.\n", file_path);
  while (size > 0) {
    size_t const n = size < sizeof copy_buffer ? static_cast<size_t>(size) : sizeof copy_buffer;
    payload_read(copy_buffer, n);
    DWORD written = 0;
    if (!WriteFile(file, copy_buffer, static_cast<DWORD>(n), &written, nullptr)) {
      fail_os_error("Error, couldn't unpack file to target path.", GetLastError());
      exit(2);
    }
    size -= n;
  }
  CloseHandle(file);
}

const wchar_t *extract_payload(const wchar_t *target_directory) {
  for (;;) {
    size_t const name_length = read_record_name();
    if (name_length == 0) break;
    build_file_path(target_directory, name_length);
    keep_main_program_path();
    uint64_t size;
    uint32_t stored_checksum;
    payload_read(&size, sizeof size);
    payload_read(&stored_checksum, sizeof stored_checksum);
    if (file_crc32(file_path) == stored_checksum)
      skip_content(size);
    else
      write_content(size);
  }
  return main_program_path;
}

uint32_t file_crc32(const wchar_t *path) {
  HANDLE const file = CreateFileW(path, GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD high = 0;
  // A length whose low half is all ones is told from a failure by the code.
  SetLastError(NO_ERROR);
  DWORD const low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    CloseHandle(file);
    return 0;
  }
  uint64_t const length = (static_cast<uint64_t>(high) << 32) | low;
  // An empty file cannot be mapped, so it never counts as a usable copy.
  HANDLE const mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    CloseHandle(file);
    return 0;
  }
  const void *const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    CloseHandle(mapping);
    CloseHandle(file);
    return 0;
  }
  uLong const crc = crc32_z(0, static_cast<const Bytef *>(view), static_cast<z_size_t>(length));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  return crc == 0 ? 1 : static_cast<uint32_t>(crc);
}
