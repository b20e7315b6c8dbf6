// Little-endian numbers as the payload container, its record list and PE
// files store them, read from bytes at any alignment.
#pragma once

#include <stdint.h>

/// The `bytes`-byte little-endian number at `at`, `bytes` from 1 to 8.
inline uint64_t load_le(const unsigned char *at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}
