#include "tools/packer/pe/resources.h"

#include <algorithm>
#include <unordered_set>

#include "tools/packer/pe/format.h"

namespace pe {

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

}  // namespace pe
