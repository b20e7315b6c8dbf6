// The payload container as it is stored in the launcher's executable:
//   "KAY" | zstd frame(s) of file records | 00 00 00 00 | u64 LE: length - 8
// Each record: name (UTF-16LE code units, zero-terminated), u64 LE size,
// u32 LE CRC-32, then the content. A record with an empty name ends the list.
// Shared by the launcher and the tools that write payloads; no Windows calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload_format {

inline constexpr unsigned char magic[3] = {'K', 'A', 'Y'};
inline constexpr std::size_t magic_size = sizeof magic;

// Resource type RT_RCDATA, integer id 27, neutral language.
inline constexpr std::uint16_t resource_type = 10;
inline constexpr std::uint16_t resource_id = 27;
inline constexpr std::uint16_t resource_language = 0;

// A name holds at most this many code units before its zero code unit.
inline constexpr std::size_t max_name_units = 1023;

// The decoder runs with libzstd's defaults: windows above 2^27 are refused.
inline constexpr unsigned max_window_log = 27;

inline constexpr std::size_t trailer_size = 4 + 8;

// A record's fields in front of its content: the name's code units and its
// zero, the 64-bit size and the 32-bit CRC-32.
inline constexpr std::uint64_t record_header_size(std::size_t name_units) {
  return 2 * (std::uint64_t{name_units} + 1) + 8 + 4;
}

// A checksum of 0 means "no usable copy in place" (a missing, unreadable or
// empty file), so content whose CRC-32 is 0 is stored and checked as 1.
inline constexpr std::uint32_t stored_crc(std::uint32_t crc) { return crc == 0 ? 1 : crc; }

}  // namespace payload_format

/// One record name: the longest name of the container format and its zero.
inline constexpr std::size_t record_name_capacity = payload_format::max_name_units + 1;
