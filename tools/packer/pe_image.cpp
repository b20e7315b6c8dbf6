#include "tools/packer/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "rules/little_endian.h"

namespace pe {

namespace {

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

std::uint16_t u16(std::span<const std::uint8_t> data, std::uint64_t at) {
  return static_cast<std::uint16_t>(load_le(data.data() + at, 2));
}

std::uint32_t u32(std::span<const std::uint8_t> data, std::uint64_t at) {
  return static_cast<std::uint32_t>(load_le(data.data() + at, 4));
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint64_t section_header_at(const Image &image, std::size_t index) {
  return image.section_table_offset + std::uint64_t{section_field::end} * index;
}

/// Where a section's addresses end, rounded up to the section alignment.
std::uint64_t address_end(const Image &image, const Section &section) {
  return section.virtual_address +
         align_up(std::max(section.virtual_size, section.raw_size), image.section_alignment);
}

void read_optional_header(Image &image) {
  std::span<const std::uint8_t> const file = image.file;
  std::uint32_t const coff = image.header_offset + 4;
  std::uint16_t const optional_size = u16(file, coff + coff_field::optional_size);
  image.optional_offset = coff + coff_field::end;
  std::uint32_t const optional = image.optional_offset;
  if (optional_size < optional_field::directories || std::uint64_t{optional} + optional_size > file.size())
    throw Error("damaged executable (optional header)");
  if (u16(file, optional + optional_field::magic) != magic_pe32_plus)
    throw Error("not a PE32+ (64-bit) executable");
  image.section_alignment = u32(file, optional + optional_field::section_alignment);
  image.file_alignment = u32(file, optional + optional_field::file_alignment);
  image.size_of_headers = u32(file, optional + optional_field::headers_size);
  image.subsystem = u16(file, optional + optional_field::subsystem);
  if (!power_of_two(image.file_alignment) || !power_of_two(image.section_alignment) ||
      image.file_alignment < 0x200 || image.section_alignment < image.file_alignment)
    throw Error("damaged executable (alignments)");
  std::uint32_t const directory_count = u32(file, optional + optional_field::directory_count);
  if (directory_count > max_directories ||
      optional_field::directories + directory_entry_size * directory_count > optional_size)
    throw Error("damaged executable (data directories)");
  for (std::uint32_t i = 0; i < directory_count; ++i) {
    std::uint64_t const at = optional + optional_field::directories + std::uint64_t{directory_entry_size} * i;
    image.directories.push_back({u32(file, at), u32(file, at + 4)});
  }
  image.section_table_offset = optional + optional_size;
}

void read_section_table(Image &image, std::uint16_t section_count) {
  std::span<const std::uint8_t> const file = image.file;
  std::uint64_t const table_end = section_header_at(image, section_count);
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
    next_address = address_end(image, section);
    // Checked here, so that no address computed from a section can wrap.
    if (next_address > max_image_size)
      throw Error("damaged executable (a section reaches past the 2 GiB image limit)");
    if (std::uint64_t{section.raw_pointer} + section.raw_size > file.size())
      throw Error("damaged executable (a section lies past the end of the file)");
    image.end_of_sections =
        std::max<std::uint64_t>(image.end_of_sections, std::uint64_t{section.raw_pointer} + section.raw_size);
    image.sections.push_back(section);
  }
}

}  // namespace

const Directory &Image::directory(unsigned index) const {
  static constexpr Directory none{0, 0};
  return index < directories.size() ? directories[index] : none;
}

std::optional<std::span<const std::uint8_t>> Image::at(std::uint32_t rva, std::uint32_t size) const {
  for (const Section &section : sections) {
    std::uint64_t const start = section.virtual_address;
    std::uint64_t const in_file = std::min(section.raw_size, section.virtual_size);
    if (rva >= start && std::uint64_t{rva} + size <= start + in_file)
      return file.subspan(section.raw_pointer + (rva - start), size);
  }
  return std::nullopt;
}

Image parse(std::span<const std::uint8_t> file) {
  Image image;
  image.file = file;
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z')
    throw Error("not a Windows executable (no MZ header)");
  image.header_offset = u32(file, dos_pe_offset);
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

// ---- resources -------------------------------------------------------------

namespace {

struct TreeReader {
  const Image &image;
  std::span<const std::uint8_t> section;  // from the resource directory on
  std::uint64_t directory_address = 0;
  // Every table and data entry read so far. A tree reaching one twice
  // is refused: shared tables multiply (N entries on each of the three
  // levels stand for N^3 leaves), loops would not end.
  std::unordered_set<std::uint32_t> reached{};
  // Names are copied: entries sharing one long name would multiply it.
  std::uint64_t name_units = 0;
  // The bytes the tree accounts for: (address, size).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces{};

  std::span<const std::uint8_t> bytes(std::uint32_t offset, std::uint64_t size) const {
    if (offset > section.size() || size > section.size() - offset)
      throw Error("damaged resource directory");
    return section.subspan(offset, size);
  }

  void reach(std::uint32_t offset) {
    if (!reached.insert(offset).second)
      throw Error("damaged resource directory (a table or data entry is reached twice)");
  }

  Key key(std::uint32_t field) {
    Key key;
    if (!(field & subdirectory_bit)) {
      if (field > 0xFFFF) throw Error("damaged resource directory (id)");
      key.id = static_cast<std::uint16_t>(field);
      return key;
    }
    std::uint32_t const offset = field & ~subdirectory_bit;
    std::uint16_t const length = u16(bytes(offset, 2), 0);
    auto const units = bytes(offset + 2, 2u * length);
    pieces.emplace_back(directory_address + offset, 2u + 2u * length);
    name_units += length;
    if (2 * name_units > section.size())
      throw Error("damaged resource directory (entries share their names)");
    key.named = true;
    for (std::uint16_t i = 0; i < length; ++i) key.name.push_back(static_cast<char16_t>(u16(units, 2u * i)));
    return key;
  }

  /// Reads the table at `offset`, calling `child(key, offset field)` for
  /// every entry.
  template <typename F>
  TableInfo table(std::uint32_t offset, F child) {
    reach(offset);
    auto const header = bytes(offset, 16);
    std::uint32_t const named = u16(header, 12);
    std::uint32_t const count = named + u16(header, 14);
    if (8ull * count > section.size() - offset - 16)
      throw Error("damaged resource directory (a table claims more entries than its section holds)");
    auto const list = bytes(offset + 16, 8ull * count);
    pieces.emplace_back(directory_address + offset, 16 + 8ull * count);
    std::vector<Key> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
      Key k = key(u32(list, 8 * i));
      // The loader takes the first entries for the named ones by their
      // count and searches each kind apart.
      if (k.named != (i < named))
        throw Error("damaged resource directory (a table's named and numbered entries are mixed)");
      // The loader's search finds one of two equal names, never both.
      if (std::ranges::find(keys, k) != keys.end())
        throw Error("damaged resource directory (two entries of one table have the same name)");
      keys.push_back(k);
      child(std::move(k), u32(list, 8 * i + 4));
    }
    return {u32(header, 0), u32(header, 4), u16(header, 8), u16(header, 10)};
  }

  std::uint32_t subtable(std::uint32_t field) const {
    if (!(field & subdirectory_bit)) throw Error("irregular resource directory (a leaf above the language level)");
    return field & ~subdirectory_bit;
  }

  Leaf leaf(std::uint32_t field) {
    if (field & subdirectory_bit) throw Error("irregular resource directory (deeper than type, name, language)");
    reach(field);
    auto const entry = bytes(field, 16);
    auto const data = image.at(u32(entry, 0), u32(entry, 4));
    if (!data) throw Error("damaged resource directory (data outside the file)");
    pieces.emplace_back(directory_address + field, 16);
    pieces.emplace_back(u32(entry, 0), u32(entry, 4));
    return {*data, u32(entry, 8)};
  }
};

}  // namespace

namespace {

/// The section holding the resource directory, as mapped: from its
/// address to the end of its virtual size (or its raw data, if larger).
const Section *resource_section(const Image &image) {
  Directory const where = image.directory(resource_directory);
  if (where.address == 0 || where.size == 0) return nullptr;
  for (const Section &s : image.sections)
    if (where.address >= s.virtual_address && where.address < s.virtual_address + std::min(s.virtual_size, s.raw_size))
      return &s;
  return nullptr;
}

struct ReadTree {
  ResourceTree tree;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // (address, size) of what it is made of
};

ReadTree read_tree(const Image &image) {
  ReadTree out;
  Directory const where = image.directory(resource_directory);
  if (where.address == 0 || where.size == 0) return out;
  // The tree may use the whole rest of its section, whatever the directory's size says.
  const Section *const s = resource_section(image);
  std::optional<std::span<const std::uint8_t>> section;
  if (s) section = image.at(where.address, s->virtual_address + std::min(s->virtual_size, s->raw_size) - where.address);
  if (!section) throw Error("damaged resource directory (outside the file)");
  TreeReader reader{image, *section, where.address};
  ResourceTree &tree = out.tree;
  tree.info = reader.table(0, [&](Key type, std::uint32_t type_field) {
    NameTable names;
    names.info = reader.table(reader.subtable(type_field), [&](Key name, std::uint32_t name_field) {
      LanguageTable languages;
      languages.info = reader.table(reader.subtable(name_field), [&](Key language, std::uint32_t leaf_field) {
        languages.entries.emplace_back(std::move(language), reader.leaf(leaf_field));
      });
      names.entries.emplace_back(std::move(name), std::move(languages));
    });
    tree.entries.emplace_back(std::move(type), std::move(names));
  });
  out.pieces = std::move(reader.pieces);
  return out;
}

// Gaps shorter than this, all zeros, are the alignment linkers put
// between the pieces of a resource section (4 or 8 bytes in practice).
constexpr std::uint64_t max_padding = 16;

}  // namespace

ResourceTree read_resources(const Image &image) { return read_tree(image).tree; }

std::uint64_t unaccounted_resource_bytes(const Image &image) {
  const Section *const s = resource_section(image);
  if (!s) return 0;
  ReadTree const read = read_tree(image);
  std::uint64_t const start = s->virtual_address;
  std::uint64_t const end = start + (s->virtual_size ? s->virtual_size : s->raw_size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = read.pieces;
  std::ranges::sort(pieces);
  // Bytes of the mapped section: its raw data, then zeros.
  auto byte_at = [&](std::uint64_t address) -> std::uint8_t {
    std::uint64_t const offset = address - start;
    return offset < s->raw_size ? image.file[s->raw_pointer + offset] : 0;
  };
  std::uint64_t unaccounted = 0;
  auto gap = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    // Only a short gap is looked at: the section may be 2 GiB of zeros.
    bool padding = to - from < max_padding;
    for (std::uint64_t a = from; a < to && padding; ++a) padding = byte_at(a) == 0;
    if (!padding) unaccounted += to - from;
  };
  std::uint64_t covered = start;
  for (const auto &[address, size] : pieces) {
    if (address >= end) break;
    if (address + size <= covered) continue;
    gap(covered, address);
    covered = std::max(covered, std::min(end, address + size));
  }
  gap(covered, end);
  return unaccounted;
}

namespace {

template <typename Child>
Child *find(Table<Child> &table, std::uint16_t id) {
  for (auto &[key, child] : table.entries)
    if (!key.named && key.id == id) return &child;
  return nullptr;
}

// Named entries come first, then ids in ascending order: the loader
// searches the tables by halves.
template <typename Child>
Child &find_or_add(Table<Child> &table, std::uint16_t id) {
  if (Child *found = find(table, id)) return *found;
  auto at = std::find_if(table.entries.begin(), table.entries.end(),
                         [&](const auto &entry) { return !entry.first.named && entry.first.id > id; });
  Key key;
  key.id = id;
  return table.entries.emplace(at, key, Child{})->second;
}

}  // namespace

bool key_before(const Key &a, const Key &b) {
  if (a.named != b.named) return a.named;
  return a.named ? a.name < b.name : a.id < b.id;
}

namespace {

/// The loader's search: by halves, among the numbered entries, which
/// follow the named ones. In a table out of order it misses entries that
/// are there, as the loader does.
template <typename Child>
const Child *search(const Table<Child> &table, std::uint16_t id) {
  std::size_t low = 0;
  while (low < table.entries.size() && table.entries[low].first.named) ++low;
  std::size_t high = table.entries.size();
  while (low < high) {
    std::size_t const middle = low + (high - low) / 2;
    std::uint16_t const here = table.entries[middle].first.id;
    if (here == id) return &table.entries[middle].second;
    if (id < here)
      high = middle;
    else
      low = middle + 1;
  }
  return nullptr;
}

template <typename Child>
bool in_order(const Table<Child> &table) {
  return std::ranges::adjacent_find(table.entries, [](const auto &a, const auto &b) {
           return !key_before(a.first, b.first);
         }) == table.entries.end();
}

std::string shown_key(const Key &key) {
  if (!key.named) return std::to_string(key.id);
  std::string text = "\"";
  for (char16_t unit : key.name) text += unit < 0x80 ? static_cast<char>(unit) : '?';
  return text + "\"";
}

template <typename Child>
std::string order_problem(const Table<Child> &table, const std::string &where) {
  if (in_order(table)) return {};
  return "the resource table of " + where + " is out of the order Windows searches it in";
}

}  // namespace

std::optional<Leaf> find_resource(const ResourceTree &tree, std::uint16_t type, std::uint16_t id,
                                  std::uint16_t language) {
  const NameTable *names = search(tree, type);
  const LanguageTable *languages = names ? search(*names, id) : nullptr;
  const Leaf *leaf = languages ? search(*languages, language) : nullptr;
  if (!leaf) return std::nullopt;
  return *leaf;
}

std::string unsearchable_table(const ResourceTree &tree) {
  if (std::string p = order_problem(tree, "types"); !p.empty()) return p;
  for (const auto &[type, names] : tree.entries) {
    std::string const type_text = "type " + shown_key(type);
    if (std::string p = order_problem(names, type_text); !p.empty()) return p;
    for (const auto &[name, languages] : names.entries)
      if (std::string p = order_problem(languages, type_text + " name " + shown_key(name)); !p.empty()) return p;
  }
  return {};
}

void sort_tables(ResourceTree &tree) {
  auto by_key = [](const auto &a, const auto &b) { return key_before(a.first, b.first); };
  auto unique = [](const auto &table) {
    if (std::ranges::adjacent_find(table.entries, [](const auto &a, const auto &b) { return a.first == b.first; }) !=
        table.entries.end())
      throw Error("two resources of one table have the same name");
  };
  std::ranges::stable_sort(tree.entries, by_key);
  unique(tree);
  for (auto &[type, names] : tree.entries) {
    std::ranges::stable_sort(names.entries, by_key);
    unique(names);
    for (auto &[name, languages] : names.entries) {
      std::ranges::stable_sort(languages.entries, by_key);
      unique(languages);
    }
  }
}

void set_resource(ResourceTree &tree, std::uint16_t type, std::uint16_t id, std::uint16_t language,
                  std::span<const std::uint8_t> data) {
  LanguageTable &languages = find_or_add(find_or_add(tree, type), id);
  languages.entries.clear();
  Key key;
  key.id = language;
  languages.entries.emplace_back(key, Leaf{data, 0});
}

void set_resource(ResourceTree &tree, std::uint16_t type, const Key &name, std::uint16_t language,
                  std::span<const std::uint8_t> data) {
  NameTable &names = find_or_add(tree, type);
  auto found = std::find_if(names.entries.begin(), names.entries.end(),
                            [&](const auto &entry) { return entry.first == name; });
  if (found == names.entries.end()) {
    // Named entries first (a new one behind the others), then ids in
    // ascending order, as find_or_add keeps them.
    auto const at = std::find_if(names.entries.begin(), names.entries.end(), [&](const auto &entry) {
      return !entry.first.named && (name.named || entry.first.id > name.id);
    });
    found = names.entries.emplace(at, name, LanguageTable{});
  }
  found->second.entries.clear();
  Key key;
  key.id = language;
  found->second.entries.emplace_back(key, Leaf{data, 0});
}

void remove_type(ResourceTree &tree, std::uint16_t type) {
  std::erase_if(tree.entries, [&](const auto &entry) { return !entry.first.named && entry.first.id == type; });
}

// ---- writing ---------------------------------------------------------------

namespace {

/// The resource section's bytes: the tables in one owned block, then the
/// data, each piece 8-aligned.
struct SectionImage {
  Bytes tables;
  std::vector<std::span<const std::uint8_t>> data;  // in the order of the leaves
  std::vector<std::uint32_t> data_offsets;          // from the section start
  std::uint64_t size = 0;
};

std::uint32_t table_size(std::size_t entries) { return static_cast<std::uint32_t>(16 + 8 * entries); }

/// Where the tables go in the section: every table (root, then the name
/// tables, then the language tables), the data entries, the name strings.
struct TablePlan {
  std::vector<std::uint64_t> name_tables, language_tables;
  std::uint64_t data_entries = 0;
  std::uint64_t strings = 0;
  std::uint64_t end = 0;  // behind the strings, before the data
};

std::uint64_t string_size(const Key &key) { return key.named ? 2 + 2 * key.name.size() : 0; }

TablePlan plan_tables(const ResourceTree &tree) {
  TablePlan plan;
  std::uint64_t offset = table_size(tree.entries.size());
  for (const auto &[type, names] : tree.entries) {
    plan.name_tables.push_back(offset);
    offset += table_size(names.entries.size());
  }
  std::size_t leaves = 0;
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries) {
      plan.language_tables.push_back(offset);
      offset += table_size(languages.entries.size());
      leaves += languages.entries.size();
    }
  plan.data_entries = offset;
  offset += 16 * leaves;
  plan.strings = offset;
  for (const auto &[type, names] : tree.entries) {
    offset += string_size(type);
    for (const auto &[name, languages] : names.entries) {
      offset += string_size(name);
      for (const auto &[language, leaf] : languages.entries) offset += string_size(language);
    }
  }
  plan.end = offset;
  return plan;
}

/// Places the leaves' data behind the tables, each piece 8-aligned, in the
/// order of the leaves.
void place_data(SectionImage &out, const ResourceTree &tree, std::uint32_t rva) {
  std::uint64_t offset = out.tables.size();
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) {
        if (offset > max_image_size) throw Error("the payload is too large for an executable");
        out.data.push_back(leaf.data);
        out.data_offsets.push_back(static_cast<std::uint32_t>(offset));
        offset = align_up(offset + leaf.data.size(), 8);
      }
  out.size = offset;
  if (out.size + rva > max_image_size) throw Error("the payload is too large for an executable");
}

