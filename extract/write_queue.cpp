#include "extract/write_queue.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "extract/directories.h"
#include "base/capacities.h"
#include "base/fail.h"
#include "payload/payload_stream.h"

static constexpr int writer_count = 3;
static constexpr int slot_count = 8;

// A slot holds one file to write: its path, its content and its length.
static wchar_t slot_paths[slot_count][path_capacity];
static unsigned char slot_contents[slot_count][write_queue_file_bytes];
static size_t slot_sizes[slot_count];

// Free slots (a stack) and filled ones (first in, first out), both guarded
// by queue_lock; the semaphores count them. A filled entry of -1 stops a
// writer.
static SRWLOCK queue_lock = SRWLOCK_INIT;
static int free_slots[slot_count];
static int free_count = 0;
static int filled_slots[slot_count + writer_count];
static int filled_head = 0;
static int filled_count = 0;
static HANDLE free_semaphore;
static HANDLE filled_semaphore;
static HANDLE writers[writer_count];
static int writers_started = 0;

// The first failure of a writer, reported by the main thread.
enum WriteFailure { no_failure, open_failed, write_failed };
static volatile LONG failure = no_failure;
static wchar_t failed_path[path_capacity];
static DWORD failed_code = 0;

static void note_failure(WriteFailure kind, const wchar_t *path, DWORD code) {
  AcquireSRWLockExclusive(&queue_lock);
  if (failure == no_failure) {
    wcscpy(failed_path, path);
    failed_code = code;
    InterlockedExchange(&failure, kind);
  }
  ReleaseSRWLockExclusive(&queue_lock);
}

static void report_failure() {
  if (failure == open_failed) fail_with_path("Error, failed to open '%s' for writing.\n", failed_path);
  if (failure == write_failed) {
    fail_os_error("Error, couldn't unpack file to target path.", failed_code);
    exit(2);
  }
}

static void write_slot(int slot) {
  ensure_parent_directories(slot_paths[slot]);
  HANDLE const file =
      CreateFileW(slot_paths[slot], GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    note_failure(open_failed, slot_paths[slot], 0);
    return;
  }
  DWORD written = 0;
  if (slot_sizes[slot] > 0 &&
      !WriteFile(file, slot_contents[slot], static_cast<DWORD>(slot_sizes[slot]), &written, nullptr))
    note_failure(write_failed, slot_paths[slot], GetLastError());
  CloseHandle(file);
}

static void push(int *stack, int *count, int slot) { stack[(*count)++] = slot; }

static int take_filled() {
  WaitForSingleObject(filled_semaphore, INFINITE);
  AcquireSRWLockExclusive(&queue_lock);
  int const slot = filled_slots[filled_head];
  filled_head = (filled_head + 1) % (slot_count + writer_count);
  --filled_count;
  ReleaseSRWLockExclusive(&queue_lock);
  return slot;
}

static void put_filled(int slot) {
  AcquireSRWLockExclusive(&queue_lock);
  filled_slots[(filled_head + filled_count) % (slot_count + writer_count)] = slot;
  ++filled_count;
  ReleaseSRWLockExclusive(&queue_lock);
  ReleaseSemaphore(filled_semaphore, 1, nullptr);
}

static DWORD WINAPI writer(void *) {
  for (;;) {
    int const slot = take_filled();
    if (slot < 0) return 0;
    if (failure == no_failure) write_slot(slot);
    AcquireSRWLockExclusive(&queue_lock);
    push(free_slots, &free_count, slot);
    ReleaseSRWLockExclusive(&queue_lock);
    ReleaseSemaphore(free_semaphore, 1, nullptr);
  }
}

void write_queue_start(size_t files) {
  // A handful of files is written sooner than threads are started.
  if (files < 8) return;
  for (int s = 0; s < slot_count; ++s) free_slots[s] = s;
  free_count = slot_count;
  free_semaphore = CreateSemaphoreW(nullptr, slot_count, slot_count, nullptr);
  filled_semaphore = CreateSemaphoreW(nullptr, 0, slot_count + writer_count, nullptr);
  if (free_semaphore == nullptr || filled_semaphore == nullptr) return;
  for (int w = 0; w < writer_count; ++w) {
    writers[writers_started] =
        CreateThread(nullptr, 64 * 1024, writer, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (writers[writers_started] != nullptr) ++writers_started;
  }
}

static int take_free() {
  WaitForSingleObject(free_semaphore, INFINITE);
  AcquireSRWLockExclusive(&queue_lock);
  int const slot = free_slots[--free_count];
  ReleaseSRWLockExclusive(&queue_lock);
  return slot;
}

void write_queue_file(const wchar_t *path, size_t size) {
  report_failure();
  int const slot = writers_started > 0 ? take_free() : 0;
  wcscpy(slot_paths[slot], path);
  slot_sizes[slot] = size;
  for (size_t done = 0; done < size;) {
    size_t const n = size - done < copy_buffer_bytes ? size - done : copy_buffer_bytes;
    payload_read(slot_contents[slot] + done, n);
    done += n;
  }
  if (writers_started == 0) {
    write_slot(slot);
    report_failure();
    return;
  }
  put_filled(slot);
}

void write_queue_finish() {
  for (int w = 0; w < writers_started; ++w) put_filled(-1);
  if (writers_started > 0) WaitForMultipleObjects(static_cast<DWORD>(writers_started), writers, TRUE, INFINITE);
  for (int w = 0; w < writers_started; ++w) CloseHandle(writers[w]);
  writers_started = 0;
  report_failure();
}
