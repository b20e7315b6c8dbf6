// Writing the files of a listed payload on the job pool while the main
// thread decodes: under Wine and on Windows the cost of a start that must
// write many files is the file calls, not the decoding. Every file goes
// through the queue: a small one whole in one slot, a larger one in slots
// of write_queue_file_bytes, which any writer writes at their place in
// the file's one temporary.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/capacities.h"
#include "extract/tree_stamp.h"

/// Reserves threads of the job pool for `files` files of `bytes` bytes in
/// all to come, as many as the work and the processors make worth it (at
/// most six). Without them (for a few files, or when the pool has no
/// thread), every file is written on the main thread as it is queued.
void write_queue_start(size_t files, uint64_t bytes);

/// Reads `size` bytes of content from the payload stream and has them
/// written under a temporary name and put in place at `path` once they
/// give `stored_crc` (tree_file_place); then sets `entry`, when not null,
/// to the file's attributes and the clock read before it was written.
/// Waits while every slot is in use. Ends the process with the failure of
/// an earlier file, if one failed.
void write_queue_file(const char16_t *path, uint64_t size, uint32_t stored_crc, StampEntry *entry);

/// Waits until every queued file is written and gives the threads back. Ends the
/// process, with the message that the main thread would have given, when a
/// file failed (tree_file_fail's messages, exit 2).
void write_queue_finish();

/// Lets each writer end the piece it is writing, passes over the pieces
/// still queued, waits for the writers and removes the temporaries of files
/// not yet put in place: before the main thread ends the start for a
/// failure of its own, so that no temporary is left open.
void write_queue_stop();
