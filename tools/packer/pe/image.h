// Reading the headers of a PE32+ x64 executable: the sections, the data
// directories and the fields the packer changes. Portable C++ with no
// system calls, as every file of this folder: packing must work on a
// build machine that has no Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/packer/errors.h"

namespace pe {

using Bytes = std::vector<std::uint8_t>;

struct Section {
  char name[8];
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_pointer;
  std::uint32_t characteristics;
};

struct Directory {
  std::uint32_t address;  // an RVA; a file offset for the certificate table
  std::uint32_t size;
};

/// The Subsystem values of the programs Windows starts.
inline constexpr std::uint16_t windows_gui = 2;
inline constexpr std::uint16_t windows_console = 3;

inline constexpr unsigned resource_directory = 2;
inline constexpr unsigned certificate_directory = 4;
inline constexpr unsigned relocation_directory = 5;

/// A parsed executable. `file` must outlive it and everything read from it.
struct Image {
  std::span<const std::uint8_t> file;
  std::uint32_t header_offset = 0;    // "PE\0\0"
  std::uint32_t optional_offset = 0;  // the optional header
  std::uint32_t section_table_offset = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::vector<Section> sections;
  std::vector<Directory> directories;
  std::uint64_t end_of_sections = 0;  // file offset behind the last raw data
  bool has_symbol_table = false;      // COFF symbols, which lie behind the sections
  std::uint16_t subsystem = 0;        // the optional header's: windows_gui, windows_console, ...

  /// The bytes at `rva`, all of them inside one section's raw data;
  /// nothing when they are not all in the file.
  std::optional<std::span<const std::uint8_t>> at(std::uint32_t rva, std::uint32_t size) const;
  const Directory &directory(unsigned index) const;
};

/// Checks that `file` is a PE32+ x64 executable (not a DLL) with a sane
/// header and section table, and describes it. COFF symbols are noted,
/// not refused: only the rewrite cannot keep them. Every section lies behind
/// the headers and ends below the 2 GiB image limit.
Image parse(std::span<const std::uint8_t> file);

/// The file offset of the image's CheckSum field.
std::uint64_t checksum_offset(const Image &image);

/// The CheckSum the image's header holds (0: none).
std::uint32_t stored_checksum(const Image &image);

}  // namespace pe
