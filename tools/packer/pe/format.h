// The numbers and field offsets of the PE32+ format that reading and
// writing an image share, and the little-endian reads at an offset. For
// the files of this folder only: what the rest of the packer needs of an
// image is in image.h, resources.h, rebuild.h and program_headers.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rules/little_endian.h"
#include "tools/packer/pe/image.h"

namespace pe {

constexpr std::uint16_t machine_x64 = 0x8664;
constexpr std::uint16_t magic_pe32_plus = 0x20B;
constexpr std::uint16_t file_executable = 0x0002;
constexpr std::uint16_t file_dll = 0x2000;
constexpr std::uint32_t dos_pe_offset = 0x3C;  // where the MZ header keeps the PE header's offset
constexpr std::uint32_t subdirectory_bit = 0x80000000u;
constexpr std::uint32_t scn_initialized_data = 0x00000040u;
constexpr std::uint32_t scn_read = 0x40000000u;
// The image must stay addressable with 32-bit RVAs, and Windows refuses
// images near that size long before; half of it is a plain, safe limit.
constexpr std::uint64_t max_image_size = 0x80000000u;

// Field offsets in the COFF header, which follows "PE\0\0".
namespace coff_field {
constexpr std::uint32_t machine = 0;
constexpr std::uint32_t section_count = 2;
constexpr std::uint32_t symbol_table = 8;
constexpr std::uint32_t symbol_count = 12;
constexpr std::uint32_t optional_size = 16;
constexpr std::uint32_t characteristics = 18;
constexpr std::uint32_t end = 20;  // the optional header starts here
}  // namespace coff_field

// Field offsets in the PE32+ optional header.
namespace optional_field {
constexpr std::uint32_t magic = 0;
constexpr std::uint32_t initialized_data_size = 8;
constexpr std::uint32_t section_alignment = 32;
constexpr std::uint32_t file_alignment = 36;
constexpr std::uint32_t image_size = 56;
constexpr std::uint32_t headers_size = 60;
constexpr std::uint32_t checksum = 64;
constexpr std::uint32_t subsystem = 68;
constexpr std::uint32_t directory_count = 108;
constexpr std::uint32_t directories = 112;  // address and size, 8 bytes each
}  // namespace optional_field

// Field offsets in a section header.
namespace section_field {
constexpr std::uint32_t name = 0;
constexpr std::uint32_t virtual_size = 8;
constexpr std::uint32_t virtual_address = 12;
constexpr std::uint32_t raw_size = 16;
constexpr std::uint32_t raw_pointer = 20;
constexpr std::uint32_t characteristics = 36;
constexpr std::uint32_t end = 40;
}  // namespace section_field

constexpr std::uint32_t directory_entry_size = 8;
constexpr std::uint32_t max_directories = 16;

inline std::uint16_t u16(std::span<const std::uint8_t> data, std::uint64_t at) {
  return load_le16(data.data() + at);
}

inline std::uint32_t u32(std::span<const std::uint8_t> data, std::uint64_t at) {
  return load_le32(data.data() + at);
}

inline std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

inline std::uint64_t section_header_at(const Image &image, std::size_t index) {
  return image.section_table_offset + std::uint64_t{section_field::end} * index;
}

/// Where a section's addresses end, rounded up to the section alignment.
inline std::uint64_t address_end(const Image &image, const Section &section) {
  return section.virtual_address +
         align_up(std::max(section.virtual_size, section.raw_size), image.section_alignment);
}

}  // namespace pe
