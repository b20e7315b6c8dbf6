#include "extract/check_in_place.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <zlib.h>

#include "base/capacities.h"
#include "rules/payload_format.h"

// Each worker reads a file through its own buffer: reading kept the working
// set small and was faster under Wine than mapping whole files.
static constexpr int max_check_workers = 4;
static constexpr size_t check_buffer_bytes = 256 * 1024;
static unsigned char check_buffers[max_check_workers][check_buffer_bytes];
static wchar_t check_paths[max_check_workers][path_capacity];

static const wchar_t *check_target;
static const record_list::Entry *check_records;
static size_t check_count;
static bool *check_current;
static volatile LONG next_record = -1;

/// The checksum of the file at `path` by reading it, 0 when there is no
/// usable copy; `listed_size` lets a file of another length count as
/// changed without reading it.
static uint32_t read_file_crc32(const wchar_t *path, uint64_t listed_size, unsigned char *buffer,
                                bool *other_length) {
  *other_length = false;
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length) || length.QuadPart == 0) {
    CloseHandle(file);
    return 0;
  }
  if (static_cast<uint64_t>(length.QuadPart) != listed_size) {
    CloseHandle(file);
    *other_length = true;
    return 0;
  }
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(check_buffer_bytes), &got, nullptr)) {
      CloseHandle(file);
      return 0;
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  CloseHandle(file);
  // A file that changed length while it was read is no usable copy.
  if (total != listed_size) return 0;
  return payload_format::stored_crc(static_cast<uint32_t>(crc));
}

static void join_path(wchar_t *path, const record_list::Entry &record) {
  size_t const directory_length = wcslen(check_target);
  wmemcpy(path, check_target, directory_length);
  path[directory_length] = L'\\';
  for (size_t i = 0; i < record.units; ++i) path[directory_length + 1 + i] = record_list::name_unit(record, i);
  path[directory_length + 1 + record.units] = L'\0';
}

static DWORD WINAPI check_worker(void *parameter) {
  int const worker = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  for (;;) {
    size_t const i = static_cast<size_t>(InterlockedIncrement(&next_record));
    if (i >= check_count) return 0;
    const record_list::Entry &record = check_records[i];
    bool other_length = false;
    join_path(check_paths[worker], record);
    uint32_t const crc = read_file_crc32(check_paths[worker], record.size, check_buffers[worker], &other_length);
    check_current[i] = !other_length && crc == record.stored_crc;
  }
}

static int worker_count(size_t count) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  int workers = static_cast<int>(system.dwNumberOfProcessors);
  if (workers > max_check_workers) workers = max_check_workers;
  if (static_cast<size_t>(workers) > count) workers = static_cast<int>(count);
  return workers < 1 ? 1 : workers;
}

size_t check_in_place(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                      bool *current) {
  check_target = target_directory;
  check_records = records;
  check_count = count;
  check_current = current;
  next_record = -1;
  HANDLE threads[max_check_workers];
  int started = 0;
  int const workers = worker_count(count);
  // The main thread is one of the workers; a thread that cannot be started
  // leaves its share to the others.
  for (int w = 1; w < workers; ++w) {
    threads[started] = CreateThread(nullptr, 64 * 1024, check_worker, reinterpret_cast<void *>(static_cast<INT_PTR>(w)),
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (threads[started] != nullptr) ++started;
  }
  check_worker(reinterpret_cast<void *>(static_cast<INT_PTR>(0)));
  if (started > 0) WaitForMultipleObjects(static_cast<DWORD>(started), threads, TRUE, INFINITE);
  for (int t = 0; t < started; ++t) CloseHandle(threads[t]);
  size_t stale = 0;
  for (size_t i = 0; i < count; ++i)
    if (!current[i]) ++stale;
  return stale;
}
