// Payloads for the reading side's cases, portable so that both trees run
// them: frames from the payload writer, the shapes the stream must read,
// and the damaged containers and headers that end a start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "tests/support/content.h"

namespace test_support {

/// Bytes [from, to) of `bytes`.
Bytes slice(const Bytes &bytes, std::size_t from, std::size_t to);

/// A frame from the payload writer; a low level keeps the tests quick.
Bytes frame_of(const Bytes &content);

// Window descriptors for the frames made by hand (tests/support/frames.h),
// for the shapes the compressor never writes.
constexpr std::uint8_t window_128k = 0x38;      // exponent 7: 2^17 bytes
constexpr std::uint8_t window_at_limit = 0x88;  // exponent 17: 2^27 bytes

/// A frame that decodes to nothing: its header and one empty last block.
Bytes empty_frame();

/// A payload resource, magic first, made by `resource`.
struct PayloadCase {
  const char *label;
  Bytes (*resource)();
};

inline void PrintTo(const PayloadCase &payload_case, std::ostream *os) { *os << payload_case.label; }

/// Payloads whose record stream cannot be decoded to its end record: each
/// ends a start with "Error, couldn't decode attached data." (exit 2).
std::vector<PayloadCase> undecodable_payloads();

/// Resources that hold no payload header (the magic): each ends a start
/// with "Error, couldn't find attached data header." (exit 2).
std::vector<PayloadCase> headerless_resources();

}  // namespace test_support
