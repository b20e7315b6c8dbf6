// The version block (RT_VERSION): a tree of nodes, each a key, a value
// (binary or text) and children. The root, VS_VERSION_INFO, holds the
// fixed file information; below it StringFileInfo holds one string table
// per language and code page, and VarFileInfo the translations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"

namespace packer {

struct VersionNode {
  std::u16string key;
  bool text = false;  // wType 1: the value is UTF-16 text
  pe::Bytes value;    // text: its units with the terminator, little-endian
  std::vector<VersionNode> children;
};

/// The node tree of a version block; a pe::Error says what is wrong with a
/// damaged one.
VersionNode read_version_block(std::span<const std::uint8_t> block);

/// The bytes of a version block; refused (pe::Error) when a node would not
/// fit the 16-bit lengths of the format.
pe::Bytes write_version_block(const VersionNode &root);

/// What the packer changes in a version block.
struct VersionChanges {
  std::optional<std::array<std::uint16_t, 4>> version;              // the fixed file and product versions
  std::vector<std::pair<std::u16string, std::u16string>> strings;  // set in every string table
};

/// The value of string `key` in the first string table of the first
/// version block of `resources`; empty when there is none or the block
/// does not read.
std::u16string first_version_string(const pe::ResourceTree &resources, std::u16string_view key);

/// `old` (nothing: a block of this program's defaults) with `changes`
/// made: every other field and string stays as it was.
pe::Bytes changed_version_block(std::optional<std::span<const std::uint8_t>> old, const VersionChanges &changes);

}  // namespace packer
