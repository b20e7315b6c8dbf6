// The frame header's window size is in zstd's advanced part.
#define ZSTD_STATIC_LINKING_ONLY
#include "payload/payload_frames.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/job_pool.h"
#include "os/threads.h"
#include "rules/payload_format.h"
#include "payload/payload_list.h"

// What became of a frame: decoded, or the failure the main thread reports.
enum FrameResult { frame_decoded, frame_undecodable, frame_mismatch };

/// The parallel decoding of the frames that one start needs: those that
/// hold a byte of a record not current (a frame of current files only is
/// neither read nor decoded). The needed frames are taken in stream order,
/// turn by turn: turn t goes to buffer t % buffers_used, decoded there by
/// a job of the pool, which the main thread adds when the buffer's
/// previous turn is over.
struct FrameDecoding {
  // Set only before the first job is added (and released after the last).
  record_list::Found list;
  const bool *current;        // per record: whether its file needs no bytes of the data
  const unsigned char *data;  // the first data frame
  uint32_t frame_count;
  uint32_t needed_count;
  int buffers_used;
  int threads_reserved;
  unsigned char *buffer_memory;
  unsigned char *buffers[frame_buffer_count];
  ZSTD_DCtx *decoders[frame_buffer_count];  // one per buffer: one job at a time decodes into it
  bool active;

  // Set by the main thread before it adds the buffer's job; read by the job.
  uint32_t buffer_frame[frame_buffer_count];
  uint64_t buffer_start[frame_buffer_count];  // where its frame begins in the record stream
  // Changed only under the lock, announced through `changed`.
  OsLock lock;
  OsCondition changed;
  bool buffer_ready[frame_buffer_count];  // decoded, its result set
  FrameResult buffer_result[frame_buffer_count];
  bool stopping;

  // The main thread's only: the walk over the table that gives the next
  // turn's frame, the turns entered so far, the frame of the last one,
  // where it lies in the record stream, and the read position.
  uint32_t walk_frame;
  uint64_t walk_start;
  uint32_t turns_entered;
  uint32_t current_frame;
  uint64_t current_start;
  uint64_t current_end;
  uint64_t position;
};
// All zero to begin with, as a lock and a condition are ready.
static FrameDecoding decoding;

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

/// Whether frame `k` holds a byte of a record that is not current: the
/// table gives the record it begins in, and the next frame's where it ends.
static bool frame_needed(uint32_t k) {
  uint32_t const first = record_list::read_frame(decoding.list, k).record;
  uint32_t end = decoding.list.count;
  if (k + 1 < decoding.frame_count) {
    record_list::Frame const next = record_list::read_frame(decoding.list, k + 1);
    end = next.record_offset > 0 ? next.record + 1 : next.record;
    if (end > decoding.list.count) end = decoding.list.count;
  }
  for (uint32_t r = first; r < end; ++r)
    if (!decoding.current[r]) return true;
  return false;
}

/// The next needed frame in stream order, taken by the turn at hand: its
/// index into `frame`, where it begins in the record stream into `start`.
static void take_needed_frame(uint32_t *frame, uint64_t *start) {
  while (!frame_needed(decoding.walk_frame)) {
    decoding.walk_start += record_list::read_frame(decoding.list, decoding.walk_frame).content;
    ++decoding.walk_frame;
  }
  *frame = decoding.walk_frame;
  *start = decoding.walk_start;
  decoding.walk_start += record_list::read_frame(decoding.list, decoding.walk_frame).content;
  ++decoding.walk_frame;
}

/// The job of buffer `parameter`: decodes its frame, unless the decoding
/// is stopping, and says it is ready.
static void decode_job(void *parameter) {
  int const b = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  os_lock(&decoding.lock);
  bool const stop = decoding.stopping;
  os_unlock(&decoding.lock);
  FrameResult const result =
      stop ? frame_decoded : decode_frame(decoding.buffer_frame[b], decoding.buffers[b], decoding.decoders[b]);
  os_lock(&decoding.lock);
  decoding.buffer_result[b] = result;
  decoding.buffer_ready[b] = true;
  os_unlock(&decoding.lock);
  os_wake_all(&decoding.changed);
}

/// Hands turn `turn`'s frame, the next needed one, to a job that decodes
/// it into the turn's buffer (no job uses that buffer now).
static void queue_turn(uint32_t turn) {
  int const b = static_cast<int>(turn % static_cast<uint32_t>(decoding.buffers_used));
  take_needed_frame(&decoding.buffer_frame[b], &decoding.buffer_start[b]);
  os_lock(&decoding.lock);
  decoding.buffer_ready[b] = false;
  os_unlock(&decoding.lock);
  job_pool_add(decode_job, reinterpret_cast<void *>(static_cast<intptr_t>(b)));
}

/// True when every frame of the table lies inside the data. Counts the
/// frames needed and gives the largest content among them in `largest`.
static bool frames_inside(size_t data_bytes, uint64_t *largest) {
  *largest = 0;
  decoding.needed_count = 0;
  for (uint32_t k = 0; k < decoding.frame_count; ++k) {
    record_list::Frame const frame = record_list::read_frame(decoding.list, k);
    if (frame.offset > data_bytes || frame.compressed > data_bytes - frame.offset) return false;
    if (!frame_needed(k)) continue;
    ++decoding.needed_count;
    if (frame.content > *largest) *largest = frame.content;
  }
  return true;
}

