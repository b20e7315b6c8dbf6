#include "extract/write_queue.h"

#include <wchar.h>
#include <windows.h>

#include "base/capacities.h"
#include "base/threads.h"
#include "extract/tree_file.h"
#include "extract/tree_stamp.h"
#include "payload/payload_stream.h"

static constexpr int writer_count = 3;
static constexpr int slot_count = 8;

/// The queue between the main thread, which fills slots, and the writers.
/// A slot holds one file to write: its path, its content and its length;
/// only the thread that took the slot touches it. Free slots (a stack) and
/// filled ones (first in, first out) are changed only under the lock; the
/// semaphores count them, and a filled entry of -1 stops a writer. The
/// semaphores, the writers and writers_started are set only by the main
/// thread before the writers start or after they have ended.
struct WriteQueue {
  wchar_t slot_paths[slot_count][path_capacity];
  unsigned char slot_contents[slot_count][write_queue_file_bytes];
  size_t slot_sizes[slot_count];
  uint32_t slot_checksums[slot_count];
  StampEntry *slot_entries[slot_count];

  SRWLOCK lock;
  int free_slots[slot_count];
  int free_count;
  int filled_slots[slot_count + writer_count];
  int filled_head;
  int filled_count;
  HANDLE free_semaphore;
  HANDLE filled_semaphore;
  HANDLE writers[writer_count];
  int writers_started;

  // The first failure of a writer, which the main thread reports: the path
  // and code are changed only under the lock, before `failure` is set.
  volatile LONG failure;
  // Set by the main thread: the files still queued are passed over.
  volatile LONG stopping;
  wchar_t failed_path[path_capacity];
  DWORD failed_code;
};
// Zero to begin with, as SRWLOCK_INIT and no_failure are.
static WriteQueue queue;

static void note_failure(WriteFailure kind, const wchar_t *path, DWORD code) {
  AcquireSRWLockExclusive(&queue.lock);
  if (queue.failure == no_failure) {
    wcscpy(queue.failed_path, path);
    queue.failed_code = code;
    InterlockedExchange(&queue.failure, kind);
  }
  ReleaseSRWLockExclusive(&queue.lock);
}

static void report_failure() {
  if (queue.failure == no_failure) return;
  // The writers end the files they have begun, so that no temporary of
  // theirs is left open when the process ends.
  write_queue_stop();
  tree_file_fail(static_cast<WriteFailure>(queue.failure), queue.failed_path, queue.failed_code);
}

static void write_slot(int slot) {
  StampEntry *const entry = queue.slot_entries[slot];
  uint64_t const reference_time = entry != nullptr ? tree_stamp_now() : 0;
  TreeFile file = tree_file_create_temporary();
  tree_file_write(&file, queue.slot_contents[slot], queue.slot_sizes[slot]);
  WriteFailure const failure =
      tree_file_place(&file, queue.slot_paths[slot], queue.slot_sizes[slot], queue.slot_checksums[slot]);
  if (failure != no_failure)
    note_failure(failure, queue.slot_paths[slot], file.code);
  else if (entry != nullptr)
    *entry = tree_stamp_query(queue.slot_paths[slot], reference_time);
}

static void push(int *stack, int *count, int slot) { stack[(*count)++] = slot; }

static int take_filled() {
  WaitForSingleObject(queue.filled_semaphore, INFINITE);
  AcquireSRWLockExclusive(&queue.lock);
  int const slot = queue.filled_slots[queue.filled_head];
  queue.filled_head = (queue.filled_head + 1) % (slot_count + writer_count);
  --queue.filled_count;
  ReleaseSRWLockExclusive(&queue.lock);
  return slot;
}

static void put_filled(int slot) {
  AcquireSRWLockExclusive(&queue.lock);
  queue.filled_slots[(queue.filled_head + queue.filled_count) % (slot_count + writer_count)] = slot;
  ++queue.filled_count;
  ReleaseSRWLockExclusive(&queue.lock);
  ReleaseSemaphore(queue.filled_semaphore, 1, nullptr);
}

static DWORD WINAPI writer(void *) {
  for (;;) {
    int const slot = take_filled();
    if (slot < 0) return 0;
    if (queue.failure == no_failure && queue.stopping == 0) write_slot(slot);
    AcquireSRWLockExclusive(&queue.lock);
    push(queue.free_slots, &queue.free_count, slot);
    ReleaseSRWLockExclusive(&queue.lock);
    ReleaseSemaphore(queue.free_semaphore, 1, nullptr);
  }
}

void write_queue_start(size_t files) {
  // A handful of files is written sooner than threads are started.
  if (files < 8) return;
  for (int s = 0; s < slot_count; ++s) queue.free_slots[s] = s;
  queue.free_count = slot_count;
  queue.free_semaphore = CreateSemaphoreW(nullptr, slot_count, slot_count, nullptr);
  queue.filled_semaphore = CreateSemaphoreW(nullptr, 0, slot_count + writer_count, nullptr);
  if (queue.free_semaphore == nullptr || queue.filled_semaphore == nullptr) return;
  queue.writers_started = threads_start(queue.writers, writer_count, writer, nullptr, 64 * 1024);
}

static int take_free() {
  WaitForSingleObject(queue.free_semaphore, INFINITE);
  AcquireSRWLockExclusive(&queue.lock);
  int const slot = queue.free_slots[--queue.free_count];
  ReleaseSRWLockExclusive(&queue.lock);
  return slot;
}

void write_queue_file(const wchar_t *path, size_t size, uint32_t stored_crc, StampEntry *entry) {
  report_failure();
  int const slot = queue.writers_started > 0 ? take_free() : 0;
  wcscpy(queue.slot_paths[slot], path);
  queue.slot_sizes[slot] = size;
  queue.slot_checksums[slot] = stored_crc;
  queue.slot_entries[slot] = entry;
  for (size_t done = 0; done < size;) {
    size_t const n = size - done < copy_buffer_bytes ? size - done : copy_buffer_bytes;
    payload_read(queue.slot_contents[slot] + done, n);
    done += n;
  }
  if (queue.writers_started == 0) {
    write_slot(slot);
    report_failure();
    return;
  }
  put_filled(slot);
}

static void end_writers() {
  for (int w = 0; w < queue.writers_started; ++w) put_filled(-1);
  threads_join(queue.writers, queue.writers_started);
  queue.writers_started = 0;
}

void write_queue_stop() {
  InterlockedExchange(&queue.stopping, 1);
  end_writers();
}

void write_queue_finish() {
  end_writers();
  report_failure();
}
