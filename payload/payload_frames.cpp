// The frame header's window size is in zstd's advanced part.
#define ZSTD_STATIC_LINKING_ONLY
#include "payload/payload_frames.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <zstd.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/threads.h"
#include "rules/payload_format.h"
#include "payload/payload_stream.h"

// What became of a frame: decoded, or the failure the main thread reports.
enum FrameResult { frame_decoded, frame_undecodable, frame_mismatch };

static unsigned char *list_entries;  // a packed list's entries, decoded

/// The parallel decoding of one payload's frames. Frame k goes to buffer
/// k % buffers_used; a buffer holds, or waits for, frame buffer_frame[b].
struct FrameDecoding {
  // Set only before the threads start (and released after they end).
  record_list::Found list;
  const unsigned char *data;  // the first data frame
  uint32_t frame_count;
  int buffers_used;
  unsigned char *buffer_memory;
  unsigned char *buffers[frame_buffer_count];
  ZSTD_DCtx *decoders[frame_worker_capacity];  // one per worker, its own
  HANDLE workers[frame_worker_capacity];
  int workers_started;
  bool active;

  // Changed only under the lock, announced through `changed`; the main
  // thread alone writes a result when no worker runs.
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  uint32_t buffer_frame[frame_buffer_count];
  bool buffer_ready[frame_buffer_count];  // decoded, its result set
  FrameResult buffer_result[frame_buffer_count];
  bool stopping;

  // Taken by one interlocked increment at a time: the last frame taken.
  volatile LONG next_frame;

  // The main thread's only: the frame being handed out, and how far.
  uint32_t current_frame;
  size_t current_pos;
  size_t current_end;
};
// Zero to begin with, as SRWLOCK_INIT and CONDITION_VARIABLE_INIT are.
static FrameDecoding decoding;

record_list::Found payload_find_list(const unsigned char *data, size_t length) {
  record_list::Found found = record_list::find(data, length);
  if (found.status != record_list::packed) return found;
  found.status = record_list::damaged;
  if (found.entries_bytes > list_entries_capacity) return found;
  list_entries = static_cast<unsigned char *>(malloc(found.entries_bytes > 0 ? found.entries_bytes : 1));
  if (list_entries == nullptr) return found;
  return record_list::unpack(found, list_entries);
}

void payload_fail_list_mismatch() { fail_plain("Error, attached data's record list does not match its records."); }

/// Decodes frame `k` whole into `into` with `decoder`, holding it to the
/// table: the frame must state the listed content size, end at the listed
/// length and decode to exactly its content.
static FrameResult decode_frame(uint32_t k, unsigned char *into, ZSTD_DCtx *decoder) {
  record_list::Frame const frame = record_list::read_frame(decoding.list, k);
  const unsigned char *const at = decoding.data + frame.offset;
  size_t const length = static_cast<size_t>(frame.compressed);
  if (ZSTD_getFrameContentSize(at, length) != frame.content) return frame_mismatch;
  ZSTD_frameHeader header;
  // The stream decodes with zstd's default window limit: the same frames fail here.
  if (ZSTD_getFrameHeader(&header, at, length) != 0 ||
      header.windowSize > (1ull << payload_format::max_window_log))
    return frame_undecodable;
  size_t const compressed = ZSTD_findFrameCompressedSize(at, length);
  if (ZSTD_isError(compressed)) return frame_undecodable;
  if (compressed != length) return frame_mismatch;
  size_t const got = ZSTD_decompressDCtx(decoder, into, static_cast<size_t>(frame.content), at, length);
  if (ZSTD_isError(got)) return frame_undecodable;
  return got == frame.content ? frame_decoded : frame_mismatch;
}

static DWORD WINAPI frame_worker(void *parameter) {
  ZSTD_DCtx *const decoder = static_cast<ZSTD_DCtx *>(parameter);
  for (;;) {
    LONG const taken = InterlockedIncrement(&decoding.next_frame);
    if (taken < 0 || static_cast<uint32_t>(taken) >= decoding.frame_count) return 0;
    uint32_t const k = static_cast<uint32_t>(taken);
    int const b = static_cast<int>(k % static_cast<uint32_t>(decoding.buffers_used));
    AcquireSRWLockExclusive(&decoding.lock);
    while (decoding.buffer_frame[b] != k && !decoding.stopping) SleepConditionVariableSRW(&decoding.changed, &decoding.lock, INFINITE, 0);
    bool const stop = decoding.stopping;
    ReleaseSRWLockExclusive(&decoding.lock);
    if (stop) return 0;
    FrameResult const result = decode_frame(k, decoding.buffers[b], decoder);
    AcquireSRWLockExclusive(&decoding.lock);
    decoding.buffer_result[b] = result;
    decoding.buffer_ready[b] = true;
    ReleaseSRWLockExclusive(&decoding.lock);
    WakeAllConditionVariable(&decoding.changed);
  }
}

/// True when every frame of the table lies inside the data; the largest
/// content in `largest`.
static bool frames_inside(size_t data_bytes, uint64_t *largest) {
  *largest = 0;
  for (uint32_t k = 0; k < decoding.frame_count; ++k) {
    record_list::Frame const frame = record_list::read_frame(decoding.list, k);
    if (frame.offset > data_bytes || frame.compressed > data_bytes - frame.offset) return false;
    if (frame.content > *largest) *largest = frame.content;
  }
  return true;
}

