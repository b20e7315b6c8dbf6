// The data frames of a listed payload decoded on several threads: the
// record list's frame table says where each independent frame lies, so up
// to four workers decode the frames ahead, each whole into a buffer of its
// own, while the main thread hands their content out in stream order
// through payload_read. Only the frames that hold bytes of a file still to
// be written are decoded: an update or a repair decodes what it writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rules/record_list.h"

/// From here on payload_read hands out the content of the data frames of
/// `list` (sound, found at the start of the open stream's `data_length`
/// bytes at `data`) that hold a byte of a
/// record whose `current` entry (one per listed record) is false, in
/// order, decoded on up to four threads; a frame of current records only
/// is neither read nor decoded, and payload_skip passes over its bytes.
/// Without a frame table, with one frame, with a needed frame larger than
/// payload_frame_capacity or when memory or threads cannot be had, the
/// stream goes on decoding every frame one after another on this thread
/// as before. A frame that does not lie, end or decode to the length where
/// the table says, or a read that reaches past the frames decoded, ends
/// the start with "Error, attached data's record list does not match its
/// records."; a frame that cannot be decoded with "Error, couldn't decode
/// attached data." (both exit 2), when the reads reach it.
void payload_frames_start(const record_list::Found &list, const unsigned char *data, size_t data_length,
                          const bool *current);

/// True between payload_frames_start (when it took over) and
/// payload_frames_finish.
bool payload_frames_active();

/// Copies the next `n` decoded bytes to `destination`, n >= 1, waiting for
/// their frame; for payload_read.
void payload_frames_read(void *destination, size_t n);

/// Moves the read position `n` bytes on without looking at them; for
/// payload_skip.
void payload_frames_skip(uint64_t n);

/// Whether the next `n` bytes lie in frames that are decoded; for
/// payload_holds.
bool payload_frames_hold(uint64_t n);

/// Stops the workers and releases the buffers and decoders; payload_read
/// is the stream's again.
void payload_frames_finish();