/// Writes tables into the block the plan lays out; the names go into the
/// strings in the order the entries are written.
struct TableWriter {
  Bytes &t;
  std::uint64_t next_string;

  std::uint32_t name_field(const Key &key) {
    if (!key.named) return key.id;
    std::uint64_t const at = next_string;
    store_le(t.data() + at, key.name.size(), 2);
    for (std::size_t i = 0; i < key.name.size(); ++i) store_le(t.data() + at + 2 + 2 * i, key.name[i], 2);
    next_string += string_size(key);
    return static_cast<std::uint32_t>(at) | subdirectory_bit;
  }

  template <typename Table>
  void header(std::uint64_t at, const Table &table) {
    std::uint64_t named = 0;
    for (const auto &entry : table.entries) named += entry.first.named ? 1 : 0;
    store_le(t.data() + at, table.info.characteristics, 4);
    store_le(t.data() + at + 4, table.info.time_stamp, 4);
    store_le(t.data() + at + 8, table.info.major, 2);
    store_le(t.data() + at + 10, table.info.minor, 2);
    store_le(t.data() + at + 12, named, 2);
    store_le(t.data() + at + 14, table.entries.size() - named, 2);
  }

  void entry(std::uint64_t table_at, std::size_t i, const Key &key, std::uint64_t target) {
    store_le(t.data() + table_at + 16 + 8 * i, name_field(key), 4);
    store_le(t.data() + table_at + 20 + 8 * i, target, 4);
  }

