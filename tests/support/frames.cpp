/*
 * Builds Zstandard frames from separate byte strings: a header, then blocks, each with its own
 * three-byte header. hand_frame and raw_frame join them, or a test does so itself. Sizes, types
 * and last flags are written as given and not checked against each other, so a frame can
 * contradict itself.
 */
#include "tests/support/frames.h"

#include <algorithm>

namespace test_support {

namespace {

Bytes const frame_magic = {0x28, 0xb5, 0x2f, 0xfd};

void append_little_endian(Bytes *to, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) to->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes frame_header(std::uint8_t window_descriptor) { return concat({frame_magic, {0x00, window_descriptor}}); }

Bytes single_segment_header(int size_field_bytes, std::uint64_t content_size) {
  // Indexed by the field's width: 1, 2, 4 and 8 bytes give the codes 0 to 3, which go into the top
  // two bits. A width of 4 gives (2 << 6) | 0x20 = 0xa0.
  static const std::uint8_t flag[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
  Bytes header = concat({frame_magic, {static_cast<std::uint8_t>((flag[size_field_bytes] << 6) | 0x20)}});
  // The two-byte field holds the size less 256.
  append_little_endian(&header, size_field_bytes == 2 ? content_size - 256 : content_size, size_field_bytes);
  return header;
}

Bytes block(unsigned type, bool last, std::uint32_t size, const Bytes &body) {
  Bytes out;
  // Bit 0 is the last flag, the next two the type, the rest the size: a last raw block of 5 bytes
  // gives 1 | 0 | 40 = 41.
  append_little_endian(&out, (last ? 1u : 0u) | (type << 1) | (size << 3), 3);
  append(&out, body);
  return out;
}

Bytes raw_block(const Bytes &data, bool last) { return block(0, last, static_cast<std::uint32_t>(data.size()), data); }

Bytes rle_block(std::uint8_t byte, std::uint32_t count, bool last) { return block(1, last, count, {byte}); }

Bytes raw_blocks(const Bytes &content, bool last) {
  Bytes out;
  std::size_t from = 0;
  // Runs once even for empty content, which still needs a block to carry `last`.
  do {
    std::size_t const to = std::min(content.size(), from + largest_block);
    append(&out, raw_block(Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                                 content.begin() + static_cast<std::ptrdiff_t>(to)),
                           last && to == content.size()));
    from = to;
  } while (from < content.size());
  return out;
}

Bytes zero_blocks(std::uint64_t count) {
  Bytes out;
  for (std::uint64_t left = count; left > 0;) {
    std::uint64_t const n = std::min<std::uint64_t>(left, largest_block);
    append(&out, rle_block(0, static_cast<std::uint32_t>(n)));
    left -= n;
  }
  return out;
}

Bytes hand_frame(std::uint8_t window_descriptor, std::initializer_list<Bytes> blocks) {
  Bytes out = frame_header(window_descriptor);
  for (const Bytes &b : blocks) append(&out, b);
  return out;
}

Bytes raw_frame(std::uint8_t window_descriptor, const Bytes &content) {
  return concat({frame_header(window_descriptor), raw_blocks(content, true)});
}

Bytes skippable_frame(const Bytes &data) {
  Bytes out = {0x50, 0x2a, 0x4d, 0x18};
  append_little_endian(&out, data.size(), 4);
  append(&out, data);
  return out;
}

std::uint64_t descriptor_window(std::uint8_t descriptor) {
  // The upper five bits choose a power of two, the lower three add eighths of it: 0x0b gives 2048
  // + 3 * 256 = 2816.
  std::uint64_t const base = 1ull << (10 + (descriptor >> 3));
  return base + (base / 8) * (descriptor & 7);
}

}  // namespace test_support
