#include "extract/tree_stamp.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <zlib.h>

#include "base/capacities.h"
#include "rules/little_endian.h"

static constexpr unsigned char stamp_marker[4] = {'K', 'T', 'S', '1'};
static constexpr size_t header_bytes = 4 + 4 + 8 + 8 + 8 + 8;
static constexpr size_t entry_bytes = 8 + 8 + 8 + 4;
static constexpr size_t stamp_capacity = header_bytes + tree_stamp_capacity * entry_bytes + 4;
static constexpr wchar_t stamp_suffix[] = L".korbix-stamp";
static constexpr wchar_t new_suffix[] = L".new";

static wchar_t stamp_path[path_capacity + 32];
static wchar_t new_stamp_path[path_capacity + 32];
static unsigned char stamp_bytes[stamp_capacity];
static StampEntry entries[tree_stamp_capacity];

static uint32_t identity_count;
static uint64_t identity_list_hash;
static uint64_t identity_data_length;
static uint64_t identity_target_hash;
static uint64_t loaded_reference_time;

/// FNV-1a, 64 bits: tells payloads and targets apart, no defence against
/// a forger (who could as well write the files).
static uint64_t hash_bytes(const unsigned char *bytes, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

bool tree_stamp_identify(const wchar_t *target_directory, const unsigned char *list, size_t list_bytes,
                         uint32_t count, uint64_t data_length) {
  size_t const length = wcslen(target_directory);
  stamp_path[0] = L'\0';
  if (length == 0 || length > max_path_units || count > tree_stamp_capacity) return false;
  wchar_t const last = target_directory[length - 1];
  // A root has no folder around it to hold the stamp.
  if (last == L'\\' || last == L'/' || last == L':') return false;
  wmemcpy(stamp_path, target_directory, length);
  wmemcpy(stamp_path + length, stamp_suffix, sizeof stamp_suffix / sizeof(wchar_t));
  size_t const stamp_length = wcslen(stamp_path);
  wmemcpy(new_stamp_path, stamp_path, stamp_length);
  wmemcpy(new_stamp_path + stamp_length, new_suffix, sizeof new_suffix / sizeof(wchar_t));
  identity_count = count;
  identity_list_hash = hash_bytes(list, list_bytes);
  identity_data_length = data_length;
  identity_target_hash =
      hash_bytes(reinterpret_cast<const unsigned char *>(target_directory), length * sizeof(wchar_t));
  return true;
}

static size_t stamp_length(uint32_t count) { return header_bytes + count * entry_bytes + 4; }

/// Reads the whole stamp file if it is exactly `expected` bytes long.
static bool read_stamp_file(size_t expected) {
  HANDLE const file = CreateFileW(stamp_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool sound = GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) == expected;
  size_t done = 0;
  while (sound && done < expected) {
    DWORD got = 0;
    DWORD const want = static_cast<DWORD>(expected - done < (1u << 20) ? expected - done : (1u << 20));
    sound = ReadFile(file, stamp_bytes + done, want, &got, nullptr) && got > 0;
    done += got;
  }
  CloseHandle(file);
  return sound && done == expected;
}

bool tree_stamp_load() {
  if (stamp_path[0] == L'\0') return false;
  size_t const expected = stamp_length(identity_count);
  if (!read_stamp_file(expected)) return false;
  const unsigned char *at = stamp_bytes;
  uint32_t const crc = static_cast<uint32_t>(crc32_z(0, stamp_bytes, expected - 4));
  if (memcmp(at, stamp_marker, 4) != 0 || static_cast<uint32_t>(load_le(stamp_bytes + expected - 4, 4)) != crc) return false;
  if (static_cast<uint32_t>(load_le(at + 4, 4)) != identity_count || load_le(at + 8, 8) != identity_list_hash ||
      load_le(at + 16, 8) != identity_data_length || load_le(at + 24, 8) != identity_target_hash)
    return false;
  loaded_reference_time = load_le(at + 32, 8);
  at += header_bytes;
  for (uint32_t i = 0; i < identity_count; ++i, at += entry_bytes) {
    entries[i].size = load_le(at, 8);
    entries[i].write_time = load_le(at + 8, 8);
    entries[i].creation_time = load_le(at + 16, 8);
    entries[i].attributes = static_cast<uint32_t>(load_le(at + 24, 4));
  }
  return true;
}

StampEntry *tree_stamp_entries() { return entries; }

uint64_t tree_stamp_reference_time() { return loaded_reference_time; }

bool tree_stamp_is_racy(const StampEntry &entry) {
  return entry.write_time + tree_stamp_racy_window > loaded_reference_time;
}

uint64_t tree_stamp_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

/// Stores `value` in `bytes` little-endian bytes at `at`; gives what follows.
static unsigned char *put(unsigned char *at, uint64_t value, int bytes) {
  store_le(at, value, bytes);
  return at + bytes;
}

static size_t encode_stamp(uint64_t reference_time) {
  unsigned char *at = stamp_bytes;
  memcpy(at, stamp_marker, 4);
  at = put(at + 4, identity_count, 4);
  at = put(at, identity_list_hash, 8);
  at = put(at, identity_data_length, 8);
  at = put(at, identity_target_hash, 8);
  at = put(at, reference_time, 8);
  for (uint32_t i = 0; i < identity_count; ++i) {
    at = put(at, entries[i].size, 8);
    at = put(at, entries[i].write_time, 8);
    at = put(at, entries[i].creation_time, 8);
    at = put(at, entries[i].attributes, 4);
  }
  size_t const length = static_cast<size_t>(at - stamp_bytes);
  put(at, static_cast<uint32_t>(crc32_z(0, stamp_bytes, length)), 4);
  return length + 4;
}

static bool write_new_stamp(size_t length) {
  // Share-none: a second launcher that went on without the lock cannot
  // write into the same new file at once.
  HANDLE const file = CreateFileW(new_stamp_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  for (size_t done = 0; written && done < length;) {
    DWORD const want = static_cast<DWORD>(length - done < (1u << 20) ? length - done : (1u << 20));
    DWORD put = 0;
    written = WriteFile(file, stamp_bytes + done, want, &put, nullptr) && put == want;
    done += put;
  }
  CloseHandle(file);
  return written;
}

void tree_stamp_write(uint64_t reference_time) {
  if (stamp_path[0] == L'\0') return;
  size_t const length = encode_stamp(reference_time);
  if (write_new_stamp(length) && MoveFileExW(new_stamp_path, stamp_path, MOVEFILE_REPLACE_EXISTING)) return;
  DeleteFileW(new_stamp_path);
}
