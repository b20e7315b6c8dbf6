/*
 * Turns the bytes of an icon file into a list of checked images, and such a list into the group
 * directory an exe's resources need. read_icon_file tests the header, then takes the directory
 * entry by entry, picks the PNG or the bitmap check for each image, and last compares the images'
 * byte ranges with one another. The two checks return their finding as text, so that the reader
 * can put the file's name and the image's number before it and throw. The images are views into
 * the caller's buffer, which must outlive them.
 */
#include "tools/packer/ico_file.h"

#include <algorithm>
#include <cstring>

#include "rules/little_endian.h"
#include "tools/packer/errors.h"

namespace packer {

namespace {

constexpr std::size_t header_size = 6;
constexpr std::size_t entry_size = 16;
// Two bytes shorter than a file entry: it ends in a 2-byte resource id where the file has a 4-byte
// offset.
constexpr std::size_t group_entry_size = 14;
constexpr std::size_t bitmap_header_size = 40;  // BITMAPINFOHEADER, the one icons use
constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t png_header_end = 8 + 8 + 13;  // signature, chunk length and type, IHDR data

// PNG numbers are big-endian, unlike the rest of an icon file. The caller must have made sure that
// four bytes exist at `at`.
std::uint32_t be32(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) << 24 | static_cast<std::uint32_t>(data[at + 1]) << 16 |
         static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

/// A directory entry's width or height: 0 stands for 256.
std::uint32_t dimension(std::uint8_t value) { return value == 0 ? 256 : value; }

std::string sized(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

/// Checks a PNG image's header against its directory entry; gives what is
/// wrong, or nothing.
std::string png_problem(const IconImage &image) {
  std::span<const std::uint8_t> const data = image.data;
  // The length test has to come first: it covers the reads at 8 and 12 here and those of width and
  // height, at 16 and 20, below.
  if (data.size() < png_header_end || be32(data, 8) != 13 || std::memcmp(data.data() + 12, "IHDR", 4) != 0)
    return "a PNG without its header chunk";
  std::uint32_t const width = be32(data, 16), height = be32(data, 20);
  // A directory entry holds up to 255; 0 means 256 or more.
  bool const fits = (image.width == 0 ? width >= 256 : width == image.width) &&
                    (image.height == 0 ? height >= 256 : height == image.height);
  // An entry of 0 with a PNG 512 wide passes; an entry of 48 with a PNG 64 wide is refused.
  if (!fits)
    return "a PNG of " + sized(width, height) + " where its entry says " +
           sized(dimension(image.width), dimension(image.height));
  return {};
}

/// Checks a bitmap image (header, colour and AND masks) against its
/// directory entry; gives what is wrong, or nothing.
std::string bitmap_problem(const IconImage &image) {
  std::span<const std::uint8_t> const data = image.data;
  // Forty bytes cover every header field read below, the last of which ends at byte 36.
  if (data.size() < bitmap_header_size || load_le(data.data(), 4) != bitmap_header_size)
    return "neither a PNG nor a bitmap with a 40-byte header";
  // Width and height are signed in this header. A negative height, which marks a top-down bitmap,
  // fails the comparison with the entry, so it never reaches the unsigned arithmetic below.
  auto const width = static_cast<std::int32_t>(load_le(data.data() + 4, 4));
  auto const height = static_cast<std::int32_t>(load_le(data.data() + 8, 4));  // colour and AND mask: twice the image
  std::uint64_t const planes = load_le(data.data() + 12, 2), bits = load_le(data.data() + 14, 2);
  std::uint64_t const compression = load_le(data.data() + 16, 4), colors_used = load_le(data.data() + 32, 4);
  if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
    return "a bitmap of " + std::to_string(bits) + " bits per pixel in " + std::to_string(planes) + " planes";
  if (compression != 0) return "a compressed bitmap, which icons cannot hold";
  // Past this test width is 1 to 256 and height 2 to 512, which keeps the size computation far
  // from overflow.
  if (width != static_cast<std::int32_t>(dimension(image.width)) ||
      height != 2 * static_cast<std::int32_t>(dimension(image.height)))
    return "a bitmap of " + std::to_string(width) + "x" + std::to_string(height / 2) + " where its entry says " +
           sized(dimension(image.width), dimension(image.height));
  if (bits <= 8 && colors_used > (1u << bits)) return "a bitmap with more colours than its bits can index";
  // A count of 0 means a full palette up to 8 bits (4 bits: 16 colours) and no palette above that.
  std::uint64_t const colors = colors_used != 0 ? colors_used : bits <= 8 ? 1u << bits : 0;
  std::uint64_t const rows = static_cast<std::uint64_t>(height) / 2;
  // Rows are padded to whole 4-byte units. For 32x32 at 4 bits a colour row takes 16 bytes and a
  // mask row 4, so the image needs 40 + 4 * 16 + 20 * 32 = 744 bytes.
  std::uint64_t const color_row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  std::uint64_t const mask_row = (static_cast<std::uint64_t>(width) + 31) / 32 * 4;
  std::uint64_t const needed = bitmap_header_size + 4 * colors + (color_row + mask_row) * rows;
  // Bytes left over after the masks are accepted.
  if (needed > data.size())
    return "a bitmap that needs " + std::to_string(needed) + " bytes where its entry gives " +
           std::to_string(data.size());
  return {};
}

}  // namespace

std::vector<IconImage> read_icon_file(std::span<const std::uint8_t> file, const std::string &name) {
  // It throws whenever it is called, so the code after each test can rely on that test having
  // passed.
  auto refuse = [&](const std::string &what) { throw InputError(name + ": " + what); };
  if (file.size() > max_icon_file_bytes) refuse("an icon file larger than 16 MiB");
  if (file.size() < header_size) refuse("not an icon file (too short for its header)");
  // Type 2 gets through here so that the next test can name a cursor file as what it is.
  if (load_le(file.data(), 2) != 0 || (load_le(file.data() + 2, 2) != 1 && load_le(file.data() + 2, 2) != 2))
    refuse("not an icon file (its header is not that of a .ico)");
  if (load_le(file.data() + 2, 2) == 2) refuse("a cursor file, not an icon");
  std::size_t const count = load_le(file.data() + 4, 2);
  if (count == 0) refuse("the icon file holds no images");
  std::size_t const directory_end = header_size + entry_size * count;
  if (directory_end > file.size())
    refuse("the directory of " + std::to_string(count) + " images reaches past the end of the file");

  std::vector<IconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t const at = header_size + entry_size * i;
    std::string const which = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    // Both are 32-bit values held in 64 bits, so their sum in the range test below cannot wrap.
    std::uint64_t const size = load_le(file.data() + at + 8, 4), offset = load_le(file.data() + at + 12, 4);
    if (size == 0) refuse(which + " is empty");
    if (offset < directory_end) refuse(which + " lies inside the header or the directory");
    if (offset + size > file.size()) refuse(which + " reaches past the end of the file");
    IconImage image;
    image.width = file[at];
    image.height = file[at + 1];
    image.colors = file[at + 2];
    image.reserved = file[at + 3];
    image.planes = load_le16(file.data() + at + 4);
    image.bit_count = load_le16(file.data() + at + 6);
    image.data = file.subspan(offset, size);
    // Whatever lacks the PNG signature is judged as a bitmap, hence that check's wording "neither
    // a PNG nor a bitmap".
    bool const png = size >= sizeof png_signature && std::memcmp(image.data.data(), png_signature, 8) == 0;
    std::string const problem = png ? png_problem(image) : bitmap_problem(image);
    if (!problem.empty()) refuse(which + " is " + problem);
    images.push_back(image);
  }

