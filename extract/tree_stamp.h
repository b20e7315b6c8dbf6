// The stamp of a listed tree as a start left it: the size, times and
// attributes of every listed file, and the payload and target they belong
// to. A later start that finds a file's answer to one attribute query equal
// to its stamped one takes it as current without opening it.
//
// The stamp is the file "<target>.korbix-stamp" beside the target
// directory, outside the names a payload can unpack to, and it goes with
// the folder that holds the target. Little-endian:
//
//   "KTS1" | u32 count | u64 list hash | u64 data length | u64 target hash
//   | u64 reference time | count x (u64 size, u64 last-write time,
//   u64 creation time, u32 attributes) | u32 CRC-32 of all before
//
// The reference time is the clock when the files' attributes were read.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// What one attribute query tells of a file; all zero for no file.
struct StampEntry {
  uint64_t size;
  uint64_t write_time;
  uint64_t creation_time;
  uint32_t attributes;
};

/// The most files a stamp holds: as many as a listed start takes.
inline constexpr size_t tree_stamp_capacity = 65536;

/// A file written less than this long (in FILETIME units: 2 s, the coarsest
/// write time of a common file system, FAT's) before its attributes were
/// recorded could change again within the same tick unseen: it is "racy"
/// and gets its content checked.
inline constexpr uint64_t tree_stamp_racy_window = 20000000;

/// Names the stamp of `target_directory` and the payload it must belong
/// to: `list` (`list_bytes`, the record list's whole frame), `count` files,
/// `data_length` bytes of data. Gives false when the target has no place
/// for a stamp beside it (a drive's root, a path too long).
bool tree_stamp_identify(const wchar_t *target_directory, const unsigned char *list, size_t list_bytes,
                         uint32_t count, uint64_t data_length);

/// Reads the stamp into tree_stamp_entries(). True only when it is whole,
/// its checksum holds and it belongs to this payload and target.
bool tree_stamp_load();

/// The entries: those loaded, or those the caller fills for tree_stamp_write.
StampEntry *tree_stamp_entries();

/// The reference time of the loaded stamp.
uint64_t tree_stamp_reference_time();

/// Whether a loaded entry is racy, so that its match proves nothing.
bool tree_stamp_is_racy(const StampEntry &entry);

/// The clock now, in FILETIME units: the reference time of a new stamp,
/// taken before the attributes are read.
uint64_t tree_stamp_now();

/// Writes the entries as the new stamp: a new file beside it, then a
/// replacing rename. A stamp that cannot be written is left out silently
/// (the next start checks the content, as without one).
void tree_stamp_write(uint64_t reference_time);
