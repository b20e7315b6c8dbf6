/*
 * Turns the bytes of an executable into an Image and answers lookups on it. parse checks the MZ,
 * PE and COFF headers, then fills the Image in two steps: the optional header first, since the
 * section table's offset, the alignments and the header size come from it, then the sections. Bad
 * input ends in a thrown Error, so a returned Image has passed every check here. The Image only
 * views the file's bytes.
 */
#include "tools/packer/pe/image.h"

#include <algorithm>
#include <cstring>

#include "tools/packer/pe/format.h"

namespace pe {

namespace {

// Subtracting one flips the lowest set bit and those below it: 0x1000 & 0x0FFF is 0, but 0x1800 &
// 0x17FF leaves 0x1000. Zero would pass that test too, so it is ruled out first.
bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Relies on parse having checked that the whole COFF header lies in the file.
void read_optional_header(Image &image) {
  std::span<const std::uint8_t> const file = image.file;
  std::uint32_t const coff = image.header_offset + 4;
  std::uint16_t const optional_size = u16(file, coff + coff_field::optional_size);
  image.optional_offset = coff + coff_field::end;
  std::uint32_t const optional = image.optional_offset;
  // Once 112 bytes are known to be there, the fixed fields below can be read without further
  // checks. The sum is 64-bit so that a large offset cannot wrap.
  if (optional_size < optional_field::directories || std::uint64_t{optional} + optional_size > file.size())
    throw Error("damaged executable (optional header)");
  if (u16(file, optional + optional_field::magic) != magic_pe32_plus)
    throw Error("not a PE32+ (64-bit) executable");
  image.section_alignment = u32(file, optional + optional_field::section_alignment);
  image.file_alignment = u32(file, optional + optional_field::file_alignment);
  image.size_of_headers = u32(file, optional + optional_field::headers_size);
  image.subsystem = u16(file, optional + optional_field::subsystem);
  // A zero alignment would make align_up and the address check of the sections divide by zero.
  if (!power_of_two(image.file_alignment) || !power_of_two(image.section_alignment) ||
      image.file_alignment < 0x200 || image.section_alignment < image.file_alignment)
    throw Error("damaged executable (alignments)");
  std::uint32_t const directory_count = u32(file, optional + optional_field::directory_count);
  // The count is limited first, which keeps the 32-bit product from wrapping: 0x20000000 entries
  // of 8 bytes would come out as 0. The full 16 entries need 112 + 128 = 240 bytes.
  if (directory_count > max_directories ||
      optional_field::directories + directory_entry_size * directory_count > optional_size)
    throw Error("damaged executable (data directories)");
  for (std::uint32_t i = 0; i < directory_count; ++i) {
    std::uint64_t const at = optional + optional_field::directories + std::uint64_t{directory_entry_size} * i;
    image.directories.push_back({u32(file, at), u32(file, at + 4)});
  }
  // Counted from the stated size, not from the last directory, so extra bytes in the optional
  // header are skipped.
  image.section_table_offset = optional + optional_size;
}

void read_section_table(Image &image, std::uint16_t section_count) {
  std::span<const std::uint8_t> const file = image.file;
  std::uint64_t const table_end = section_header_at(image, section_count);
  // Callers may count on at least one section: the rewrite looks at the last one without asking.
  if (section_count == 0 || table_end > file.size() || table_end > image.size_of_headers ||
      image.size_of_headers > file.size())
    throw Error("damaged executable (section table)");
  image.end_of_sections = image.size_of_headers;
  std::uint64_t next_address = 0;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    std::uint64_t const at = section_header_at(image, i);
    Section section{};
    std::memcpy(section.name, file.data() + at + section_field::name, 8);
    section.virtual_size = u32(file, at + section_field::virtual_size);
    section.virtual_address = u32(file, at + section_field::virtual_address);
    section.raw_size = u32(file, at + section_field::raw_size);
    // Without raw data the pointer means nothing. Zeroing it keeps a stray value from failing the
    // file bounds check or raising end_of_sections.
    section.raw_pointer = section.raw_size == 0 ? 0 : u32(file, at + section_field::raw_pointer);
    section.characteristics = u32(file, at + section_field::characteristics);
    // The loader wants sections in address order without overlaps; the
    // rewrite relies on it too.
    if (section.virtual_address < next_address || section.virtual_address % image.section_alignment)
      throw Error("damaged executable (section addresses)");
    // The headers own the first addresses; a section there (an empty one
    // at 0, say) would have the rewrite put its resources over them.
    if (section.virtual_address < image.size_of_headers)
      throw Error("damaged executable (a section lies inside the headers)");
    // With 0x1000 alignment, a section at 0x1000 with virtual size 0x1234 and raw size 0x1400 ends
    // at 0x3000. The next may start there or later, as gaps are allowed.
    next_address = address_end(image, section);
    // Checked here, so that no address computed from a section can wrap.
    if (next_address > max_image_size)
      throw Error("damaged executable (a section reaches past the 2 GiB image limit)");
    if (std::uint64_t{section.raw_pointer} + section.raw_size > file.size())
      throw Error("damaged executable (a section lies past the end of the file)");
    // Raw data need not lie in the file in address order, so the furthest end is kept, not the
    // last one.
    image.end_of_sections =
        std::max<std::uint64_t>(image.end_of_sections, std::uint64_t{section.raw_pointer} + section.raw_size);
    image.sections.push_back(section);
  }
}

}  // namespace


