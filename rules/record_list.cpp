#include "rules/record_list.h"

#include <string.h>
#include <zlib.h>
#include <zstd.h>

#include "rules/little_endian.h"
#include "rules/payload_format.h"

namespace record_list {

namespace {

/// True when `count` entries fill the `length` bytes at `at` exactly.
bool entries_fit(const unsigned char *at, size_t length, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (length < entry_fixed_size) return false;
    size_t const units = load_le16(at);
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

// Record streams beyond this many bytes are no payload's: keeps every sum
// below overflow.
constexpr uint64_t stream_limit = uint64_t{1} << 62;

/// The bytes record `entry` takes in the decoded stream, header included,
/// or 0 when that is beyond any payload.
uint64_t stream_bytes(const Entry &entry) {
  if (entry.size >= stream_limit) return 0;
  return payload_format::record_header_size(entry.units) + entry.size;
}

/// The records of a list walked in stream order: where the current one
/// begins and ends in the decoded stream (record = count: the end record).
struct StreamWalk {
  const unsigned char *at;
  uint32_t record;
  uint32_t count;
  uint64_t start;
  uint64_t end;
};

/// Takes `walk` to record `walk.record`'s span, its start being the end of
/// the one before; false when the stream would be beyond any payload.
bool take_span(StreamWalk *walk) {
  walk->start = walk->end;
  if (walk->record == walk->count) {
    walk->end = walk->start + 2;
    return true;
  }
  Entry entry;
  walk->at = read_entry(walk->at, &entry);
  uint64_t const bytes = stream_bytes(entry);
  if (bytes == 0 || walk->start + bytes >= stream_limit) return false;
  walk->end = walk->start + bytes;
  return true;
}

/// True when the frame table describes the record stream of the entries:
/// frames back to back from 0, none empty, each beginning at the record and
/// offset that the entries give for its position, the contents adding up
/// to every record and the end record.
bool frames_fit(const Found &found) {
  if (found.frames == 0) return false;
  StreamWalk walk = {found.entries, 0, found.count, 0, 0};
  if (!take_span(&walk)) return false;
  uint64_t offset = 0;
  uint64_t position = 0;
  for (uint32_t f = 0; f < found.frames; ++f) {
    Frame const frame = read_frame(found, f);
    if (frame.offset != offset || frame.compressed == 0 || frame.content == 0 ||
        frame.compressed >= stream_limit || frame.content >= stream_limit)
      return false;
    while (walk.record < walk.count && position >= walk.end) {
      ++walk.record;
      if (!take_span(&walk)) return false;
    }
    if (frame.record != walk.record || frame.record_offset != position - walk.start) return false;
    offset += frame.compressed;
    position += frame.content;
    if (offset >= stream_limit || position >= stream_limit) return false;
  }
  while (walk.record < walk.count) {
    ++walk.record;
    if (!take_span(&walk)) return false;
  }
  return position == walk.end;
}

/// `found`, sound when its entries (in place) and its frame table hold.
Found checked(Found found) {
  found.status = damaged;
  if (!entries_fit(found.entries, found.entries_bytes, found.count)) return found;
  if (found.frame_table != nullptr && !frames_fit(found)) return found;
  found.status = sound;
  return found;
}

Found find_v1(Found found, const unsigned char *list, size_t content) {
  if (content < fixed_size_v1) return found;
  size_t const checked_bytes = content - 4;
  uint32_t const stored = load_le32(list + checked_bytes);
  if (static_cast<uint32_t>(crc32_z(0, list, checked_bytes)) != stored) return found;
  found.count = load_le32(list + sizeof marker_v1);
  found.entries = list + sizeof marker_v1 + 4;
  found.stored = found.entries;
  found.entries_bytes = found.stored_bytes = checked_bytes - sizeof marker_v1 - 4;
  return checked(found);
}

}  // namespace

Found find(const unsigned char *data, size_t length) {
  Found found = {absent, nullptr, 0, 0, 0, nullptr, nullptr, 0, 0};
  if (length < frame_header_size || load_le32(data) != frame_magic) return found;
  uint64_t const content = load_le32(data + 4);
  const unsigned char *const list = data + frame_header_size;
  if (content < sizeof marker) return found;
  bool const v1 = memcmp(list, marker_v1, sizeof marker_v1) == 0;
  if (!v1 && memcmp(list, marker, sizeof marker) != 0) return found;
  // Ours by its marker: from here on a fault makes the list damaged.
  found.status = damaged;
  if (content > length - frame_header_size) return found;
  found.list_bytes = frame_header_size + static_cast<size_t>(content);
  if (v1) return find_v1(found, list, static_cast<size_t>(content));
  if (content < fixed_size) return found;
  size_t const checked_bytes = static_cast<size_t>(content) - 4;
  uint32_t const stored_crc = load_le32(list + checked_bytes);
  if (static_cast<uint32_t>(crc32_z(0, list, checked_bytes)) != stored_crc) return found;
  found.count = load_le32(list + 4);
  found.frames = load_le32(list + 8);
  found.stored_bytes = load_le32(list + 12);
  found.entries_bytes = load_le32(list + 16);
  size_t const head = sizeof marker + 4 * 4;
  uint64_t const table_bytes = uint64_t{found.frames} * frame_entry_size;
  if (table_bytes + found.stored_bytes != checked_bytes - head) return found;
  found.frame_table = list + head;
  found.stored = found.frame_table + table_bytes;
  if (found.stored_bytes != found.entries_bytes) {
    found.status = packed;
    return found;
  }
  found.entries = found.stored;
  return checked(found);
}

Found unpack(const Found &packed_list, unsigned char *into) {
  Found found = packed_list;
  found.status = damaged;
  // Exactly one frame that states and decodes to exactly the stated entries.
  if (ZSTD_getFrameContentSize(found.stored, found.stored_bytes) != found.entries_bytes ||
      ZSTD_findFrameCompressedSize(found.stored, found.stored_bytes) != found.stored_bytes)
    return found;
  size_t const got = ZSTD_decompress(into, found.entries_bytes, found.stored, found.stored_bytes);
  if (ZSTD_isError(got) || got != found.entries_bytes) return found;
  found.entries = into;
  return checked(found);
}

const unsigned char *read_entry(const unsigned char *at, Entry *entry) {
  entry->units = load_le16(at);
  entry->name = at + 2;
  at += 2 + 2 * entry->units;
  entry->size = load_le64(at);
  entry->stored_crc = load_le32(at + 8);
  return at + 12;
}

Frame read_frame(const Found &found, uint32_t i) {
  const unsigned char *const at = found.frame_table + size_t{i} * frame_entry_size;
  return {load_le64(at), load_le64(at + 8), load_le64(at + 16), load_le32(at + 24),
          load_le64(at + 28)};
}

}  // namespace record_list
