// Writing the files of a listed payload on a few threads while the main
// thread decodes: under Wine and on Windows the cost of a start that must
// write many small files is the file calls, not the decoding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "extract/tree_stamp.h"

/// Files up to this size go through the queue; larger ones the main thread
/// writes itself, straight from the stream.
inline constexpr size_t write_queue_file_bytes = 512 * 1024;

/// Starts the writer threads for `files` files to come. Without them (for a
/// handful of files, or when none could be started), every file is written
/// on the main thread as it is queued.
void write_queue_start(size_t files);

/// Reads `size` bytes (at most write_queue_file_bytes) of content from the
/// payload stream and has them written under a temporary name and put in
/// place at `path` once they give `stored_crc` (tree_file_place); then
/// sets `entry`, when not null, to the file's attributes and the clock read
/// before it was written. Waits while every buffer is in use. Ends the
/// process with the failure of an earlier file, if one failed.
void write_queue_file(const wchar_t *path, size_t size, uint32_t stored_crc, StampEntry *entry);

/// Waits until every queued file is written and stops the threads. Ends the
/// process, with the message that the main thread would have given, when a
/// file failed (tree_file_fail's messages, exit 2).
void write_queue_finish();

/// Lets each writer end the file it is writing, passes over the files still
/// queued and stops the threads: before the main thread ends the start for
/// a failure of its own, so that no writer leaves a temporary open.
void write_queue_stop();
