// The stamp of a listed tree as a start left it: the size, times and
// attributes of every listed file, and the payload and target they belong
// to. A later start that finds a file's answer to one attribute query equal
// to its stamped one takes it as current without opening it.
//
// The stamp is the file "<target>.korbix-stamp" beside the target
// directory, outside the names a payload can unpack to, and it goes with
// the folder that holds the target. Little-endian:
//
//   "KTS2" | u32 count | u64 list hash | u64 data length | u64 target hash
//   | count x (u64 size, u64 last-write time, u64 creation time,
//   u32 attributes, u64 reference time) | u32 CRC-32 of all before
//
// Each file's reference time is the clock read just before that file was
// checked or written, and its attributes are those it had then: a change
// after that moment shows at the next start.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/capacities.h"

/// What one attribute query tells of a file (all zero for no file), and
/// the clock read just before the file was checked or written.
struct StampEntry {
  uint64_t size;
  uint64_t write_time;
  uint64_t creation_time;
  uint32_t attributes;
  uint64_t reference_time;
};

/// The most files a stamp holds: as many as a listed start takes.
inline constexpr size_t tree_stamp_capacity = record_count_capacity;

/// A file written less than this long (in the system clock's 100 ns units: 2 s, the coarsest
/// write time of a common file system, FAT's) before its reference time
/// could change again within the same tick unseen: it is "racy" and gets
/// its content checked.
inline constexpr uint64_t tree_stamp_racy_window = 20000000;

/// Names the stamp of `target_directory` and the payload it must belong
/// to: `list` (`list_bytes`, the record list's whole frame), `count` files,
/// `data_length` bytes of data. Gives false when the target has no place
/// for a stamp beside it (a drive's root, a path too long).
bool tree_stamp_identify(const char16_t *target_directory, const unsigned char *list, size_t list_bytes,
                         uint32_t count, uint64_t data_length);

/// Reads the stamp into tree_stamp_entries(). True only when it is whole,
/// its checksum holds and it belongs to this payload and target.
bool tree_stamp_load();

/// FNV-1a, 64 bits, of `length` bytes: how a stamp names its payload's
/// list (and its target); no defence against a forger, who could as well
/// write the files.
uint64_t tree_stamp_hash(const unsigned char *bytes, size_t length);

/// Reads the stamp of another tree, `target_directory` (a version of the
/// same app beside this one), into `into` (`count` entries): true only
/// when it is whole, its checksum holds and it belongs to that target and
/// the payload of `count` files, list hash `list_hash` and `data_length`
/// bytes of data. Leaves this tree's stamp as it was.
bool tree_stamp_load_other(const char16_t *target_directory, uint32_t count, uint64_t list_hash,
                           uint64_t data_length, StampEntry *into);

/// The entries: those loaded, or those the caller fills for tree_stamp_write.
StampEntry *tree_stamp_entries();

/// Whether a loaded entry is racy, so that its match proves nothing.
bool tree_stamp_is_racy(const StampEntry &entry);

/// The clock now, in 100 ns units since 1601: a reference time, read before the
/// file it belongs to is checked or written.
uint64_t tree_stamp_now();

/// The entry of the file at `path` as one attribute query answers now, with
/// `reference_time`. Safe to call from several threads.
StampEntry tree_stamp_query(const char16_t *path, uint64_t reference_time);

/// Writes the entries as the new stamp: a temporary created exclusively
/// under a name no other process can predict (tree_file.h), renamed over
/// the old stamp once verified. A stamp that cannot be written is left out
/// silently (the next start checks the content, as without one).
void tree_stamp_write();

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline bool tree_stamp_load_other(const wchar_t *target_directory, uint32_t count, uint64_t list_hash,
                                  uint64_t data_length, StampEntry *into) {
  return tree_stamp_load_other(reinterpret_cast<const char16_t *>(target_directory), count, list_hash, data_length,
                               into);
}
inline StampEntry tree_stamp_query(const wchar_t *path, uint64_t reference_time) {
  return tree_stamp_query(reinterpret_cast<const char16_t *>(path), reference_time);
}
#endif
