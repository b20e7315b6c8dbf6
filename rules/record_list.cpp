#include "rules/record_list.h"

#include <string.h>
#include <zlib.h>

#include "rules/little_endian.h"
#include "rules/payload_format.h"

namespace record_list {

namespace {

/// True when `count` entries fill the `length` bytes at `at` exactly.
bool entries_fit(const unsigned char *at, size_t length, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (length < entry_fixed_size) return false;
    size_t const units = static_cast<size_t>(load_le(at, 2));
    if (units == 0 || units > payload_format::max_name_units) return false;
    size_t const entry_size = entry_fixed_size + 2 * units;
    if (length < entry_size) return false;
    // A zero unit would end the name early in the data stream.
    for (size_t u = 0; u < units; ++u)
      if (at[2 + 2 * u] == 0 && at[3 + 2 * u] == 0) return false;
    at += entry_size;
    length -= entry_size;
  }
  return length == 0;
}

}  // namespace

Found find(const unsigned char *data, size_t length) {
  Found found = {absent, nullptr, 0, 0};
  if (length < frame_header_size || load_le(data, 4) != frame_magic) return found;
  uint64_t const content = load_le(data + 4, 4);
  if (content < sizeof marker || memcmp(data + frame_header_size, marker, sizeof marker) != 0) return found;
  // Ours by its marker: from here on a fault makes the list damaged.
  found.status = damaged;
  if (content > length - frame_header_size || content < fixed_size) return found;
  found.frame_bytes = frame_header_size + static_cast<size_t>(content);
  const unsigned char *const list = data + frame_header_size;
  size_t const checked = static_cast<size_t>(content) - 4;
  uint32_t const stored = static_cast<uint32_t>(load_le(list + checked, 4));
  if (static_cast<uint32_t>(crc32_z(0, list, checked)) != stored) return found;
  uint32_t const count = static_cast<uint32_t>(load_le(list + sizeof marker, 4));
  const unsigned char *const entries = list + sizeof marker + 4;
  if (!entries_fit(entries, checked - sizeof marker - 4, count)) return found;
  found.status = sound;
  found.entries = entries;
  found.count = count;
  return found;
}

const unsigned char *read_entry(const unsigned char *at, Entry *entry) {
  entry->units = static_cast<size_t>(load_le(at, 2));
  entry->name = at + 2;
  at += 2 + 2 * entry->units;
  entry->size = load_le(at, 8);
  entry->stored_crc = static_cast<uint32_t>(load_le(at + 8, 4));
  return at + 12;
}

}  // namespace record_list
