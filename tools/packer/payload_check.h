// Reading a payload container back, as the launcher would: for listing
// the records of a built exe and for verifying it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace packer {

struct RecordInfo {
  std::u16string name;
  std::uint64_t size = 0;
  std::uint32_t stored_crc = 0;
};

struct CheckResult {
  std::uint64_t records = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t decoded_bytes = 0;
  std::string problem;  // empty: the container is sound
};

/// Decodes the whole container and checks its fields (magic, the four zero
/// bytes, the trailer), the frames (decodable, nothing left over), every
/// record (name rule, size, CRC-32) and the end record. `each` sees every
/// record header as it is decoded. Stops at the first problem.
CheckResult check_payload(std::span<const std::uint8_t> container,
                          const std::function<void(const RecordInfo &)> &each = {});

}  // namespace packer