  void data_entry(std::uint64_t at, std::uint64_t address, const Leaf &leaf) {
    store_le(t.data() + at, address, 4);
    store_le(t.data() + at + 4, leaf.data.size(), 4);
    store_le(t.data() + at + 8, leaf.code_page, 4);
  }
};

/// The root table and the name tables, which lead to the tables below.
void write_upper_tables(TableWriter &writer, const ResourceTree &tree, const TablePlan &plan) {
  writer.header(0, tree);
  for (std::size_t i = 0; i < tree.entries.size(); ++i)
    writer.entry(0, i, tree.entries[i].first, plan.name_tables[i] | subdirectory_bit);
  std::size_t name_index = 0;
  for (std::size_t i = 0; i < tree.entries.size(); ++i) {
    const NameTable &names = tree.entries[i].second;
    writer.header(plan.name_tables[i], names);
    for (std::size_t j = 0; j < names.entries.size(); ++j)
      writer.entry(plan.name_tables[i], j, names.entries[j].first,
                   plan.language_tables[name_index + j] | subdirectory_bit);
    name_index += names.entries.size();
  }
}

/// The language tables and the data entries they lead to, which give each
/// leaf's address (from the section's `rva`) and size.
void write_language_tables(TableWriter &writer, const ResourceTree &tree, const TablePlan &plan,
                           const SectionImage &out, std::uint32_t rva) {
  std::size_t language_index = 0, leaf_index = 0;
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries) {
      std::uint64_t const table_at = plan.language_tables[language_index++];
      writer.header(table_at, languages);
      for (std::size_t k = 0; k < languages.entries.size(); ++k, ++leaf_index) {
        std::uint64_t const data_entry = plan.data_entries + 16 * leaf_index;
        writer.entry(table_at, k, languages.entries[k].first, data_entry);
        writer.data_entry(data_entry, rva + out.data_offsets[leaf_index], languages.entries[k].second);
      }
    }
}