static bool allocate_buffers(uint64_t largest, int wanted) {
  decoding.buffers_used = decoding.frame_count < static_cast<uint32_t>(frame_buffer_count) ? static_cast<int>(decoding.frame_count)
                                                                          : frame_buffer_count;
  decoding.buffer_memory = static_cast<unsigned char *>(malloc(static_cast<size_t>(largest) * static_cast<size_t>(decoding.buffers_used)));
  if (decoding.buffer_memory == nullptr) return false;
  for (int b = 0; b < decoding.buffers_used; ++b) {
    decoding.buffers[b] = decoding.buffer_memory + static_cast<size_t>(largest) * static_cast<size_t>(b);
    decoding.buffer_frame[b] = static_cast<uint32_t>(b);
    decoding.buffer_ready[b] = false;
  }
  for (int w = 0; w < wanted; ++w) {
    decoding.decoders[w] = ZSTD_createDCtx();
    if (decoding.decoders[w] == nullptr) return false;
  }
  return true;
}

static void release_buffers() {
  for (int w = 0; w < frame_worker_capacity; ++w) {
    ZSTD_freeDCtx(decoding.decoders[w]);
    decoding.decoders[w] = nullptr;
  }
  free(decoding.buffer_memory);
  decoding.buffer_memory = nullptr;
}

/// Waits until frame `k` is decoded (decoding it here when no worker
/// runs) and makes it the one handed out; reports its failure.
static void enter_frame(uint32_t k) {
  int const b = static_cast<int>(k % static_cast<uint32_t>(decoding.buffers_used));
  if (decoding.workers_started == 0) {
    decoding.buffer_result[b] = decode_frame(k, decoding.buffers[b], decoding.decoders[0]);
  } else {
    AcquireSRWLockExclusive(&decoding.lock);
    while (decoding.buffer_frame[b] != k || !decoding.buffer_ready[b])
      SleepConditionVariableSRW(&decoding.changed, &decoding.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&decoding.lock);
  }
  if (decoding.buffer_result[b] == frame_mismatch) payload_fail_list_mismatch();
  if (decoding.buffer_result[b] == frame_undecodable) fail_plain("Error, couldn't decode attached data.");
  decoding.current_frame = k;
  decoding.current_pos = 0;
  decoding.current_end = static_cast<size_t>(record_list::read_frame(decoding.list, k).content);
}

/// Gives the buffer of the frame handed out to the frame that comes
/// decoding.buffers_used frames later.
static void leave_frame() {
  int const b = static_cast<int>(decoding.current_frame % static_cast<uint32_t>(decoding.buffers_used));
  AcquireSRWLockExclusive(&decoding.lock);
  decoding.buffer_frame[b] = decoding.current_frame + static_cast<uint32_t>(decoding.buffers_used);
  decoding.buffer_ready[b] = false;
  ReleaseSRWLockExclusive(&decoding.lock);
  WakeAllConditionVariable(&decoding.changed);
}

void payload_frames_start(const record_list::Found &list) {
  if (list.frame_table == nullptr || list.frames < 2) return;
  const unsigned char *data;
  size_t data_length;
  payload_stream_data(&data, &data_length);
  decoding.list = list;
  decoding.frame_count = list.frames;
  decoding.data = data + list.list_bytes;
  uint64_t largest = 0;
  if (!frames_inside(data_length - list.list_bytes, &largest)) payload_fail_list_mismatch();
  if (largest > payload_frame_capacity) return;
  int const wanted = threads_for(decoding.frame_count, frame_worker_capacity);
  if (!allocate_buffers(largest, wanted)) {
    release_buffers();
    return;
  }
  decoding.stopping = false;
  decoding.next_frame = -1;
  // A worker that cannot be started leaves its frames to the others; with
  // none, the main thread decodes each frame when it needs it.
  void *decoder_of[frame_worker_capacity];
  for (int w = 0; w < wanted; ++w) decoder_of[w] = decoding.decoders[w];
  decoding.workers_started = threads_start(decoding.workers, wanted, frame_worker, decoder_of, 256 * 1024);
  decoding.active = true;
  enter_frame(0);
}

bool payload_frames_active() { return decoding.active; }

void payload_frames_read(void *destination, size_t n) {
  unsigned char *to = static_cast<unsigned char *>(destination);
  while (n > 0) {
    if (decoding.current_pos == decoding.current_end) {
      // Past the last frame: the records go on where the list ends.
      if (decoding.current_frame + 1 >= decoding.frame_count) payload_fail_list_mismatch();
      leave_frame();
      enter_frame(decoding.current_frame + 1);
      continue;
    }
    size_t const available = decoding.current_end - decoding.current_pos;
    size_t const k = available < n ? available : n;
    memcpy(to, decoding.buffers[decoding.current_frame % static_cast<uint32_t>(decoding.buffers_used)] + decoding.current_pos, k);
    decoding.current_pos += k;
    to += k;
    n -= k;
  }
}

void payload_frames_finish() {
  if (!decoding.active) return;
  AcquireSRWLockExclusive(&decoding.lock);
  decoding.stopping = true;
  ReleaseSRWLockExclusive(&decoding.lock);
  WakeAllConditionVariable(&decoding.changed);
  threads_join(decoding.workers, decoding.workers_started);
  decoding.workers_started = 0;
  release_buffers();
  decoding.active = false;
}
