// "A rebuilt launcher keeps its tables searchable": whatever executable the
// reader and the rewriter accept, the rewritten one has every resource
// table in the order the loader's search by halves needs, and that search
// (pe::find_resource, the one `pack` and `verify` use) finds the payload
// and every numbered resource the tree held, with its data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/rebuild_input.h"

namespace {

using fuzz::require;
using fuzz::same_bytes;

template <typename Child>
std::size_t count_of(const pe::Table<Child> &table) {
  return table.entries.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static std::uint8_t const payload[] = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD};
  std::optional<fuzz::Rebuilt> const rebuilt = fuzz::rebuild_with_payload({data, size}, payload);
  if (!rebuilt) return 0;
  const pe::ResourceTree &tree = rebuilt->tree;
  const pe::Bytes &joined = rebuilt->joined;

  pe::ResourceTree again;
  try {
    again = pe::read_resources(pe::parse(joined));
  } catch (const pe::Error &) {
    require(false);
  }
  require(pe::unsearchable_table(again).empty());
  require(count_of(again) == count_of(tree));
  auto const found = pe::find_resource(again, payload_format::resource_type, payload_format::resource_id,
                                        payload_format::resource_language);
  require(found && same_bytes(found->data, payload));
  for (const auto &[type, names] : tree.entries)
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) {
        if (type.named || name.named || language.named) continue;  // the search takes ids
        auto const leaf_found = pe::find_resource(again, type.id, name.id, language.id);
        require(leaf_found && same_bytes(leaf_found->data, leaf.data) && leaf_found->code_page == leaf.code_page);
      }
  return 0;
}
