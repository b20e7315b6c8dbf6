// Content for records and payloads: bytes from a seed, so that a case makes
// the same bytes at every run and a failure can be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

/// splitmix64: the one source of chance in the tests, seeded by the case.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

/// For pseudo_random: chance in every byte.
constexpr std::size_t incompressible = 0;

/// `size` bytes from `seed`, the same for the same seed. Runs of `run`
/// bytes of a slowly counting value alternate with runs of chance, so that
/// the content is large yet quick to compress to about half, and holds no
/// long run of one byte (which the compressor would write as a block of its
/// own). With `run` incompressible every byte is chance: large records then
/// really take their size in the frame too.
Bytes pseudo_random(std::size_t size, std::uint64_t seed, std::size_t run = 4096);

void append(Bytes *to, const Bytes &bytes);

/// Whether `part` is `whole` or a beginning of it (empty included): what a
/// file holds that a start ended while it was being written.
bool is_beginning_of(const Bytes &part, const Bytes &whole);
Bytes concat(std::initializer_list<Bytes> parts);

/// The CRC-32 of `size` zero bytes, computed in pieces: sizes past 4 GiB
/// are fine.
std::uint32_t crc_of_zeros(std::uint64_t size);

}  // namespace test_support