SectionImage build_section(const ResourceTree &tree, std::uint32_t rva) {
  TablePlan const plan = plan_tables(tree);
  SectionImage out;
  out.tables.assign(align_up(plan.end, 8), 0);
  place_data(out, tree, rva);
  TableWriter writer{out.tables, plan.strings};
  write_upper_tables(writer, tree, plan);
  write_language_tables(writer, tree, plan, out, rva);
  return out;
}

/// True when the section holds the base relocations and nothing else, so
/// that it may move: nothing refers to those bytes by address but the
/// data directory. Only a section the relocation directory names (with
/// an address and a size) is one; an empty directory names none.
bool holds_only_relocations(const Image &image, const Section &section) {
  Directory const relocations = image.directory(relocation_directory);
  if (relocations.address == 0 || relocations.size == 0) return false;
  for (unsigned i = 0; i < image.directories.size(); ++i) {
    const Directory &d = image.directories[i];
    if (i == certificate_directory || d.address == 0) continue;
    bool const inside = d.address >= section.virtual_address &&
                        d.address < section.virtual_address + std::max(section.virtual_size, section.raw_size);
    if (inside && i != relocation_directory) return false;
    if (i == relocation_directory && !(d.address == section.virtual_address && d.size >= section.virtual_size))
      return false;
  }
  return relocations.address == section.virtual_address;
}

