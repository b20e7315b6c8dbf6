// The decompressing stream over the payload resource: exact reads of the
// decoded record list, straight from the resource in memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// Prepares the stream over `length` compressed bytes at `start` (the bytes
/// after the magic). Fails with "Error, couldn't allocate memory." (exit 2)
/// when the buffer or the decoder cannot be had. Decodes nothing yet.
void payload_open(const void *start, size_t length);

/// Copies the next `n` decoded bytes to `destination`, n >= 1: from the
/// frames decoded in parallel while payload_frames_start has them
/// (payload/payload_frames.h), else from the stream. Ends the
/// process with "Error, couldn't decode attached data." (exit 2) when the
/// data is damaged or used up before n bytes could be delivered.
void payload_read(void *destination, size_t n);

/// Passes over the next `n` decoded bytes: decoded and dropped by the
/// stream, not even decoded where they lie in frames that
/// payload_frames_start passes over. Fails as payload_read does when the
/// stream ends first.
void payload_skip(uint64_t n);

/// Whether the next `n` bytes can be read: always from the stream, and
/// from the frames decoded in parallel when they lie in frames decoded.
bool payload_holds(uint64_t n);

/// What the `length` bytes at `data` decode to, as their first frame's
/// header says; 0 when it does not say.
uint64_t payload_decoded_bytes(const unsigned char *data, size_t length);

/// Releases the decoder, then the output buffer.
void payload_close();
