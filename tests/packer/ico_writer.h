// Icon files for the tests, written here rather than taken from anywhere:
// a 32-bit bitmap image and a PNG image (compressed with zlib), and the
// .ico directory around them. Portable C++, for the native tests and the
// Windows ones alike.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ico_writer {

inline void put(std::string &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline void put_be(std::string &out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline std::uint32_t crc(const std::string &bytes) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

/// A PNG of `width` x `height` RGBA pixels in a pattern seeded by `seed`.
inline std::string png_image(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 4; ++c) raw.push_back(static_cast<char>((x * 7 + y * 3 + c * 61 + seed) & 0xFF));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(size, '\0');
  compress(reinterpret_cast<Bytef *>(compressed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
           static_cast<uLong>(raw.size()));
  compressed.resize(size);
  auto chunk = [](std::string &out, const char *type, const std::string &data) {
    put_be(out, static_cast<std::uint32_t>(data.size()));
    std::string const body = std::string(type, 4) + data;
    out += body;
    put_be(out, crc(body));
  };
  std::string header;
  put_be(header, width);
  put_be(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", compressed);
  chunk(out, "IEND", "");
  return out;
}

/// An icon bitmap: BITMAPINFOHEADER (height doubled for the AND mask),
/// 32-bit pixels bottom-up, then the AND mask.
inline std::string bitmap_image(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::string out;
  put(out, 40, 4);
  put(out, width, 4);
  put(out, 2 * height, 4);
  put(out, 1, 2);   // planes
  put(out, 32, 2);  // bits per pixel
  for (int i = 0; i < 6; ++i) put(out, 0, 4);  // BI_RGB, sizes, resolutions, colours
  for (std::uint32_t i = 0; i < width * height * 4; ++i) out.push_back(static_cast<char>((i * 5 + seed) & 0xFF));
  out.append((width + 31) / 32 * 4 * height, '\0');
  return out;
}

struct Image {
  std::uint8_t width, height;  // 0 for 256
  std::uint16_t bit_count;
  std::string data;
};

/// The .ico file of `images`, in their order, data behind the directory.
inline std::string ico_file(const std::vector<Image> &images) {
  std::string out;
  put(out, 0, 2);
  put(out, 1, 2);
  put(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const Image &image : images) {
    out.push_back(static_cast<char>(image.width));
    out.push_back(static_cast<char>(image.height));
    out.push_back('\0');  // colours: none counted
    out.push_back('\0');
    put(out, 1, 2);
    put(out, image.bit_count, 2);
    put(out, static_cast<std::uint32_t>(image.data.size()), 4);
    put(out, offset, 4);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  for (const Image &image : images) out += image.data;
  return out;
}

/// The tests' usual icon: a 16 x 16 bitmap and a 256 x 256 PNG.
inline std::vector<Image> two_images(unsigned seed = 1) {
  return {{16, 16, 32, bitmap_image(16, 16, seed)}, {0, 0, 32, png_image(256, 256, seed)}};
}

}  // namespace ico_writer
