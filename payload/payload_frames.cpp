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

static record_list::Found frames_list;
static const unsigned char *frames_data;  // the first data frame
static uint32_t frame_count;
static bool active = false;

// Frame k goes to buffer k % buffers_used. A buffer holds, or waits for,
// frame buffer_frame[b]; buffer_ready tells that it has been decoded. All
// of it guarded by frames_lock.
static int buffers_used;
static unsigned char *buffer_memory;
static unsigned char *buffers[frame_buffer_count];
static uint32_t buffer_frame[frame_buffer_count];
static bool buffer_ready[frame_buffer_count];
static FrameResult buffer_result[frame_buffer_count];
static SRWLOCK frames_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE frames_changed = CONDITION_VARIABLE_INIT;
static bool stopping = false;

static ZSTD_DCtx *decoders[frame_worker_capacity];
static HANDLE workers[frame_worker_capacity];
static int workers_started = 0;
static volatile LONG next_frame = -1;

// The frame being handed out, and how far.
static uint32_t current_frame;
static size_t current_pos;
static size_t current_end;

record_list::Found payload_find_list(const unsigned char *data, size_t length) {
  record_list::Found found = record_list::find(data, length);
  if (found.status != record_list::packed) return found;
  found.status = record_list::damaged;
  if (found.entries_bytes > list_entries_capacity) return found;
  list_entries = static_cast<unsigned char *>(malloc(found.entries_bytes > 0 ? found.entries_bytes : 1));
  if (list_entries == nullptr) return found;
  return record_list::unpack(found, list_entries);
}

static void fail_mismatch() { fail_plain("Error, attached data's record list does not match its records."); }

/// Decodes frame `k` whole into `into` with `decoder`, holding it to the
/// table: the frame must state the listed content size, end at the listed
/// length and decode to exactly its content.
static FrameResult decode_frame(uint32_t k, unsigned char *into, ZSTD_DCtx *decoder) {
  record_list::Frame const frame = record_list::read_frame(frames_list, k);
  const unsigned char *const at = frames_data + frame.offset;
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
    LONG const taken = InterlockedIncrement(&next_frame);
    if (taken < 0 || static_cast<uint32_t>(taken) >= frame_count) return 0;
    uint32_t const k = static_cast<uint32_t>(taken);
    int const b = static_cast<int>(k % static_cast<uint32_t>(buffers_used));
    AcquireSRWLockExclusive(&frames_lock);
    while (buffer_frame[b] != k && !stopping) SleepConditionVariableSRW(&frames_changed, &frames_lock, INFINITE, 0);
    bool const stop = stopping;
    ReleaseSRWLockExclusive(&frames_lock);
    if (stop) return 0;
    FrameResult const result = decode_frame(k, buffers[b], decoder);
    AcquireSRWLockExclusive(&frames_lock);
    buffer_result[b] = result;
    buffer_ready[b] = true;
    ReleaseSRWLockExclusive(&frames_lock);
    WakeAllConditionVariable(&frames_changed);
  }
}

/// True when every frame of the table lies inside the data; the largest
/// content in `largest`.
static bool frames_inside(size_t data_bytes, uint64_t *largest) {
  *largest = 0;
  for (uint32_t k = 0; k < frame_count; ++k) {
    record_list::Frame const frame = record_list::read_frame(frames_list, k);
    if (frame.offset > data_bytes || frame.compressed > data_bytes - frame.offset) return false;
    if (frame.content > *largest) *largest = frame.content;
  }
  return true;
}

static bool allocate_buffers(uint64_t largest, int wanted) {
  buffers_used = frame_count < static_cast<uint32_t>(frame_buffer_count) ? static_cast<int>(frame_count)
                                                                          : frame_buffer_count;
  buffer_memory = static_cast<unsigned char *>(malloc(static_cast<size_t>(largest) * static_cast<size_t>(buffers_used)));
  if (buffer_memory == nullptr) return false;
  for (int b = 0; b < buffers_used; ++b) {
    buffers[b] = buffer_memory + static_cast<size_t>(largest) * static_cast<size_t>(b);
    buffer_frame[b] = static_cast<uint32_t>(b);
    buffer_ready[b] = false;
  }
  for (int w = 0; w < wanted; ++w) {
    decoders[w] = ZSTD_createDCtx();
    if (decoders[w] == nullptr) return false;
  }
  return true;
}

