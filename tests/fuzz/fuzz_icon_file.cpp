// The icon file reader on arbitrary bytes: an icon file is refused with an
// InputError or gives images that lie inside it, one behind the other's
// end at most, and a group that names every one of them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/packer/ico_file.h"
#include "tools/packer/app_tree.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::size_t u16_at(const pe::Bytes &data, std::size_t at) { return data[at] | std::size_t{data[at + 1]} << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> const file(data, size);
  std::vector<packer::IconImage> images;
  try {
    images = packer::read_icon_file(file, "fuzz.ico");
  } catch (const packer::InputError &) {
    return 0;
  }
  require(!images.empty());
  for (const packer::IconImage &image : images) {
    require(!image.data.empty());
    require(image.data.data() >= file.data() && image.data.data() + image.data.size() <= file.data() + file.size());
  }
  // The group: a 6-byte header and 14 bytes per image, ids counted from 1.
  pe::Bytes const group = packer::icon_group(images, 1);
  require(group.size() == 6 + 14 * images.size());
  require(u16_at(group, 4) == images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::size_t const at = 6 + 14 * i;
    require(u16_at(group, at + 12) == i + 1);
    require((u16_at(group, at + 8) | u16_at(group, at + 10) << 16) == images[i].data.size());
  }
  return 0;
}
