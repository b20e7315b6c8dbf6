// The resource tree of an executable (type, name, language): read as the
// loader reads it, searched as it searches, and changed in memory before
// rebuild.h writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/packer/pe/image.h"

namespace pe {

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

}  // namespace pe
