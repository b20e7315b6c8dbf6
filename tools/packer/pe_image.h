// Reading a PE32+ x64 executable and writing a copy with a rebuilt
// resource section. Portable C++ with no system calls: packing must work
// on a build machine that has no Windows.
//
// The copy keeps every byte of the image but the resource section and what
// follows it. The resource section is rebuilt at the place of the old one
// when nothing but the base relocations follows it (the linker's usual
// order: .rsrc, then .reloc); the relocation section, which nothing in the
// image refers to by address except its data directory, moves up behind
// it. Any other layout gets a new resource section at the end of the image
// (before the relocations) and the old resources stay behind as dead bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

using Bytes = std::vector<std::uint8_t>;

/// The file is not a PE32+ x64 executable this tool can rewrite, or it is
/// damaged; the text says what is wrong.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  /// The bytes at `rva`, all of them inside one section's raw data;
  /// nothing when they are not all in the file.
  std::optional<std::span<const std::uint8_t>> at(std::uint32_t rva, std::uint32_t size) const;
  const Directory &directory(unsigned index) const;
};

/// Checks that `file` is a PE32+ x64 executable (not a DLL) with a sane
/// header and section table, and describes it. Every section lies behind
/// the headers and ends below the 2 GiB image limit.
Image parse(std::span<const std::uint8_t> file);

/// A resource directory entry's name: an integer id or a string.
struct Key {
  bool named = false;
  std::uint16_t id = 0;
  std::u16string name;
  bool operator==(const Key &) const = default;
};

/// Version fields of one resource directory table, kept as found.
struct TableInfo {
  std::uint32_t characteristics = 0;
  std::uint32_t time_stamp = 0;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

struct Leaf {
  std::span<const std::uint8_t> data;
  std::uint32_t code_page = 0;
};

template <typename Child>
struct Table {
  TableInfo info;
  std::vector<std::pair<Key, Child>> entries;  // in the order found
};

using LanguageTable = Table<Leaf>;
using NameTable = Table<LanguageTable>;
using ResourceTree = Table<NameTable>;

/// The resource tree (type, name, language), empty when the image has
/// none. Data spans point into the image's file. A tree that reaches one
/// table or data entry twice is refused: it could stand for far more
/// leaves than its section has bytes.
ResourceTree read_resources(const Image &image);

/// The data of type/id/language, if present.
std::optional<Leaf> find_resource(const ResourceTree &tree, std::uint16_t type, std::uint16_t id,
                                  std::uint16_t language);

/// Makes `data` the only resource type/id (in `language`): every other
/// language of that id goes, so that no lookup can find an older copy.
void set_resource(ResourceTree &tree, std::uint16_t type, std::uint16_t id,
                  std::uint16_t language, std::span<const std::uint8_t> data);

/// The same for a resource whose name may be a string: `name` then holds
/// only `data`, in `language`.
void set_resource(ResourceTree &tree, std::uint16_t type, const Key &name, std::uint16_t language,
                  std::span<const std::uint8_t> data);

/// Removes every resource of `type`, in every name and language.
void remove_type(ResourceTree &tree, std::uint16_t type);

/// The output as pieces to write one after another: owned bytes, or spans
/// into the input file and the resource data.
struct Output {
  std::vector<Bytes> owned;  // storage of some pieces
  std::vector<std::span<const std::uint8_t>> pieces;
  std::uint64_t size = 0;
  std::uint32_t checksum = 0;
  bool dropped_certificate = false;
};

/// A copy of `image` with `resources` as its resource section, the headers
/// adjusted and the header checksum recomputed. An existing certificate
/// table (a signature, which the change would break anyway) is dropped;
/// any other data behind the last section is refused.
Output rebuild(const Image &image, const ResourceTree &resources);

/// The optional header's CheckSum of the file made of `pieces`, whose
/// checksum field lies at `checksum_offset`.
std::uint32_t checksum(const std::vector<std::span<const std::uint8_t>> &pieces,
                       std::uint64_t checksum_offset);

/// The file offset of the image's CheckSum field.
std::uint64_t checksum_offset(const Image &image);

/// The CheckSum the image's header holds (0: none).
std::uint32_t stored_checksum(const Image &image);

}  // namespace pe
