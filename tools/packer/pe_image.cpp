#include "tools/packer/pe_image.h"

#include <algorithm>
#include <cstring>

namespace pe {

namespace {

constexpr std::uint16_t machine_x64 = 0x8664;
constexpr std::uint16_t magic_pe32_plus = 0x20B;
constexpr std::uint16_t file_executable = 0x0002;
constexpr std::uint16_t file_dll = 0x2000;
constexpr std::uint32_t section_header_size = 40;
constexpr std::uint32_t checksum_field = 64;  // within the optional header
constexpr std::uint32_t subdirectory_bit = 0x80000000u;
constexpr std::uint32_t scn_initialized_data = 0x00000040u;
constexpr std::uint32_t scn_read = 0x40000000u;
// The image must stay addressable with 32-bit RVAs, and Windows refuses
// images near that size long before; half of it is a plain, safe limit.
constexpr std::uint64_t max_image_size = 0x80000000u;

std::uint16_t u16(std::span<const std::uint8_t> data, std::uint64_t at) {
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

std::uint32_t u32(std::span<const std::uint8_t> data, std::uint64_t at) {
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 |
         static_cast<std::uint32_t>(data[at + 3]) << 24;
}

void put16(Bytes &data, std::uint64_t at, std::uint32_t value) {
  data[at] = static_cast<std::uint8_t>(value);
  data[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes &data, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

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
  image.header_offset = u32(file, 0x3C);
  if (std::uint64_t{image.header_offset} + 24 > file.size() ||
      std::memcmp(file.data() + image.header_offset, "PE\0\0", 4) != 0)
    throw Error("not a Windows executable (no PE header)");
  std::uint32_t const coff = image.header_offset + 4;
  if (u16(file, coff) != machine_x64) throw Error("not an x64 executable");
  std::uint16_t const section_count = u16(file, coff + 2);
  if (u32(file, coff + 8) != 0 || u32(file, coff + 12) != 0)
    throw Error("the executable carries a COFF symbol table: strip it first");
  std::uint16_t const optional_size = u16(file, coff + 16);
  std::uint16_t const characteristics = u16(file, coff + 18);
  if (!(characteristics & file_executable) || (characteristics & file_dll))
    throw Error("not an executable program (a DLL or an object file)");
  image.optional_offset = coff + 20;
  std::uint32_t const optional = image.optional_offset;
  if (optional_size < 112 || std::uint64_t{optional} + optional_size > file.size())
    throw Error("damaged executable (optional header)");
  if (u16(file, optional) != magic_pe32_plus) throw Error("not a PE32+ (64-bit) executable");
  image.section_alignment = u32(file, optional + 32);
  image.file_alignment = u32(file, optional + 36);
  image.size_of_headers = u32(file, optional + 60);
  if (!power_of_two(image.file_alignment) || !power_of_two(image.section_alignment) ||
      image.file_alignment < 0x200 || image.section_alignment < image.file_alignment)
    throw Error("damaged executable (alignments)");
  std::uint32_t const directory_count = u32(file, optional + 108);
  if (directory_count > 16 || 112 + 8 * directory_count > optional_size)
    throw Error("damaged executable (data directories)");
  for (std::uint32_t i = 0; i < directory_count; ++i)
    image.directories.push_back({u32(file, optional + 112 + 8 * i), u32(file, optional + 116 + 8 * i)});

  image.section_table_offset = optional + optional_size;
  std::uint64_t const table_end =
      image.section_table_offset + std::uint64_t{section_header_size} * section_count;
  if (section_count == 0 || table_end > file.size() || table_end > image.size_of_headers ||
      image.size_of_headers > file.size())
    throw Error("damaged executable (section table)");
  image.end_of_sections = image.size_of_headers;
  std::uint64_t next_address = 0;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    std::uint64_t const at = image.section_table_offset + std::uint64_t{section_header_size} * i;
    Section section{};
    std::memcpy(section.name, file.data() + at, 8);
    section.virtual_size = u32(file, at + 8);
    section.virtual_address = u32(file, at + 12);
    section.raw_size = u32(file, at + 16);
    section.raw_pointer = section.raw_size == 0 ? 0 : u32(file, at + 20);
    section.characteristics = u32(file, at + 36);
    // The loader wants sections in address order without overlaps; the
    // rewrite relies on it too.
    if (section.virtual_address < next_address || section.virtual_address % image.section_alignment)
      throw Error("damaged executable (section addresses)");
    next_address = section.virtual_address +
                   align_up(std::max(section.virtual_size, section.raw_size), image.section_alignment);
    if (std::uint64_t{section.raw_pointer} + section.raw_size > file.size())
      throw Error("damaged executable (a section lies past the end of the file)");
    image.end_of_sections =
        std::max<std::uint64_t>(image.end_of_sections, std::uint64_t{section.raw_pointer} + section.raw_size);
    image.sections.push_back(section);
  }
  return image;
}

// ---- resources -------------------------------------------------------------

namespace {

struct TreeReader {
  const Image &image;
  std::span<const std::uint8_t> section;  // from the resource directory on
  std::uint32_t base;                     // its RVA

  std::span<const std::uint8_t> bytes(std::uint32_t offset, std::uint64_t size) const {
    if (offset > section.size() || size > section.size() - offset)
      throw Error("damaged resource directory");
    return section.subspan(offset, size);
  }

  TableInfo info(std::uint32_t offset) const {
    auto const b = bytes(offset, 16);
    return {u32(b, 0), u32(b, 4), u16(b, 8), u16(b, 10)};
  }

  Key key(std::uint32_t field) const {
    Key key;
    if (!(field & subdirectory_bit)) {
      if (field > 0xFFFF) throw Error("damaged resource directory (id)");
      key.id = static_cast<std::uint16_t>(field);
      return key;
    }
    std::uint32_t const offset = field & ~subdirectory_bit;
    std::uint16_t const length = u16(bytes(offset, 2), 0);
    auto const units = bytes(offset + 2, 2u * length);
    key.named = true;
    for (std::uint16_t i = 0; i < length; ++i) key.name.push_back(static_cast<char16_t>(u16(units, 2u * i)));
    return key;
  }

  // Calls `child(key, offset field)` for every entry of the table at `offset`.
  template <typename F>
  void entries(std::uint32_t offset, F child) const {
    auto const header = bytes(offset, 16);
    std::uint32_t const count = std::uint32_t{u16(header, 12)} + u16(header, 14);
    auto const list = bytes(offset + 16, 8ull * count);
    for (std::uint32_t i = 0; i < count; ++i) child(key(u32(list, 8 * i)), u32(list, 8 * i + 4));
  }

  std::uint32_t table(std::uint32_t field) const {
    if (!(field & subdirectory_bit)) throw Error("irregular resource directory (a leaf above the language level)");
    return field & ~subdirectory_bit;
  }

  Leaf leaf(std::uint32_t field) const {
    if (field & subdirectory_bit) throw Error("irregular resource directory (deeper than type, name, language)");
    auto const entry = bytes(field, 16);
    auto const data = image.at(u32(entry, 0), u32(entry, 4));
    if (!data) throw Error("damaged resource directory (data outside the file)");
    return {*data, u32(entry, 8)};
  }
};

}  // namespace

ResourceTree read_resources(const Image &image) {
  ResourceTree tree;
  Directory const where = image.directory(resource_directory);
  if (where.address == 0 || where.size == 0) return tree;
  // The tree may use the whole rest of its section, whatever the directory's size says.
  std::optional<std::span<const std::uint8_t>> section;
  for (const Section &s : image.sections)
    if (where.address >= s.virtual_address && where.address < s.virtual_address + std::min(s.virtual_size, s.raw_size))
      section = image.at(where.address, s.virtual_address + std::min(s.virtual_size, s.raw_size) - where.address);
  if (!section) throw Error("damaged resource directory (outside the file)");
  TreeReader const reader{image, *section, where.address};
  tree.info = reader.info(0);
  reader.entries(0, [&](Key type, std::uint32_t type_field) {
    NameTable names;
    std::uint32_t const names_at = reader.table(type_field);
    names.info = reader.info(names_at);
    reader.entries(names_at, [&](Key name, std::uint32_t name_field) {
      LanguageTable languages;
      std::uint32_t const languages_at = reader.table(name_field);
      languages.info = reader.info(languages_at);
      reader.entries(languages_at, [&](Key language, std::uint32_t leaf_field) {
        languages.entries.emplace_back(std::move(language), reader.leaf(leaf_field));
      });
      names.entries.emplace_back(std::move(name), std::move(languages));
    });
    tree.entries.emplace_back(std::move(type), std::move(names));
  });
  return tree;
}

namespace {

template <typename Child>
Child *find(Table<Child> &table, std::uint16_t id) {
  for (auto &[key, child] : table.entries)
    if (!key.named && key.id == id) return &child;
  return nullptr;
}

template <typename Child>
const Child *find(const Table<Child> &table, std::uint16_t id) {
  return find(const_cast<Table<Child> &>(table), id);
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

std::optional<Leaf> find_resource(const ResourceTree &tree, std::uint16_t type, std::uint16_t id,
                                  std::uint16_t language) {
  const NameTable *names = find(tree, type);
  const LanguageTable *languages = names ? find(*names, id) : nullptr;
  const Leaf *leaf = languages ? find(*languages, language) : nullptr;
  if (!leaf) return std::nullopt;
  return *leaf;
}

void set_resource(ResourceTree &tree, std::uint16_t type, std::uint16_t id, std::uint16_t language,
                  std::span<const std::uint8_t> data) {
  LanguageTable &languages = find_or_add(find_or_add(tree, type), id);
  languages.entries.clear();
  Key key;
  key.id = language;
  languages.entries.emplace_back(key, Leaf{data, 0});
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

SectionImage build_section(const ResourceTree &tree, std::uint32_t rva) {
  // Layout: every table (root, then the name tables, then the language
  // tables), the data entries, the name strings, then the data.
  std::uint64_t offset = table_size(tree.entries.size());
  std::vector<std::uint64_t> name_tables, language_tables;
  for (const auto &[type, names] : tree.entries) {
    name_tables.push_back(offset);
    offset += table_size(names.entries.size());
  }
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries) {
      language_tables.push_back(offset);
      offset += table_size(languages.entries.size());
    }
  std::uint64_t const data_entries = offset;
  std::size_t leaves = 0;
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries) leaves += languages.entries.size();
  offset += 16 * leaves;
  std::uint64_t const strings = offset;
  auto add_string_size = [&](const Key &key) {
    if (key.named) offset += 2 + 2 * key.name.size();
  };
  for (const auto &[type, names] : tree.entries) {
    add_string_size(type);
    for (const auto &[name, languages] : names.entries) {
      add_string_size(name);
      for (const auto &[language, leaf] : languages.entries) add_string_size(language);
    }
  }
  SectionImage out;
  out.tables.assign(align_up(offset, 8), 0);
  offset = out.tables.size();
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

  Bytes &t = out.tables;
  std::uint64_t next_string = strings;
  auto name_field = [&](const Key &key) -> std::uint32_t {
    if (!key.named) return key.id;
    std::uint64_t const at = next_string;
    put16(t, at, static_cast<std::uint32_t>(key.name.size()));
    for (std::size_t i = 0; i < key.name.size(); ++i) put16(t, at + 2 + 2 * i, key.name[i]);
    next_string += 2 + 2 * key.name.size();
    return static_cast<std::uint32_t>(at) | subdirectory_bit;
  };
  auto header = [&](std::uint64_t at, const auto &table) {
    put32(t, at, table.info.characteristics);
    put32(t, at + 4, table.info.time_stamp);
    put16(t, at + 8, table.info.major);
    put16(t, at + 10, table.info.minor);
    std::uint32_t named = 0;
    for (const auto &entry : table.entries) named += entry.first.named ? 1 : 0;
    put16(t, at + 12, named);
    put16(t, at + 14, static_cast<std::uint32_t>(table.entries.size()) - named);
  };
  auto entry = [&](std::uint64_t table_at, std::size_t i, const Key &key, std::uint32_t target) {
    put32(t, table_at + 16 + 8 * i, name_field(key));
    put32(t, table_at + 20 + 8 * i, target);
  };

  header(0, tree);
  std::size_t name_index = 0, language_index = 0, leaf_index = 0;
  for (std::size_t i = 0; i < tree.entries.size(); ++i)
    entry(0, i, tree.entries[i].first, static_cast<std::uint32_t>(name_tables[i]) | subdirectory_bit);
  for (std::size_t i = 0; i < tree.entries.size(); ++i) {
    const NameTable &names = tree.entries[i].second;
    header(name_tables[i], names);
    for (std::size_t j = 0; j < names.entries.size(); ++j)
      entry(name_tables[i], j, names.entries[j].first,
            static_cast<std::uint32_t>(language_tables[name_index + j]) | subdirectory_bit);
    name_index += names.entries.size();
  }
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries) {
      std::uint64_t const table_at = language_tables[language_index++];
      header(table_at, languages);
      for (std::size_t k = 0; k < languages.entries.size(); ++k) {
        std::uint64_t const data_entry = data_entries + 16 * leaf_index;
        entry(table_at, k, languages.entries[k].first, static_cast<std::uint32_t>(data_entry));
        const Leaf &leaf = languages.entries[k].second;
        put32(t, data_entry, rva + out.data_offsets[leaf_index]);
        put32(t, data_entry + 4, static_cast<std::uint32_t>(leaf.data.size()));
        put32(t, data_entry + 8, leaf.code_page);
        ++leaf_index;
      }
    }
  return out;
}

/// True when the section holds the base relocations and nothing else, so
/// that it may move: nothing refers to those bytes by address but the
/// data directory.
bool holds_only_relocations(const Image &image, const Section &section) {
  for (unsigned i = 0; i < image.directories.size(); ++i) {
    const Directory &d = image.directories[i];
    if (i == certificate_directory || d.address == 0) continue;
    bool const inside = d.address >= section.virtual_address &&
                        d.address < section.virtual_address + std::max(section.virtual_size, section.raw_size);
    if (inside && i != relocation_directory) return false;
    if (i == relocation_directory && !(d.address == section.virtual_address && d.size >= section.virtual_size))
      return false;
  }
  return image.directory(relocation_directory).address == section.virtual_address;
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

Output rebuild(const Image &image, const ResourceTree &resources) {
  const std::vector<Section> &sections = image.sections;
  std::size_t const count = sections.size();

  // Where the resource section goes: at the old one's place when only the
  // relocations follow it, else a new one in front of trailing
  // relocations (or at the very end).
  Directory const old_resources = image.directory(resource_directory);
  std::size_t old_index = count;
  for (std::size_t i = 0; i < count; ++i)
    if (old_resources.address != 0 && old_resources.address == sections[i].virtual_address) old_index = i;
  bool const replaced = old_index + 1 == count ||
                        (old_index + 2 == count && holds_only_relocations(image, sections[count - 1]));
  // Sections [0, keep) stay where they are.
  std::size_t const keep = replaced ? old_index
                           : holds_only_relocations(image, sections[count - 1]) ? count - 1
                                                                                : count;
  std::vector<Section> moved(sections.begin() + static_cast<long>(replaced ? keep + 1 : keep), sections.end());

  // The certificate table sits behind the sections; anything else there
  // would be lost, so it is refused.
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

  // Room for one more section header when a section is added.
  std::size_t const new_count = replaced ? count : count + 1;
  std::uint64_t const table_end = image.section_table_offset + std::uint64_t{section_header_size} * new_count;
  if (!replaced) {
    std::uint64_t first_raw = image.size_of_headers;
    for (const Section &s : sections)
      if (s.raw_size) first_raw = std::min<std::uint64_t>(first_raw, s.raw_pointer);
    if (table_end > std::min<std::uint64_t>(image.size_of_headers, first_raw))
      throw Error("no room in the executable's headers for a resource section");
  }

  // Addresses and file offsets of the rebuilt tail.
  std::uint64_t raw_end = image.size_of_headers, address_end = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    const Section &s = sections[i];
    if (s.raw_size) raw_end = std::max<std::uint64_t>(raw_end, std::uint64_t{s.raw_pointer} + s.raw_size);
    address_end = std::max<std::uint64_t>(
        address_end, s.virtual_address + align_up(std::max(s.virtual_size, s.raw_size), image.section_alignment));
  }
  for (const Section &s : moved)
    if (s.raw_size && s.raw_pointer < raw_end) throw Error("unusual executable layout (section data out of order)");
  raw_end = align_up(raw_end, image.file_alignment);
  std::uint32_t const resource_rva =
      replaced ? sections[old_index].virtual_address
               : static_cast<std::uint32_t>(align_up(address_end, image.section_alignment));
  SectionImage body = build_section(resources, resource_rva);

  Section resource{};
  if (replaced) {
    resource = sections[old_index];
  } else {
    std::memcpy(resource.name, ".rsrc\0\0\0", 8);
    resource.characteristics = scn_initialized_data | scn_read;
  }
  resource.virtual_address = resource_rva;
  resource.virtual_size = static_cast<std::uint32_t>(body.size);
  resource.raw_pointer = static_cast<std::uint32_t>(raw_end);
  resource.raw_size = static_cast<std::uint32_t>(align_up(body.size, image.file_alignment));
  std::uint64_t next_raw = std::uint64_t{resource.raw_pointer} + resource.raw_size;
  std::uint64_t next_address = align_up(std::uint64_t{resource.virtual_address} + resource.virtual_size, image.section_alignment);
  std::vector<std::span<const std::uint8_t>> moved_data;
  std::int64_t relocation_shift = 0;
  for (Section &s : moved) {
    moved_data.push_back(image.file.subspan(s.raw_pointer, s.raw_size));
    relocation_shift = static_cast<std::int64_t>(next_address) - s.virtual_address;
    s.virtual_address = static_cast<std::uint32_t>(next_address);
    s.raw_pointer = s.raw_size ? static_cast<std::uint32_t>(next_raw) : 0;
    next_raw += s.raw_size;
    next_address = align_up(next_address + std::max(s.virtual_size, s.raw_size), image.section_alignment);
  }
  if (next_address > max_image_size || next_raw > max_image_size)
    throw Error("the payload is too large for an executable");

  // The headers and every kept section, byte for byte, then the patches.
  Output out;
  out.owned.reserve(2);
  out.owned.emplace_back(raw_end, 0);
  std::copy(image.file.begin(), image.file.begin() + static_cast<long>(std::min<std::uint64_t>(raw_end, image.file.size())),
            out.owned.back().begin());
  Bytes &head = out.owned.back();
  std::uint32_t const coff = image.header_offset + 4;
  std::uint32_t const optional = image.optional_offset;
  put16(head, coff + 2, static_cast<std::uint32_t>(new_count));
  auto write_header = [&](std::size_t index, const Section &s) {
    std::uint64_t const at = image.section_table_offset + std::uint64_t{section_header_size} * index;
    if (index >= count) std::fill(head.begin() + static_cast<long>(at), head.begin() + static_cast<long>(at + section_header_size), 0);
    std::memcpy(head.data() + at, s.name, 8);
    put32(head, at + 8, s.virtual_size);
    put32(head, at + 12, s.virtual_address);
    put32(head, at + 16, s.raw_size);
    put32(head, at + 20, s.raw_pointer);
    put32(head, at + 36, s.characteristics);
  };
  write_header(keep, resource);
  for (std::size_t i = 0; i < moved.size(); ++i) write_header(keep + 1 + i, moved[i]);

  std::uint32_t const old_resource_raw = replaced ? sections[old_index].raw_size : 0;
  std::uint32_t const initialized = u32(head, optional + 8);
  put32(head, optional + 8, static_cast<std::uint32_t>(initialized - old_resource_raw + resource.raw_size));
  put32(head, optional + 56, static_cast<std::uint32_t>(next_address));  // SizeOfImage
  auto put_directory = [&](unsigned index, std::uint32_t address, std::uint32_t size) {
    if (index >= image.directories.size()) throw Error("the executable has no room for its resource directory");
    put32(head, optional + 112 + 8 * index, address);
    put32(head, optional + 116 + 8 * index, size);
  };
  put_directory(resource_directory, resource.virtual_address, resource.virtual_size);
  if (!moved.empty()) {
    Directory const relocations = image.directory(relocation_directory);
    put_directory(relocation_directory, static_cast<std::uint32_t>(relocations.address + relocation_shift),
                  relocations.size);
  }
  if (has_certificate) {
    put_directory(certificate_directory, 0, 0);
    out.dropped_certificate = true;
  }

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
  for (auto data : moved_data) out.pieces.push_back(data);
  out.size = next_raw;

  std::uint64_t const checksum_at = optional + checksum_field;
  out.checksum = checksum(out.pieces, checksum_at);
  put32(head, checksum_at, out.checksum);
  return out;
}

}  // namespace pe