/// Which sections keep their places, and which follow the new resources.
struct Layout {
  std::size_t keep = 0;        // sections [0, keep) stay where they are
  bool replaced = false;       // section `keep` is the old resource section, rebuilt in place
  std::vector<Section> moved;  // behind the resources, moving up

  std::size_t section_count() const { return keep + 1 + moved.size(); }
};

/// The resource section goes at the old one's place when only the
/// relocations follow it, else a new one in front of trailing relocations
/// (or at the very end).
Layout plan_layout(const Image &image) {
  const std::vector<Section> &sections = image.sections;
  std::size_t const count = sections.size();
  Directory const old_resources = image.directory(resource_directory);
  std::size_t old_index = count;
  for (std::size_t i = 0; i < count; ++i)
    if (old_resources.address != 0 && old_resources.address == sections[i].virtual_address) old_index = i;
  bool const relocations_last = holds_only_relocations(image, sections[count - 1]);
  Layout layout;
  // A resource section that holds more than its tree (data placed there,
  // which code may refer to by address) stays where it is, untouched.
  layout.replaced = (old_index + 1 == count || (old_index + 2 == count && relocations_last)) &&
                    unaccounted_resource_bytes(image) == 0;
  layout.keep = layout.replaced ? old_index : relocations_last ? count - 1 : count;
  std::size_t const first_moved = layout.replaced ? layout.keep + 1 : layout.keep;
  layout.moved.assign(sections.begin() + static_cast<long>(first_moved), sections.end());
  return layout;
}

