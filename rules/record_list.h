// The record list that a payload may carry in front of its data: the name,
// size and stored checksum of every record, in stream order, and where each
// of the data's independent zstd frames lies, in a zstd skippable frame
// right after the magic. A decoder passes over skippable frames, so a
// payload with a list decodes exactly like one without; a launcher that
// finds a sound list can check the files in place without decoding
// anything, and decode the frames on several threads when it must.
//
//   u32 LE 0x184D2A5B | u32 LE n | n bytes:
//     "KRL2" | u32 LE count | u32 LE frames | u32 LE stored | u32 LE entries
//     | frames x (u64 LE offset, u64 LE compressed length, u64 LE content
//                 length, u32 LE first record, u64 LE offset in that record)
//     | stored bytes: the entries, or (stored != entries) one zstd frame
//                     that decodes to them
//     | u32 LE CRC-32 of everything from "KRL2" up to here
//   entries: count x (u16 LE units, units x u16 LE name, u64 LE size,
//                     u32 LE stored CRC-32)
//
// A frame's offset counts from the first byte after the list's skippable
// frame; the frames follow one another without a gap, and their contents
// make up the decoded record stream (every record, then the end record). A
// frame begins at `offset in that record` bytes into the record stream's
// encoding of `first record` (header included); `first record` = count
// names the end record.
//
// Lists written before the frame table ("KRL1") hold, after the marker,
// the count, the entries as they are and the CRC-32; they are still read,
// as lists without a frame table.
//
// Portable code without system calls, shared by the launcher and the tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace record_list {

inline constexpr uint32_t frame_magic = 0x184D2A5B;  // one of zstd's skippable magics
inline constexpr unsigned char marker[4] = {'K', 'R', 'L', '2'};
inline constexpr unsigned char marker_v1[4] = {'K', 'R', 'L', '1'};
inline constexpr size_t frame_header_size = 8;
inline constexpr size_t fixed_size = sizeof marker + 4 * 4 + 4;  // marker, counts, checksum
inline constexpr size_t fixed_size_v1 = sizeof marker + 4 + 4;   // marker, count, checksum
inline constexpr size_t entry_fixed_size = 2 + 8 + 4;            // units, size, checksum
inline constexpr size_t frame_entry_size = 8 + 8 + 8 + 4 + 8;

/// One listed record. `name` points into the list (unaligned UTF-16LE).
struct Entry {
  const unsigned char *name;
  size_t units;
  uint64_t size;
  uint32_t stored_crc;
};

/// One data frame of the table.
struct Frame {
  uint64_t offset;      // from the first byte after the list's skippable frame
  uint64_t compressed;  // the whole frame, header to checksum
  uint64_t content;     // what it decodes to
  uint32_t record;      // the record it begins in (count: the end record)
  uint64_t record_offset;
};

enum Status {
  absent,   // no skippable frame of ours right after the magic
  damaged,  // ours by its marker, but cut short, inconsistent or with a wrong checksum
  sound,
  packed,   // frame and checksum sound, entries compressed: `unpack` decides
};

/// What `find` learnt of the bytes after the payload's magic.
struct Found {
  Status status;
  const unsigned char *entries;  // the first entry, when sound
  uint32_t count;
  size_t list_bytes;             // the list's whole skippable frame, header included, in front of the data
                                 // frames, when not absent
  uint32_t frames;               // entries of the frame table; 0 for a list without one
  const unsigned char *frame_table;
  const unsigned char *stored;   // the entries as stored (compressed when packed)
  size_t stored_bytes;
  size_t entries_bytes;          // the entries decoded
};

/// Looks for a list at the start of `data` (`length` bytes after the
/// magic) and checks its frame, marker and checksum, and, unless it is
/// packed, the entry layout (every entry inside the list, name units from 1
/// to 1023 and none of them zero, nothing left over) and the frame table
/// against the entries (frames back to back from offset 0, none empty,
/// each beginning where the entries put its first record and offset, the
/// contents adding up to the record stream).
Found find(const unsigned char *data, size_t length);

/// For a packed list: decodes its entries into `into` (found.entries_bytes
/// bytes, which must stay in place while the list is used) and checks them
/// as `find` checks stored ones; gives the list sound (its entries in
/// `into`) or damaged.
Found unpack(const Found &found, unsigned char *into);

/// Reads the entry at `at` (within a sound list) into `entry`; gives the
/// position of the next one.
const unsigned char *read_entry(const unsigned char *at, Entry *entry);

/// Frame `i` of a sound list's table.
Frame read_frame(const Found &found, uint32_t i);

/// Code unit `i` of a listed name.
inline char16_t name_unit(const Entry &entry, size_t i) {
  return static_cast<char16_t>(entry.name[2 * i] | entry.name[2 * i + 1] << 8);
}

}  // namespace record_list
