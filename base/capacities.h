// The capacities of the launcher's fixed buffers, in UTF-16 code units
// unless they say bytes. A capacity counts the terminating zero, so a buffer
// of n holds at most n - 1 characters of text. The launcher, the packer, the
// benchmarks and the tests take the limits from here.
#pragma once

#include <stddef.h>

/// The target directory, the file path of a record and the working copies
/// that directory creation makes of it.
inline constexpr size_t path_capacity = 4096;
/// The longest path text: 4095 code units.
inline constexpr size_t max_path_units = path_capacity - 1;

/// The main program's full path: at most 1023 code units.
inline constexpr size_t main_program_path_capacity = 1024;

/// The launcher's own path as the system gives it, one more than a path so
/// that a cut result is told from one that fits.
inline constexpr size_t launcher_path_capacity = path_capacity + 1;

/// The child's command line, the longest that CreateProcessW takes; also an
/// environment value and a full path, which are bounded alike.
inline constexpr size_t command_line_capacity = 32768;

/// The bytes of content copied from the stream to a file at a time.
inline constexpr size_t copy_buffer_bytes = 32768;

/// Directories remembered as existing; later ones are made, not remembered.
inline constexpr int directory_cache_entries = 1024;

/// A token's name inside braces, and the text of one number ({TIME}).
inline constexpr size_t token_capacity = 1024;

/// A company, product or version text that the packer stored in the exe.
inline constexpr size_t config_name_capacity = 256;

/// Records of a listed payload that a start holds, compares by name and
/// stamps; a longer list is passed over and the data alone decides.
inline constexpr size_t record_count_capacity = 65536;

/// Bytes of the decoding stream's one output buffer: one full zstd block.
inline constexpr size_t payload_buffer_size = 131072;

/// Bytes of a record list's entries stored compressed, decoded once at the
/// start; a larger list is passed over and the data alone decides.
inline constexpr size_t list_entries_capacity = 16u << 20;

/// Bytes of one data frame decoded whole by a worker; a payload with larger
/// frames is decoded on one thread, one frame after another. The packer
/// writes frames of at most 32 MiB.
inline constexpr size_t payload_frame_capacity = 32u << 20;

/// Workers that decode frames, and the buffers that hold decoded frames:
/// while one frame is handed out, the next three are decoded, and the
/// four buffers hold no more than the single 128 MiB window that one
/// frame over the whole data would need.
inline constexpr int frame_worker_capacity = 4;
inline constexpr int frame_buffer_count = 4;

/// Workers that check the files in place, each with a read buffer of
/// check_buffer_bytes.
inline constexpr int max_check_workers = 4;
inline constexpr size_t check_buffer_bytes = 256 * 1024;

/// The bytes of one write slot: a file up to this size is written whole by
/// one writer; a larger one is cut into pieces of this size. The main
/// thread fills write_slot_count of them for at most writer_capacity
/// writers.
inline constexpr size_t write_queue_file_bytes = 512 * 1024;
inline constexpr int write_slot_count = 8;
inline constexpr int writer_capacity = 6;