// An index past the stored directories reads as an empty entry, so callers need no count check.
// The reference may point into `directories` and is then valid only as long as that vector is
// unchanged.
const Directory &Image::directory(unsigned index) const {
  static constexpr Directory none{0, 0};
  return index < directories.size() ? directories[index] : none;
}

std::optional<std::span<const std::uint8_t>> Image::at(std::uint32_t rva, std::uint32_t size) const {
  for (const Section &section : sections) {
    std::uint64_t const start = section.virtual_address;
    // Bytes past the raw size are not in the file, and those past the virtual size are only file
    // padding.
    std::uint64_t const in_file = std::min(section.raw_size, section.virtual_size);
    // For a section at 0x2000 with 0x300 usable bytes, 0x10 bytes at 0x22F0 end exactly at 0x2300
    // and are found; 0x11 are not. The 64-bit sum keeps a huge size from wrapping into range.
    if (rva >= start && std::uint64_t{rva} + size <= start + in_file)
      return file.subspan(section.raw_pointer + (rva - start), size);
  }
  return std::nullopt;
}

Image parse(std::span<const std::uint8_t> file) {
  Image image;
  image.file = file;
  // 0x40 bytes reach just past the four-byte PE offset at 0x3C, which is read next.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z')
    throw Error("not a Windows executable (no MZ header)");
  image.header_offset = u32(file, dos_pe_offset);
  // The offset can be any 32-bit value, so the bounds test has to come before the signature is
  // compared.
  if (std::uint64_t{image.header_offset} + 4 + coff_field::end > file.size() ||
      std::memcmp(file.data() + image.header_offset, "PE\0\0", 4) != 0)
    throw Error("not a Windows executable (no PE header)");
  std::uint32_t const coff = image.header_offset + 4;
  if (u16(file, coff + coff_field::machine) != machine_x64) throw Error("not an x64 executable");
  // Refused only by the rewrite (the symbols lie behind the sections):
  // reading resources needs no such rule.
  image.has_symbol_table =
      u32(file, coff + coff_field::symbol_table) != 0 || u32(file, coff + coff_field::symbol_count) != 0;
  std::uint16_t const characteristics = u16(file, coff + coff_field::characteristics);
  if (!(characteristics & file_executable) || (characteristics & file_dll))
    throw Error("not an executable program (a DLL or an object file)");
  read_optional_header(image);
  read_section_table(image, u16(file, coff + coff_field::section_count));
  return image;
}

std::uint64_t checksum_offset(const Image &image) {
  return std::uint64_t{image.optional_offset} + optional_field::checksum;
}

std::uint32_t stored_checksum(const Image &image) { return u32(image.file, checksum_offset(image)); }

}  // namespace pe