static void release_buffers() {
  for (int w = 0; w < frame_worker_capacity; ++w) {
    ZSTD_freeDCtx(decoders[w]);
    decoders[w] = nullptr;
  }
  free(buffer_memory);
  buffer_memory = nullptr;
}

/// Waits until frame `k` is decoded (decoding it here when no worker
/// runs) and makes it the one handed out; reports its failure.
static void enter_frame(uint32_t k) {
  int const b = static_cast<int>(k % static_cast<uint32_t>(buffers_used));
  if (workers_started == 0) {
    buffer_result[b] = decode_frame(k, buffers[b], decoders[0]);
  } else {
    AcquireSRWLockExclusive(&frames_lock);
    while (buffer_frame[b] != k || !buffer_ready[b])
      SleepConditionVariableSRW(&frames_changed, &frames_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&frames_lock);
  }
  if (buffer_result[b] == frame_mismatch) fail_mismatch();
  if (buffer_result[b] == frame_undecodable) fail_plain("Error, couldn't decode attached data.");
  current_frame = k;
  current_pos = 0;
  current_end = static_cast<size_t>(record_list::read_frame(frames_list, k).content);
}

/// Gives the buffer of the frame handed out to the frame that comes
/// buffers_used frames later.
static void leave_frame() {
  int const b = static_cast<int>(current_frame % static_cast<uint32_t>(buffers_used));
  AcquireSRWLockExclusive(&frames_lock);
  buffer_frame[b] = current_frame + static_cast<uint32_t>(buffers_used);
  buffer_ready[b] = false;
  ReleaseSRWLockExclusive(&frames_lock);
  WakeAllConditionVariable(&frames_changed);
}

void payload_frames_start(const record_list::Found &list) {
  if (list.frame_table == nullptr || list.frames < 2) return;
  const unsigned char *data;
  size_t data_length;
  payload_stream_data(&data, &data_length);
  frames_list = list;
  frame_count = list.frames;
  frames_data = data + list.frame_bytes;
  uint64_t largest = 0;
  if (!frames_inside(data_length - list.frame_bytes, &largest)) fail_mismatch();
  if (largest > payload_frame_capacity) return;
  int const wanted = threads_for(frame_count, frame_worker_capacity);
  if (!allocate_buffers(largest, wanted)) {
    release_buffers();
    return;
  }
  stopping = false;
  next_frame = -1;
  // A worker that cannot be started leaves its frames to the others; with
  // none, the main thread decodes each frame when it needs it.
  void *decoder_of[frame_worker_capacity];
  for (int w = 0; w < wanted; ++w) decoder_of[w] = decoders[w];
  workers_started = threads_start(workers, wanted, frame_worker, decoder_of, 256 * 1024);
  active = true;
  enter_frame(0);
}

bool payload_frames_active() { return active; }

void payload_frames_read(void *destination, size_t n) {
  unsigned char *to = static_cast<unsigned char *>(destination);
  while (n > 0) {
    if (current_pos == current_end) {
      // Past the last frame: the records go on where the list ends.
      if (current_frame + 1 >= frame_count) fail_mismatch();
      leave_frame();
      enter_frame(current_frame + 1);
      continue;
    }
    size_t const available = current_end - current_pos;
    size_t const k = available < n ? available : n;
    memcpy(to, buffers[current_frame % static_cast<uint32_t>(buffers_used)] + current_pos, k);
    current_pos += k;
    to += k;
    n -= k;
  }
}

void payload_frames_finish() {
  if (!active) return;
  AcquireSRWLockExclusive(&frames_lock);
  stopping = true;
  ReleaseSRWLockExclusive(&frames_lock);
  WakeAllConditionVariable(&frames_changed);
  threads_join(workers, workers_started);
  workers_started = 0;
  release_buffers();
  active = false;
}
