/*
 * Makes repeatable test bytes from a seed, joins and compares them, and computes checksums of
 * zeros without holding them all in memory.
 */
#include "tests/support/content.h"

#include <zlib.h>

#include <algorithm>

namespace test_support {

Bytes pseudo_random(std::size_t size, std::uint64_t seed, std::size_t run) {
  Random random{seed};
  Bytes bytes(size);
  // The test for incompressible comes first because its value, 0, would otherwise be a divisor.
  // With run 4096, bytes 0 to 4095 hold 0 to 15, each 256 times, and bytes 4096 to 8191 are
  // random.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = run == incompressible || (i / run) % 2 == 1 ? static_cast<std::uint8_t>(random.next())
                                                           : static_cast<std::uint8_t>(i >> 8);
  return bytes;
}

void append(Bytes *to, const Bytes &bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }

bool is_beginning_of(const Bytes &part, const Bytes &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) append(&out, part);
  return out;
}

std::uint32_t crc_of_zeros(std::uint64_t size) {
  static Bytes const zeros(16u << 20, 0);
  uLong crc = crc32_z(0, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32_z(crc, zeros.data(), n);
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace test_support
