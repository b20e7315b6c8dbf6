// `korbix-pack extract`: the files of a packed exe's payload written into a
// folder of the publisher's, on Linux or Windows, under the names the
// launcher would give them, so that one can look inside an exe without
// starting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace packer {

struct Extracted {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

/// Writes every record of the sound `payload` (checked whole before) below
/// `folder`, which must be new or empty, so that nothing in it is
/// replaced: each record name split at '\' (and '/', which Windows takes
/// for one), directories made as needed, one spelling for a directory
/// whatever the case its names give it, as on Windows. Every file is
/// created new (never through a link) and its CRC-32 compared with the
/// record's. Problems are InputErrors; a damaged payload is a pe::Error.
Extracted extract_tree(std::span<const std::uint8_t> payload, const std::filesystem::path &folder);

}  // namespace packer