/// Whether a certificate table (a signature) follows the sections; it is
/// dropped. Anything else there would be lost, so it is refused.
bool ends_in_signature(const Image &image) {
  Directory const certificate = image.directory(certificate_directory);
  std::uint64_t trailing_end = image.file.size();
  bool const has_certificate = certificate.address != 0 && certificate.size != 0;
  if (has_certificate) {
    if (certificate.address < image.end_of_sections ||
        std::uint64_t{certificate.address} + certificate.size > image.file.size())
      throw Error("damaged executable (certificate table)");
    std::uint64_t const certificate_end = align_up(std::uint64_t{certificate.address} + certificate.size, 8);
    if (certificate_end < image.file.size())
      throw Error("the executable has data behind its signature that would be lost");
    trailing_end = certificate.address;
  }
  if (trailing_end > image.end_of_sections)
    throw Error("the executable has " + std::to_string(trailing_end - image.end_of_sections) +
                " bytes of data behind its last section that would be lost");
  return has_certificate;
}

/// A new section needs one more header in front of the first section data.
void check_header_room(const Image &image, const Layout &layout) {
  if (layout.replaced) return;
  std::uint64_t first_raw = image.size_of_headers;
  for (const Section &s : image.sections)
    if (s.raw_size) first_raw = std::min<std::uint64_t>(first_raw, s.raw_pointer);
  if (section_header_at(image, layout.section_count()) > std::min<std::uint64_t>(image.size_of_headers, first_raw))
    throw Error("no room in the executable's headers for a resource section");
}

/// The file offset of the resource section: behind the headers and the
/// kept sections' data, which the moved sections' data must follow.
std::uint64_t resource_raw_pointer(const Image &image, const Layout &layout) {
  std::uint64_t raw_end = image.size_of_headers;
  for (std::size_t i = 0; i < layout.keep; ++i) {
    const Section &s = image.sections[i];
    if (s.raw_size) raw_end = std::max<std::uint64_t>(raw_end, std::uint64_t{s.raw_pointer} + s.raw_size);
  }
  for (const Section &s : layout.moved)
    if (s.raw_size && s.raw_pointer < raw_end) throw Error("unusual executable layout (section data out of order)");
  return align_up(raw_end, image.file_alignment);
}

/// The resource section's address: the old one's, or the first behind
/// the headers and the kept sections.
std::uint32_t resource_address(const Image &image, const Layout &layout) {
  if (layout.replaced) return image.sections[layout.keep].virtual_address;
  std::uint64_t end = align_up(image.size_of_headers, image.section_alignment);
  for (std::size_t i = 0; i < layout.keep; ++i) end = std::max(end, address_end(image, image.sections[i]));
  if (end > max_image_size) throw Error("damaged executable (a section reaches past the 2 GiB image limit)");
  return static_cast<std::uint32_t>(end);
}

Section resource_header(const Image &image, const Layout &layout, std::uint32_t address,
                        std::uint64_t raw_pointer, std::uint64_t size) {
  Section resource{};
  if (layout.replaced) {
    resource = image.sections[layout.keep];
  } else {
    std::memcpy(resource.name, ".rsrc\0\0\0", 8);
    resource.characteristics = scn_initialized_data | scn_read;
  }
  std::uint64_t const raw_size = align_up(size, image.file_alignment);
  if (raw_pointer + raw_size > max_image_size) throw Error("the payload is too large for an executable");
  resource.virtual_address = address;
  resource.virtual_size = static_cast<std::uint32_t>(size);
  resource.raw_pointer = static_cast<std::uint32_t>(raw_pointer);
  resource.raw_size = static_cast<std::uint32_t>(raw_size);
  return resource;
}

/// The moved sections at their new places behind the resource section.
struct Tail {
  std::vector<Section> sections;
  std::vector<std::span<const std::uint8_t>> data;
  std::int64_t relocation_shift = 0;
  std::uint64_t image_size = 0;  // SizeOfImage
  std::uint64_t file_size = 0;
};

Tail place_tail(const Image &image, const Layout &layout, const Section &resource) {
  Tail tail;
  tail.sections = layout.moved;
  std::uint64_t next_raw = std::uint64_t{resource.raw_pointer} + resource.raw_size;
  std::uint64_t next_address = address_end(image, resource);
  for (Section &s : tail.sections) {
    tail.data.push_back(image.file.subspan(s.raw_pointer, s.raw_size));
    tail.relocation_shift = static_cast<std::int64_t>(next_address) - s.virtual_address;
    s.virtual_address = static_cast<std::uint32_t>(next_address);
    s.raw_pointer = s.raw_size ? static_cast<std::uint32_t>(next_raw) : 0;
    next_raw += s.raw_size;
    next_address = address_end(image, s);
  }
  if (next_address > max_image_size || next_raw > max_image_size)
    throw Error("the payload is too large for an executable");
  tail.image_size = next_address;
  tail.file_size = next_raw;
  return tail;
}

