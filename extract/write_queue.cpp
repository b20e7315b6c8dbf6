#include "extract/write_queue.h"

#include <atomic>

#include "base/capacities.h"
#include "base/job_pool.h"
#include "base/text16.h"
#include "extract/tree_file.h"
#include "extract/tree_stamp.h"
#include "os/threads.h"
#include "payload/payload_stream.h"

// Every file being written but one holds a slot until it is put in place
// (its record is given back before its last slot), and the main thread
// fills one file at a time: one record more than slots is always enough.
static constexpr int record_count = write_slot_count + 1;

// Work below which a writer thread costs more than it saves: one writer
// for each this many files, or each this many bytes.
static constexpr size_t files_per_writer = 32;
static constexpr uint64_t bytes_per_writer = 8u << 20;

/// One file on its way: what the main thread set before its first piece
/// was queued, the temporary that the first writer to reach it creates
/// (under `lock`, which also guards the first failure), the bytes and the
/// CRC-32 terms of the pieces written, and the pieces not yet written: the
/// writer of the last one puts the file in place.
struct QueuedFile {
  char16_t path[path_capacity];
  uint64_t size;
  uint32_t stored_crc;
  StampEntry *entry;
  uint64_t reference_time;
  OsLock lock;
  bool created;
  TreeFile file;
  std::atomic<uint64_t> written;
  std::atomic<uint32_t> crc;
  std::atomic<int> pieces;
  bool busy;  // changed only under the queue's lock
};

/// The queue between the main thread, which fills slots, and the writers:
/// each filled slot is one job of the pool. A slot holds one piece of a
/// file: the file's record, its place in the file, its bytes; only the
/// thread that took the slot touches it. Free slots (a stack) are changed
/// only under the lock, and a writer that frees one wakes the main thread
/// waiting for it: a lock and condition of the process's own, so that
/// handing a slot back asks the system for nothing, where a semaphore
/// would cost a call to it (under Wine, to its server) for every piece.
/// `pooled` and the threads reserved are set only by the main thread
/// before the first job is added or after the last has run.
struct WriteQueue {
  unsigned char slot_contents[write_slot_count][write_queue_file_bytes];
  int slot_files[write_slot_count];
  uint64_t slot_offsets[write_slot_count];
  size_t slot_sizes[write_slot_count];
  QueuedFile files[record_count];

  OsLock lock;
  OsCondition slot_freed;
  int free_slots[write_slot_count];
  int free_count;
  bool pooled;
  int threads_reserved;

  // The first failure of a file, which the main thread reports: the path
  // and code are changed only under the lock, before `failure` is set.
  std::atomic<int> failure;
  // Set by the main thread: the pieces still queued are passed over.
  std::atomic<bool> stopping;
  char16_t failed_path[path_capacity];
  uint32_t failed_code;
};
// Zero to begin with, as a free lock and no_failure are.
static WriteQueue queue;

static void note_failure(WriteFailure kind, const char16_t *path, uint32_t code) {
  os_lock(&queue.lock);
  if (queue.failure == no_failure) {
    text16_copy(queue.failed_path, path);
    queue.failed_code = code;
    queue.failure = kind;
  }
  os_unlock(&queue.lock);
}

static void report_failure() {
  if (queue.failure == no_failure) return;
  // The writers end the pieces they have begun and the temporaries are
  // removed, so that none is left open when the process ends.
  write_queue_stop();
  tree_file_fail(static_cast<WriteFailure>(queue.failure.load()), queue.failed_path, queue.failed_code);
}

static bool passing_over() { return queue.failure != no_failure || queue.stopping; }

/// The file's temporary, created by whichever writer reaches it first.
static void create_once(QueuedFile *file) {
  os_lock(&file->lock);
  if (!file->created) {
    file->file = tree_file_create_temporary();
    file->created = true;
  }
  os_unlock(&file->lock);
}

static void note_file_failure(QueuedFile *file, WriteFailure kind, uint32_t code) {
  os_lock(&file->lock);
  if (file->file.failure == no_failure) {
    file->file.failure = kind;
    file->file.code = code;
  }
  os_unlock(&file->lock);
}

static void give_back(QueuedFile *file) {
  os_lock(&queue.lock);
  file->busy = false;
  os_unlock(&queue.lock);
}

/// Puts the file in place once its last piece is written (no other thread
/// touches it then); passed over, its temporary is removed.
static void finish_file(QueuedFile *file) {
  file->file.written = file->written;
  file->file.crc = file->crc;
  if (passing_over()) {
    tree_file_discard(&file->file);
  } else {
    StampEntry placed = {};
    WriteFailure const failure = tree_file_place(&file->file, file->path, file->size, file->stored_crc,
                                                 file->entry != nullptr ? &placed : nullptr);
    if (failure != no_failure) {
      note_failure(failure, file->path, file->file.code);
    } else if (file->entry != nullptr) {
      placed.reference_time = file->reference_time;
      *file->entry = placed;
    }
  }
  give_back(file);
}