  // Indices are sorted instead of the images, which keep the directory's order for the caller.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return images[a].data.data() < images[b].data.data(); });
  // Since no image is empty, comparing neighbours by start address finds an overlap if there is
  // one. Image 1 at 100 and image 2 at 38 with 70 bytes, ending at 108, are reported as images 1
  // and 2.
  for (std::size_t k = 1; k < count; ++k) {
    const IconImage &before = images[order[k - 1]];
    if (images[order[k]].data.data() < before.data.data() + before.data.size())
      refuse("images " + std::to_string(std::min(order[k - 1], order[k]) + 1) + " and " +
             std::to_string(std::max(order[k - 1], order[k]) + 1) + " share bytes");
  }
  return images;
}

pe::Bytes icon_group(const std::vector<IconImage> &images, std::uint16_t first_id) {
  pe::Bytes out;
  out.reserve(header_size + group_entry_size * images.size());
  // The 6-byte header: reserved 0, type 1 for icons, then the number of images.
  append_le(out, 0, 2);
  append_le(out, 1, 2);
  append_le(out, images.size(), 2);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const IconImage &image = images[i];
    // Width and height go out as read, so 256 stays written as 0.
    out.insert(out.end(), {image.width, image.height, image.colors, image.reserved});
    append_le(out, image.planes, 2);
    append_le(out, image.bit_count, 2);
    append_le(out, image.data.size(), 4);
    // With `first_id` 5 the third image is named 7, so the image data must be stored under ids in
    // this same order.
    append_le(out, first_id + i, 2);
  }
  return out;
}

}  // namespace packer
