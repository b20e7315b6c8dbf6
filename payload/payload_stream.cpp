#include "payload/payload_stream.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "payload/payload_frames.h"

/// The one stream of the process. Between decoder calls `output.size` is the
/// number of decoded bytes in the buffer and `output.pos` the number already
/// handed out.
struct PayloadStream {
  ZSTD_DStream *decoder;
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;
};


static PayloadStream stream;

static void fail_decode() { fail_plain("Error, couldn't decode attached data."); }

void payload_open(const void *start, size_t length) {
  void *const buffer = malloc(payload_buffer_size);
  if (buffer == nullptr) fail_plain("Error, couldn't allocate memory.");
  stream.output.dst = buffer;
  stream.decoder = ZSTD_createDStream();
  if (stream.decoder == nullptr) fail_plain("Error, couldn't allocate memory.");
  stream.input = {start, length, 0};
  stream.output.size = 0;
  stream.output.pos = 0;
}

/// One decoder call into the whole buffer; gives whether it filled it.
static bool decode_into_buffer() {
  stream.output.size = payload_buffer_size;
  stream.output.pos = 0;
  size_t const result = ZSTD_decompressStream(stream.decoder, &stream.output, &stream.input);
  bool const filled = stream.output.pos == payload_buffer_size;
  if (ZSTD_isError(result)) fail_decode();
  stream.output.size = stream.output.pos;
  stream.output.pos = 0;
  return filled;
}

/// Hands out the next `n` decoded bytes of the stream, copied to `to`
/// unless it is null.
static void take_from_stream(unsigned char *to, uint64_t n) {
  // A full buffer may leave output inside the decoder even when all input
  // has been consumed, so it earns one more call.
  bool filled = false;
  while (n > 0) {
    size_t const available = stream.output.size - stream.output.pos;
    if (available > 0) {
      size_t const k = available < n ? available : static_cast<size_t>(n);
      if (to != nullptr) {
        memcpy(to, static_cast<unsigned char *>(stream.output.dst) + stream.output.pos, k);
        to += k;
      }
      stream.output.pos += k;
      n -= k;
      continue;
    }
    if (stream.input.pos >= stream.input.size && !filled) fail_decode();
    filled = decode_into_buffer();
  }
}

void payload_read(void *destination, size_t n) {
  if (payload_frames_active())
    payload_frames_read(destination, n);
  else
    take_from_stream(static_cast<unsigned char *>(destination), n);
}

void payload_skip(uint64_t n) {
  if (payload_frames_active())
    payload_frames_skip(n);
  else
    take_from_stream(nullptr, n);
}

bool payload_holds(uint64_t n) { return !payload_frames_active() || payload_frames_hold(n); }

void payload_close() {
  ZSTD_freeDStream(stream.decoder);
  free(stream.output.dst);
}

uint64_t payload_decoded_bytes(const unsigned char *data, size_t length) {
  unsigned long long const size = ZSTD_getFrameContentSize(data, length);
  return size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size;
}
