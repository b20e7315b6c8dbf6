// Icon files (.ico) as the packer takes them for the launcher's icon: the
// images go into RT_ICON resources byte for byte, and their directory
// becomes the RT_GROUP_ICON that names them by id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/packer/errors.h"
#include "tools/packer/pe/image.h"

namespace packer {

/// One image of an icon file, as its directory entry describes it.
struct IconImage {
  std::uint8_t width = 0;   // 0 stands for 256 (or more, for a PNG)
  std::uint8_t height = 0;
  std::uint8_t colors = 0;
  std::uint8_t reserved = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::span<const std::uint8_t> data;  // into the file's bytes
};

/// An icon file may not be larger than this.
inline constexpr std::size_t max_icon_file_bytes = 16u << 20;

/// The images of the icon file `file` (named `name` in messages). Refused
/// with an InputError unless the header is that of an icon (not a cursor),
/// it holds at least one image, and every image lies inside the file behind
/// the directory, shares no byte with another, and is a PNG or a bitmap
/// whose own size and byte count agree with its directory entry.
std::vector<IconImage> read_icon_file(std::span<const std::uint8_t> file, const std::string &name);

/// The RT_GROUP_ICON data for `images`, naming them by the RT_ICON ids
/// `first_id`, `first_id + 1`, ... in their order.
pe::Bytes icon_group(const std::vector<IconImage> &images, std::uint16_t first_id);

}  // namespace packer
