// Writing a copy of an executable with a rebuilt resource section.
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
// The resource section's data starts at a page boundary of the file
// (zeros before it), so that the loader maps the payload in place
// whatever the file alignment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"

namespace pe {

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

}  // namespace pe