void write_section_header(Bytes &head, const Image &image, std::size_t index, const Section &s) {
  std::uint64_t const at = section_header_at(image, index);
  if (index >= image.sections.size())
    std::fill(head.begin() + static_cast<long>(at), head.begin() + static_cast<long>(at + section_field::end), 0);
  std::memcpy(head.data() + at + section_field::name, s.name, 8);
  store_le(head.data() + at + section_field::virtual_size, s.virtual_size, 4);
  store_le(head.data() + at + section_field::virtual_address, s.virtual_address, 4);
  store_le(head.data() + at + section_field::raw_size, s.raw_size, 4);
  store_le(head.data() + at + section_field::raw_pointer, s.raw_pointer, 4);
  store_le(head.data() + at + section_field::characteristics, s.characteristics, 4);
}

void write_directory(Bytes &head, const Image &image, unsigned index, std::uint32_t address, std::uint32_t size) {
  if (index >= image.directories.size()) throw Error("the executable has no room for its resource directory");
  std::uint64_t const at = image.optional_offset + optional_field::directories + std::uint64_t{directory_entry_size} * index;
  store_le(head.data() + at, address, 4);
  store_le(head.data() + at + 4, size, 4);
}

/// The headers and every kept section, byte for byte, with the fields
/// that describe the new layout patched (all but the checksum).
Bytes patched_headers(const Image &image, const Layout &layout, const Section &resource, const Tail &tail,
                      bool drop_certificate, std::uint16_t subsystem) {
  std::uint64_t const length = resource.raw_pointer;
  Bytes head(length, 0);
  std::copy(image.file.begin(), image.file.begin() + static_cast<long>(std::min<std::uint64_t>(length, image.file.size())),
            head.begin());
  store_le(head.data() + image.header_offset + 4 + coff_field::section_count, layout.section_count(), 2);
  write_section_header(head, image, layout.keep, resource);
  for (std::size_t i = 0; i < tail.sections.size(); ++i)
    write_section_header(head, image, layout.keep + 1 + i, tail.sections[i]);

  std::uint32_t const optional = image.optional_offset;
  std::uint32_t const old_resource_raw = layout.replaced ? image.sections[layout.keep].raw_size : 0;
  std::uint32_t const initialized = u32(head, optional + optional_field::initialized_data_size);
  store_le(head.data() + optional + optional_field::initialized_data_size,
           static_cast<std::uint32_t>(initialized - old_resource_raw + resource.raw_size), 4);
  store_le(head.data() + optional + optional_field::image_size, tail.image_size, 4);
  write_directory(head, image, resource_directory, resource.virtual_address, resource.virtual_size);
  if (!tail.sections.empty()) {
    Directory const relocations = image.directory(relocation_directory);
    write_directory(head, image, relocation_directory,
                    static_cast<std::uint32_t>(relocations.address + tail.relocation_shift), relocations.size);
  }
  if (drop_certificate) write_directory(head, image, certificate_directory, 0, 0);
  store_le(head.data() + optional + optional_field::subsystem, subsystem, 2);
  return head;
}

/// The output's pieces: the headers, the resource section (tables, data,
/// zero padding) and the moved sections' data.
void assemble(Output &out, Bytes head, SectionImage body, const Section &resource, const Tail &tail) {
  out.owned.reserve(2);
  out.owned.push_back(std::move(head));
  std::uint64_t written = body.tables.size();
  out.owned.push_back(std::move(body.tables));
  out.pieces.push_back(out.owned[0]);
  out.pieces.push_back(out.owned[1]);
  static constexpr std::uint8_t zeros[4096] = {};
  auto pad_to = [&](std::uint64_t target) {
    while (written < target) {
      std::uint64_t const n = std::min<std::uint64_t>(sizeof zeros, target - written);
      out.pieces.emplace_back(zeros, n);
      written += n;
    }
  };
  for (std::size_t i = 0; i < body.data.size(); ++i) {
    pad_to(body.data_offsets[i]);
    out.pieces.push_back(body.data[i]);
    written += body.data[i].size();
  }
  pad_to(resource.raw_size);
  for (auto data : tail.data) out.pieces.push_back(data);
  out.size = tail.file_size;
}

}  // namespace