static bool allocate_buffers(uint64_t largest) {
  decoding.buffers_used = decoding.needed_count < static_cast<uint32_t>(frame_buffer_count)
                              ? static_cast<int>(decoding.needed_count)
                              : frame_buffer_count;
  decoding.buffer_memory = static_cast<unsigned char *>(malloc(static_cast<size_t>(largest) * static_cast<size_t>(decoding.buffers_used)));
  if (decoding.buffer_memory == nullptr) return false;
  for (int b = 0; b < decoding.buffers_used; ++b) {
    decoding.buffers[b] = decoding.buffer_memory + static_cast<size_t>(largest) * static_cast<size_t>(b);
    decoding.decoders[b] = ZSTD_createDCtx();
    if (decoding.decoders[b] == nullptr) return false;
  }
  return true;
}

static void release_buffers() {
  for (int b = 0; b < frame_buffer_count; ++b) {
    ZSTD_freeDCtx(decoding.decoders[b]);
    decoding.decoders[b] = nullptr;
  }
  free(decoding.buffer_memory);
  decoding.buffer_memory = nullptr;
}

/// Waits until the frame of `turn` is decoded and makes it the one handed
/// out; reports its failure.
static void enter_frame(uint32_t turn) {
  int const b = static_cast<int>(turn % static_cast<uint32_t>(decoding.buffers_used));
  os_lock(&decoding.lock);
  while (!decoding.buffer_ready[b]) os_wait(&decoding.changed, &decoding.lock);
  os_unlock(&decoding.lock);
  if (decoding.buffer_result[b] == frame_mismatch) payload_fail_list_mismatch();
  if (decoding.buffer_result[b] == frame_undecodable) fail_plain("Error, couldn't decode attached data.");
  decoding.turns_entered = turn + 1;
  decoding.current_frame = decoding.buffer_frame[b];
  decoding.current_start = decoding.buffer_start[b];
  decoding.current_end =
      decoding.current_start + record_list::read_frame(decoding.list, decoding.current_frame).content;
}

/// Gives the buffer of the frame handed out to the turn that comes
/// decoding.buffers_used turns later, if one does.
static void leave_frame() {
  uint32_t const turn = decoding.turns_entered - 1 + static_cast<uint32_t>(decoding.buffers_used);
  if (turn < decoding.needed_count) queue_turn(turn);
}

/// Enters the needed frames in turn until the one handed out ends past
/// the read position, or none is left; gives whether one does.
static bool follow_position() {
  while (decoding.turns_entered == 0 || decoding.position >= decoding.current_end) {
    if (decoding.turns_entered == decoding.needed_count) return false;
    if (decoding.turns_entered > 0) leave_frame();
    enter_frame(decoding.turns_entered);
  }
  return true;
}

void payload_frames_start(const record_list::Found &list, const unsigned char *data, size_t data_length,
                          const bool *current) {
  if (list.frame_table == nullptr || list.frames < 2) return;
  decoding.list = list;
  decoding.current = current;
  decoding.frame_count = list.frames;
  decoding.data = data + list.list_bytes;
  uint64_t largest = 0;
  if (!frames_inside(data_length - list.list_bytes, &largest)) payload_fail_list_mismatch();
  if (largest > payload_frame_capacity || decoding.needed_count == 0) return;
  if (!allocate_buffers(largest)) {
    release_buffers();
    return;
  }
  decoding.stopping = false;
  decoding.walk_frame = 0;
  decoding.walk_start = 0;
  decoding.turns_entered = 0;
  decoding.position = 0;
  // With no thread in the pool, each job runs as it is added.
  decoding.threads_reserved = job_threads_for(decoding.needed_count, frame_worker_capacity);
  job_pool_reserve(decoding.threads_reserved);
  for (int b = 0; b < decoding.buffers_used; ++b) queue_turn(static_cast<uint32_t>(b));
  decoding.active = true;
  follow_position();
}

bool payload_frames_active() { return decoding.active; }

void payload_frames_read(void *destination, size_t n) {
  unsigned char *to = static_cast<unsigned char *>(destination);
  while (n > 0) {
    // Past the last frame, or inside one passed over: the records go on
    // where the list says they do not.
    if (!follow_position() || decoding.position < decoding.current_start) payload_fail_list_mismatch();
    uint64_t const available = decoding.current_end - decoding.position;
    size_t const k = available < n ? static_cast<size_t>(available) : n;
    int const b = static_cast<int>((decoding.turns_entered - 1) % static_cast<uint32_t>(decoding.buffers_used));
    memcpy(to, decoding.buffers[b] + (decoding.position - decoding.current_start), k);
    decoding.position += k;
    to += k;
    n -= k;
  }
}

void payload_frames_skip(uint64_t n) { decoding.position += n; }

bool payload_frames_hold(uint64_t n) {
  if (!follow_position() || decoding.position < decoding.current_start) return false;
  uint64_t end = decoding.current_end;
  for (uint32_t k = decoding.current_frame + 1; decoding.position + n > end; ++k) {
    if (k >= decoding.frame_count || !frame_needed(k)) return false;
    end += record_list::read_frame(decoding.list, k).content;
  }
  return true;
}

void payload_frames_finish() {
  if (!decoding.active) return;
  os_lock(&decoding.lock);
  decoding.stopping = true;
  os_unlock(&decoding.lock);
  job_pool_wait();
  job_pool_release(decoding.threads_reserved);
  release_buffers();
  decoding.active = false;
}
