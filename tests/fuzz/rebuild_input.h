// What the PE targets share: an input read as an executable and rewritten
// with a payload, as `pack` does, and the helpers their checks use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rules/payload_format.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"
#include "tools/packer/pe/rebuild.h"

namespace fuzz {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

/// The input as read, and the executable the rewrite made of it.
struct Rebuilt {
  pe::Image image;
  pe::ResourceTree tree;  // as read, the payload set
  pe::Output out;
  pe::Bytes joined;  // the output's pieces, one after another
};

/// Reads `file` and rewrites it with `payload` as the payload resource;
/// nothing when the reader or the rewriter refuses it (with pe::Error).
inline std::optional<Rebuilt> rebuild_with_payload(std::span<const std::uint8_t> file,
                                                   std::span<const std::uint8_t> payload) {
  Rebuilt r;
  try {
    r.image = pe::parse(file);
    r.tree = pe::read_resources(r.image);
    pe::set_resource(r.tree, payload_format::resource_type, payload_format::resource_id,
                     payload_format::resource_language, payload);
    r.out = pe::rebuild(r.image, r.tree);
  } catch (const pe::Error &) {
    return std::nullopt;
  }
  for (auto piece : r.out.pieces) r.joined.insert(r.joined.end(), piece.begin(), piece.end());
  return r;
}

}  // namespace fuzz