std::uint32_t checksum(const std::vector<std::span<const std::uint8_t>> &pieces,
                       std::uint64_t checksum_offset) {
  std::uint64_t sum = 0;
  std::uint64_t position = 0;
  int pending = -1;  // a low byte waiting for its high byte across pieces
  for (auto piece : pieces) {
    for (std::uint8_t byte : piece) {
      std::uint8_t const value =
          position >= checksum_offset && position < checksum_offset + 4 ? 0 : byte;
      ++position;
      if (pending < 0) {
        pending = value;
        continue;
      }
      sum += static_cast<std::uint32_t>(pending) | static_cast<std::uint32_t>(value) << 8;
      sum = (sum & 0xFFFF) + (sum >> 16);
      pending = -1;
    }
  }
  if (pending >= 0) sum += static_cast<std::uint32_t>(pending);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + position);
}

Output rebuild(const Image &image, const ResourceTree &unsorted, std::optional<std::uint16_t> subsystem) {
  if (image.has_symbol_table) throw Error("the executable carries a COFF symbol table: strip it first");
  // Every table in the order the loader's search by halves needs.
  ResourceTree resources = unsorted;
  sort_tables(resources);
  Layout const layout = plan_layout(image);
  bool const drop_certificate = ends_in_signature(image);
  check_header_room(image, layout);
  std::uint64_t const raw_pointer = resource_raw_pointer(image, layout);
  std::uint32_t const address = resource_address(image, layout);
  SectionImage body = build_section(resources, address);
  Section const resource = resource_header(image, layout, address, raw_pointer, body.size);
  Tail const tail = place_tail(image, layout, resource);

  Output out;
  out.dropped_certificate = drop_certificate;
  assemble(out, patched_headers(image, layout, resource, tail, drop_certificate, subsystem.value_or(image.subsystem)),
           std::move(body), resource, tail);
  out.checksum = checksum(out.pieces, checksum_offset(image));
  store_le(out.owned[0].data() + checksum_offset(image), out.checksum, 4);
  return out;
}

// ---- programs --------------------------------------------------------------

void ProgramHeaders::add(std::span<const std::uint8_t> piece) {
  std::uint64_t const start = position_;
  position_ += piece.size();
  for (std::uint64_t p = start; p < std::min<std::uint64_t>(position_, dos_size); ++p) dos_[p] = piece[p - start];
  if (position_ < dos_size) return;
  std::uint64_t const nt_start = u32(std::span<const std::uint8_t>(dos_), dos_pe_offset);
  // The next byte of the headers wanted, from this piece or (for headers
  // that overlap it) from the MZ header kept.
  for (std::uint64_t want = nt_start + nt_got_; nt_got_ < nt_size && want < position_; ++want) {
    if (want >= start)
      nt_[nt_got_++] = piece[want - start];
    else if (want < dos_size)
      nt_[nt_got_++] = dos_[want];
    else
      break;  // passed in an earlier piece: cannot happen, pieces come in order
  }
}

std::uint16_t ProgramHeaders::subsystem() const {
  // The same offset in PE32 and PE32+ headers.
  std::uint32_t const optional = 4 + coff_field::end;
  return nt_got_ == nt_size ? u16(std::span<const std::uint8_t>(nt_), optional + optional_field::subsystem) : 0;
}

std::string ProgramHeaders::problem() const {
  constexpr std::uint16_t machine_x86 = 0x014C;
  constexpr std::uint16_t magic_pe32 = 0x10B;
  std::span<const std::uint8_t> const nt(nt_);
  if (position_ < 2 || dos_[0] != 'M' || dos_[1] != 'Z')
    return "it is no executable at all (it does not begin with the MZ header)";
  if (nt_got_ < 4 || std::memcmp(nt_, "PE\0\0", 4) != 0) return "it is an MS-DOS program, not a Windows one (no PE header)";
  if (nt_got_ < nt_size) return "its PE header is cut short";
  std::uint32_t const coff = 4;
  std::uint16_t const machine = u16(nt, coff + coff_field::machine);
  std::uint16_t const characteristics = u16(nt, coff + coff_field::characteristics);
  if (characteristics & file_dll) return "it is a DLL, not a program";
  if (!(characteristics & file_executable)) return "it is an object file, not a program";
  if (machine != machine_x64 && machine != machine_x86) {
    char text[96];
    std::snprintf(text, sizeof text, "it is built for another processor (machine type 0x%04X%s), not x64 or x86",
                  machine, machine == 0xAA64 ? ", ARM64" : machine == 0x01C4 ? ", ARM" : "");
    return text;
  }
  std::uint32_t const optional = coff + coff_field::end;
  std::uint16_t const magic = u16(nt, optional + optional_field::magic);
  if (magic != (machine == machine_x64 ? magic_pe32_plus : magic_pe32) ||
      u16(nt, coff + coff_field::optional_size) < 70)
    return "its optional header does not fit its machine type";
  std::uint16_t const subsystem = this->subsystem();
  if (subsystem == windows_gui || subsystem == windows_console) return {};
  const char *const kind = subsystem == 1                      ? " (native: a driver or a part of the system)"
                           : subsystem >= 10 && subsystem <= 13 ? " (EFI)"
                                                                : "";
  return "it is for subsystem " + std::to_string(subsystem) + kind +
         ", which Windows does not start as a program (only GUI and console programs)";
}

}  // namespace pe
