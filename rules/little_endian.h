// Little-endian numbers as the payload container, its record list, the
// stored configuration and PE files store them, read and written at any
// alignment. The one rule for every such field: the launcher reads with
// load_le (load_le16/32/64 by the field's width); the packer reads with it
// and writes with store_le (store_le16/32/64) and append_le.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// The `bytes`-byte little-endian number at `at`, `bytes` from 1 to 8.
inline uint64_t load_le(const unsigned char *at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

/// Writes the low `bytes` bytes of `value` at `at`, little-endian, `bytes`
/// from 1 to 8.
inline void store_le(unsigned char *at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

/// The fields of the formats by their width, typed as they are stored.
inline uint16_t load_le16(const unsigned char *at) { return static_cast<uint16_t>(load_le(at, 2)); }
inline uint32_t load_le32(const unsigned char *at) { return static_cast<uint32_t>(load_le(at, 4)); }
inline uint64_t load_le64(const unsigned char *at) { return load_le(at, 8); }
inline void store_le16(unsigned char *at, uint16_t value) { store_le(at, value, 2); }
inline void store_le32(unsigned char *at, uint32_t value) { store_le(at, value, 4); }
inline void store_le64(unsigned char *at, uint64_t value) { store_le(at, value, 8); }

/// Appends the low `bytes` bytes of `value` to `out`, little-endian: for
/// a growing vector of unsigned chars (the packer's formats), which the
/// launcher, with its fixed buffers, never uses.
template <typename ByteVector>
void append_le(ByteVector &out, uint64_t value, int bytes) {
  size_t const at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  store_le(out.data() + at, value, bytes);
}
