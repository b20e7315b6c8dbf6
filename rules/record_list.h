// The record list that a payload may carry in front of its data: the name,
// size and stored checksum of every record, in stream order, in a zstd
// skippable frame right after the magic. A decoder passes over skippable
// frames, so a payload with a list decodes exactly like one without; a
// launcher that finds a sound list can check the files in place without
// decoding anything.
//
//   u32 LE 0x184D2A5B | u32 LE n | n bytes:
//     "KRL1" | u32 LE count | count x (u16 LE units, units x u16 LE name,
//                                      u64 LE size, u32 LE stored CRC-32)
//     | u32 LE CRC-32 of everything from "KRL1" up to here
//
// Portable code without system calls, shared by the launcher and the tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace record_list {

inline constexpr uint32_t frame_magic = 0x184D2A5B;  // one of zstd's skippable magics
inline constexpr unsigned char marker[4] = {'K', 'R', 'L', '1'};
inline constexpr size_t frame_header_size = 8;
inline constexpr size_t fixed_size = sizeof marker + 4 + 4;  // marker, count, checksum
inline constexpr size_t entry_fixed_size = 2 + 8 + 4;       // units, size, checksum

/// One listed record. `name` points into the list (unaligned UTF-16LE).
struct Entry {
  const unsigned char *name;
  size_t units;
  uint64_t size;
  uint32_t stored_crc;
};

enum Status {
  absent,    // no skippable frame of ours right after the magic
  damaged,   // ours by its marker, but cut short, inconsistent or with a wrong checksum
  sound,
};

/// What `find` learnt of the bytes after the payload's magic.
struct Found {
  Status status;
  const unsigned char *entries;  // the first entry, when sound
  uint32_t count;
  size_t frame_bytes;  // the whole skippable frame, header included, when not absent
};

/// Looks for a list at the start of `data` (`length` bytes after the
/// magic) and checks its frame, marker, checksum and entry layout (every
/// entry inside the list, name units from 1 to 1023 and none of them zero,
/// nothing left over).
Found find(const unsigned char *data, size_t length);

/// Reads the entry at `at` (within a sound list) into `entry`; gives the
/// position of the next one.
const unsigned char *read_entry(const unsigned char *at, Entry *entry);

/// Code unit `i` of a listed name.
inline char16_t name_unit(const Entry &entry, size_t i) {
  return static_cast<char16_t>(entry.name[2 * i] | entry.name[2 * i + 1] << 8);
}

}  // namespace record_list
