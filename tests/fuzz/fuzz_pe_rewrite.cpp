// The executable reader and rewriter on arbitrary bytes: whatever the
// reader accepts, the rewriter either refuses with pe::Error or writes an
// executable that reads back with the payload in place and every other
// resource as it was. The packer ships that output, so a rewrite that does
// not read back is as bad as a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/rebuild_input.h"

namespace {

using fuzz::require;
using fuzz::same_bytes;

bool same_info(const pe::TableInfo &a, const pe::TableInfo &b) {
  return a.characteristics == b.characteristics && a.time_stamp == b.time_stamp && a.major == b.major &&
         a.minor == b.minor;
}

// The tree read back must be the tree written: same keys in the same order,
// same table fields, same data and code pages.
template <typename Child, typename Compare>
bool same_table(const pe::Table<Child> &a, const pe::Table<Child> &b, Compare same_child) {
  if (!same_info(a.info, b.info) || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (!(a.entries[i].first == b.entries[i].first) || !same_child(a.entries[i].second, b.entries[i].second))
      return false;
  return true;
}

bool same_tree(const pe::ResourceTree &a, const pe::ResourceTree &b) {
  auto const same_leaf = [](const pe::Leaf &x, const pe::Leaf &y) {
    return x.code_page == y.code_page && same_bytes(x.data, y.data);
  };
  auto const same_languages = [&](const pe::LanguageTable &x, const pe::LanguageTable &y) {
    return same_table(x, y, same_leaf);
  };
  auto const same_names = [&](const pe::NameTable &x, const pe::NameTable &y) {
    return same_table(x, y, same_languages);
  };
  return same_table(a, b, same_names);
}

std::uint32_t u32_at(const pe::Bytes &data, std::uint64_t at) {
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The payload's length follows the input, so that the padding behind it
  // varies from run to run.
  static std::uint8_t const pattern[128] = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x01, 0xFF, 0x00, 0x7F};
  std::span<const std::uint8_t> const payload(pattern, 1 + size % sizeof pattern);
  std::optional<fuzz::Rebuilt> const rebuilt = fuzz::rebuild_with_payload({data, size}, payload);
  if (!rebuilt) return 0;
  const pe::ResourceTree &tree = rebuilt->tree;
  const pe::Output &out = rebuilt->out;
  const pe::Bytes &joined = rebuilt->joined;
  require(joined.size() == out.size);

  pe::Image again;
  pe::ResourceTree again_tree;
  try {
    again = pe::parse(joined);
    again_tree = pe::read_resources(again);
  } catch (const pe::Error &) {
    require(false);
  }
  auto const found = pe::find_resource(again_tree, payload_format::resource_type, payload_format::resource_id,
                                        payload_format::resource_language);
  require(found && same_bytes(found->data, payload));
  // The rewrite sorts every table, as the loader's search needs.
  pe::ResourceTree sorted = tree;
  pe::sort_tables(sorted);
  require(same_tree(sorted, again_tree));

  // The header carries the checksum of what was written.
  std::uint64_t const checksum_at = again.optional_offset + 64;
  require(u32_at(joined, checksum_at) == out.checksum);
  require(pe::checksum({std::span<const std::uint8_t>(joined)}, checksum_at) == out.checksum);
  return 0;
}