/// Writes the piece in `slot` at its place in its file's temporary.
static void write_piece(int slot) {
  QueuedFile *const file = &queue.files[queue.slot_files[slot]];
  if (!passing_over()) create_once(file);
  size_t const size = queue.slot_sizes[slot];
  if (!passing_over() && os_file_is_open(file->file.handle) && size > 0) {
    uint32_t crc = 0;
    uint32_t code = 0;
    uint64_t const offset = queue.slot_offsets[slot];
    const unsigned char *const bytes = queue.slot_contents[slot];
    WriteFailure const failure = size == file->size
                                     ? tree_file_write_whole(file->file.handle, bytes, size, &crc, &code)
                                     : tree_file_write_at(file->file.handle, offset, bytes, size, &crc, &code);
    if (failure != no_failure) {
      note_file_failure(file, failure, code);
    } else {
      file->crc ^= tree_file_crc_term(crc, file->size - offset - size);
      file->written += size;
    }
  }
  if (--file->pieces == 0) finish_file(file);
}

static void push(int *stack, int *count, int slot) { stack[(*count)++] = slot; }

/// The job of a filled slot: writes its piece and frees the slot.
static void write_job(void *parameter) {
  int const slot = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  write_piece(slot);
  os_lock(&queue.lock);
  push(queue.free_slots, &queue.free_count, slot);
  os_unlock(&queue.lock);
  os_wake_one(&queue.slot_freed);
}

void write_queue_start(size_t files, uint64_t bytes) {
  size_t const work = files / files_per_writer + static_cast<size_t>(bytes / bytes_per_writer);
  if (work == 0) return;
  for (int s = 0; s < write_slot_count; ++s) queue.free_slots[s] = s;
  queue.free_count = write_slot_count;
  queue.threads_reserved = job_threads_for(work, writer_capacity);
  queue.pooled = job_pool_reserve(queue.threads_reserved) > 0;
}

static int take_free() {
  os_lock(&queue.lock);
  while (queue.free_count == 0) os_wait(&queue.slot_freed, &queue.lock);
  int const slot = queue.free_slots[--queue.free_count];
  os_unlock(&queue.lock);
  return slot;
}

/// A record that no file being written holds (there always is one).
static int take_record() {
  os_lock(&queue.lock);
  int index = 0;
  while (queue.files[index].busy) ++index;
  queue.files[index].busy = true;
  os_unlock(&queue.lock);
  return index;
}

static int start_file(const char16_t *path, uint64_t size, uint32_t stored_crc, StampEntry *entry) {
  int const index = take_record();
  QueuedFile *const file = &queue.files[index];
  text16_copy(file->path, path);
  file->size = size;
  file->stored_crc = stored_crc;
  file->entry = entry;
  file->reference_time = entry != nullptr ? tree_stamp_now() : 0;
  file->created = false;
  file->file = TreeFile{os_no_file, no_failure, 0, 0, 0};
  file->written = 0;
  file->crc = 0;
  // An empty file is one piece of no bytes.
  uint64_t const pieces = size == 0 ? 1 : (size + write_queue_file_bytes - 1) / write_queue_file_bytes;
  file->pieces = static_cast<int>(pieces);
  return index;
}

void write_queue_file(const char16_t *path, uint64_t size, uint32_t stored_crc, StampEntry *entry) {
  report_failure();
  int const index = start_file(path, size, stored_crc, entry);
  uint64_t done = 0;
  do {
    uint64_t const left = size - done;
    size_t const n = left < write_queue_file_bytes ? static_cast<size_t>(left) : write_queue_file_bytes;
    int const slot = queue.pooled ? take_free() : 0;
    queue.slot_files[slot] = index;
    queue.slot_offsets[slot] = done;
    queue.slot_sizes[slot] = n;
    if (n > 0) payload_read(queue.slot_contents[slot], n);
    done += n;
    if (queue.pooled)
      job_pool_add(write_job, reinterpret_cast<void *>(static_cast<intptr_t>(slot)));
    else
      write_piece(slot);
  } while (done < size);
  if (!queue.pooled) report_failure();
}

static void end_writers() {
  if (queue.pooled) job_pool_wait();
  job_pool_release(queue.threads_reserved);
  queue.threads_reserved = 0;
  queue.pooled = false;
}

void write_queue_stop() {
  queue.stopping = true;
  end_writers();
  // A file whose pieces were not all queued: no thread touches it now.
  for (QueuedFile &file : queue.files)
    if (file.busy) {
      tree_file_discard(&file.file);
      file.busy = false;
    }
}

void write_queue_finish() {
  end_writers();
  report_failure();
}
