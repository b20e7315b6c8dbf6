// Reading a PE32+ x64 executable and writing a copy with a rebuilt
// resource section. Portable C++ with no system calls: packing must work
// on a build machine that has no Windows.
//
// The copy keeps every byte of the image but the resource section and what
// follows it. The resource section is rebuilt at the place of the old one
// when nothing but the base relocations follows it (the linker's usual
// order: .rsrc, then .reloc); the relocation section, which nothing in the
// image refers to by address except its data directory, moves up behind
// it. Any other layout, or a resource section that holds bytes its tree
// does not account for, gets a new resource section at the end of the
// image (before the relocations) and the old section stays where it was.
// Every resource table is written sorted, as the loader's search needs.
#pragma once

#include <cstdint>
#include <optional>
#include <cstddef>
#include <span>
#include <string>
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
/// none, its tables in the order found. Data spans point into the image's
/// file. A tree that reaches one table or data entry twice is refused: it
/// could stand for far more leaves than its section has bytes. So is a
/// table with two entries of one name, or with named and numbered entries
/// not where its counts put them.
ResourceTree read_resources(const Image &image);

/// The order the format requires in every table, which the loader's
/// search by halves relies on: named entries first, by their UTF-16 code
/// units, then numbered ones by ascending id.
bool key_before(const Key &a, const Key &b);

/// The data of type/id/language, searched for as the loader does: by
/// halves, so that a table out of order misses what the loader misses.
std::optional<Leaf> find_resource(const ResourceTree &tree, std::uint16_t type, std::uint16_t id,
                                  std::uint16_t language);

/// Which table of the tree is out of order (and so may hide entries from
/// the loader), in words; empty when every table is in order.
std::string unsearchable_table(const ResourceTree &tree);

/// Puts every table in the required order; two entries of one name are
/// an Error.
void sort_tables(ResourceTree &tree);

/// How many bytes of the resource section the tree does not account for:
/// neither tables, names, data entries, data nor the short zero padding
/// between them. Such bytes (a variable placed in the section, say) may be
/// referred to by address, so a rebuild leaves that section in place.
std::uint64_t unaccounted_resource_bytes(const Image &image);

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

/// A copy of `image` with `resources` as its resource section, every
/// table sorted (sort_tables), the headers adjusted (the Subsystem field
/// set to `subsystem` when given) and the header checksum recomputed. An image with COFF symbols is refused. An existing certificate
/// table (a signature, which the change would break anyway) is dropped;
/// any other data behind the last section is refused.
Output rebuild(const Image &image, const ResourceTree &resources,
               std::optional<std::uint16_t> subsystem = std::nullopt);

/// The optional header's CheckSum of the file made of `pieces`, whose
/// checksum field lies at `checksum_offset`.
std::uint32_t checksum(const std::vector<std::span<const std::uint8_t>> &pieces,
                       std::uint64_t checksum_offset);

/// The file offset of the image's CheckSum field.
std::uint64_t checksum_offset(const Image &image);

/// The CheckSum the image's header holds (0: none).
std::uint32_t stored_checksum(const Image &image);

/// The headers that tell whether Windows x64 can start a file as a
/// program, gathered from the file read front to back in pieces of any
/// size, so that a program is not held whole in memory to be checked.
class ProgramHeaders {
 public:
  void add(std::span<const std::uint8_t> piece);

  /// What the file is, when Windows x64 cannot start it as a program
  /// (e.g. "a DLL, not a program"); empty when it can: an x64 or x86
  /// executable for the Windows GUI or console subsystem.
  std::string problem() const;

  /// The Subsystem field (windows_gui, windows_console, ...); 0 when the
  /// headers were cut short.
  std::uint16_t subsystem() const;

 private:
  static constexpr std::size_t dos_size = 64;
  static constexpr std::size_t nt_size = 4 + 20 + 70;  // through the optional header's Subsystem
  std::uint64_t position_ = 0;
  std::uint8_t dos_[dos_size] = {};
  std::uint8_t nt_[nt_size] = {};
  std::size_t nt_got_ = 0;
};

}  // namespace pe
