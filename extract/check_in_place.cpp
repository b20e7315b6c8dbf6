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
static bool *check_missing;
static const StampEntry *check_known;
static StampEntry *check_recorded;
static volatile LONG next_record = -1;

// What the workers do with each record: one pass of one kind at a time.
enum CheckKind { by_content, by_stamp, recording };
static CheckKind check_kind;

static bool no_such_file(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

/// Whether the file at `path` holds the record's content, by reading it; a
/// file of another length counts as changed without being read, an empty
/// file matches an empty record.
static bool holds_listed_content(const wchar_t *path, const record_list::Entry &record, unsigned char *buffer,
                                 bool *missing) {
  *missing = false;
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *missing = no_such_file(GetLastError());
    return false;
  }
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length) || static_cast<uint64_t>(length.QuadPart) != record.size) {
    CloseHandle(file);
    return false;
  }
  if (record.size == 0) {
    CloseHandle(file);
    return true;
  }
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(check_buffer_bytes), &got, nullptr)) {
      CloseHandle(file);
      return false;
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  CloseHandle(file);
  // A file that changed length while it was read is no usable copy.
  return total == record.size && payload_format::stored_crc(static_cast<uint32_t>(crc)) == record.stored_crc;
}

static void join_path(wchar_t *path, const record_list::Entry &record) {
  size_t const directory_length = wcslen(check_target);
  wmemcpy(path, check_target, directory_length);
  path[directory_length] = L'\\';
  for (size_t i = 0; i < record.units; ++i) path[directory_length + 1 + i] = record_list::name_unit(record, i);
  path[directory_length + 1 + record.units] = L'\0';
}

static uint64_t time_of(const FILETIME &time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

/// One attribute query: no open, no read.
static StampEntry query_attributes(const wchar_t *path) {
  StampEntry entry = {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return entry;
  entry.size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  entry.write_time = time_of(data.ftLastWriteTime);
  entry.creation_time = time_of(data.ftCreationTime);
  entry.attributes = data.dwFileAttributes;
  return entry;
}

static bool matches_stamp(const wchar_t *path, const StampEntry &stamped) {
  if (stamped.attributes == 0 || tree_stamp_is_racy(stamped)) return false;
  StampEntry const now = query_attributes(path);
  return now.attributes == stamped.attributes && now.size == stamped.size &&
         now.write_time == stamped.write_time && now.creation_time == stamped.creation_time;
}

static void visit_record(int worker, size_t i) {
  const record_list::Entry &record = check_records[i];
  join_path(check_paths[worker], record);
  if (check_kind == recording) {
    check_recorded[i] = query_attributes(check_paths[worker]);
  } else if (check_kind == by_stamp) {
    check_current[i] = record.size == check_known[i].size && matches_stamp(check_paths[worker], check_known[i]);
  } else if (!check_current[i]) {
    check_current[i] = holds_listed_content(check_paths[worker], record, check_buffers[worker], &check_missing[i]);
  }
}

static DWORD WINAPI check_worker(void *parameter) {
  int const worker = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
  for (;;) {
    size_t const i = static_cast<size_t>(InterlockedIncrement(&next_record));
    if (i >= check_count) return 0;
    visit_record(worker, i);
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

/// Runs the pass on every record with the workers.
static void run_pass(CheckKind kind, const wchar_t *target_directory, const record_list::Entry *records,
                     size_t count) {
  check_kind = kind;
  check_target = target_directory;
  check_records = records;
  check_count = count;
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
}

size_t check_in_place(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                      bool *current, bool *missing) {
  check_current = current;
  check_missing = missing;
  run_pass(by_content, target_directory, records, count);
  size_t stale = 0;
  for (size_t i = 0; i < count; ++i)
    if (!current[i]) ++stale;
  return stale;
}

void check_by_stamp(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                    const StampEntry *stamped, bool *current) {
  check_current = current;
  check_known = stamped;
  run_pass(by_stamp, target_directory, records, count);
}

void record_attributes(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                       StampEntry *stamped) {
  check_recorded = stamped;
  run_pass(recording, target_directory, records, count);
}
