// Zstandard frames written byte by byte, for the shapes that the compressor
// never writes: chosen window descriptors and content size fields, raw, RLE
// and empty blocks, reserved block types, skippable frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "tests/support/content.h"

namespace test_support {

/// The most content one block may hold.
constexpr std::size_t largest_block = 128u << 10;

/// A frame header with `window_descriptor` and no content size, checksum
/// or dictionary.
Bytes frame_header(std::uint8_t window_descriptor);

/// A single-segment frame header whose content size field, of
/// `size_field_bytes` (1, 2, 4 or 8), holds `content_size`.
Bytes single_segment_header(int size_field_bytes, std::uint64_t content_size);

/// A block header of `type` (0 raw, 1 RLE, 2 compressed, 3 reserved) and
/// `size`, then `body` as it is.
Bytes block(unsigned type, bool last, std::uint32_t size, const Bytes &body);
Bytes raw_block(const Bytes &data, bool last = false);
Bytes rle_block(std::uint8_t byte, std::uint32_t count, bool last = false);

/// `content` in raw blocks of at most largest_block bytes; one empty block
/// when it is empty. `last` marks the final block.
Bytes raw_blocks(const Bytes &content, bool last);

/// `count` zero bytes in RLE blocks, none of them the last.
Bytes zero_blocks(std::uint64_t count);

/// A frame header with `window_descriptor`, then `blocks`.
Bytes hand_frame(std::uint8_t window_descriptor, std::initializer_list<Bytes> blocks);

/// A whole frame of `content` in raw blocks.
Bytes raw_frame(std::uint8_t window_descriptor, const Bytes &content);

/// A skippable frame: the decoder passes over its bytes and yields nothing.
Bytes skippable_frame(const Bytes &data);

/// The window that a window descriptor declares.
std::uint64_t descriptor_window(std::uint8_t descriptor);

}  // namespace test_support
