#include "tools/packer/pe/rebuild.h"

#include <algorithm>
#include <cstring>

#include "tools/packer/pe/format.h"

namespace pe {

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

/// Where the headers' and the kept sections' data end in the file.
std::uint64_t kept_raw_end(const Image &image, const Layout &layout) {
  std::uint64_t raw_end = image.size_of_headers;
  for (std::size_t i = 0; i < layout.keep; ++i) {
    const Section &s = image.sections[i];
    if (s.raw_size) raw_end = std::max<std::uint64_t>(raw_end, std::uint64_t{s.raw_pointer} + s.raw_size);
  }
  return raw_end;
}

/// A loader maps a section straight from the file only where its data
/// starts at a page boundary (Wine reads any other into memory at load).
constexpr std::uint64_t page_bytes = 0x1000;

/// The file offset of the resource section: behind the headers and the
/// kept sections' data, which the moved sections' data must follow; at a
/// page boundary when the sections lie on pages, so that the payload in
/// it is mapped, not read whole at every start, whatever the file
/// alignment (an image whose sections are aligned to less than a page
/// keeps each section's data at its address, and gets no padding).
std::uint64_t resource_raw_pointer(const Image &image, const Layout &layout) {
  std::uint64_t const raw_end = kept_raw_end(image, layout);
  for (const Section &s : layout.moved)
    if (s.raw_size && s.raw_pointer < raw_end) throw Error("unusual executable layout (section data out of order)");
  bool const paged = image.section_alignment >= page_bytes;
  return align_up(raw_end, paged ? std::max<std::uint64_t>(image.file_alignment, page_bytes) : image.file_alignment);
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
  // Zeros between the kept data and a resource section put on a page.
  std::uint64_t const kept = std::min({length, kept_raw_end(image, layout), std::uint64_t{image.file.size()}});
  Bytes head(length, 0);
  std::copy(image.file.begin(), image.file.begin() + static_cast<long>(kept), head.begin());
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

}  // namespace pe
