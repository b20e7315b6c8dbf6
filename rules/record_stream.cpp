/*
 * Works as a state machine over bytes that arrive in pieces: `part` holds the field that comes
 * next, and each call of `next` goes on from there until one event. Names and numbers are gathered
 * in `field` across calls, while content is handed out in place, as a pointer into the caller's
 * bytes. `start` must run before the first `next`. A record passes through name, size, checksum
 * and content and returns to the name; an empty or overlong name leaves the reader in `after_end`
 * until the next `start`.
 */
#include "rules/record_stream.h"

#include <string.h>

#include "rules/little_endian.h"

namespace record_stream {

namespace {

/// Adds the bytes of [*at, end) that the field of `bytes` bytes still
/// lacks; true once it is complete.
bool fill_field(Reader *reader, const unsigned char **at, const unsigned char *end, size_t bytes) {
  // With 8 bytes asked for and 5 held, a piece of 10 gives 3 and leaves `*at` on the next field; a
  // piece of 2 makes 7 held, which wait for the next call.
  size_t const wanted = bytes - reader->field_bytes;
  size_t const given = static_cast<size_t>(end - *at);
  size_t const taken = given < wanted ? given : wanted;
  // A piece may be empty, and then may be null: memcpy takes no null.
  if (taken > 0) memcpy(reader->field + reader->field_bytes, *at, taken);
  reader->field_bytes += taken;
  reader->bytes += taken;
  *at += taken;
  if (reader->field_bytes < bytes) return false;
  reader->field_bytes = 0;
  return true;
}

Event read_name(Reader *reader, const unsigned char **at, const unsigned char *end) {
  while (fill_field(reader, at, end, 2)) {
    char16_t const unit = load_le16(reader->field);
    if (unit == 0) {
      reader->name[reader->name_units] = u'\0';
      if (reader->name_units == 0) {
        reader->part = after_end;
        return end_read;
      }
      reader->part = in_size;
      return name_read;
    }
    // The zero unit is tested before this limit, so a name of exactly max_name_units is still
    // accepted; the array's one extra place takes its zero.
    if (reader->name_units == payload_format::max_name_units) {
      reader->name[reader->name_units] = u'\0';
      reader->part = after_end;
      return name_too_long;
    }
    reader->name[reader->name_units++] = unit;
  }
  return needs_bytes;
}

/// The record's content is complete: the next name follows.
Event end_record(Reader *reader) {
  reader->part = in_name;
  reader->name_units = 0;
  return record_read;
}

Event read_content(Reader *reader, const unsigned char **at, const unsigned char *end) {
  // Tested before the piece is looked at, so an empty file, or one whose last byte was just handed
  // out, gives record_read without further bytes.
  if (reader->content_left == 0) return end_record(reader);
  size_t const given = static_cast<size_t>(end - *at);
  if (given == 0) return needs_bytes;
  size_t const taken = reader->content_left < given ? static_cast<size_t>(reader->content_left) : given;
  reader->piece = *at;
  reader->piece_bytes = taken;
  reader->content_left -= taken;
  reader->bytes += taken;
  *at += taken;
  return content_read;
}

}  // namespace

void start(Reader *reader) {
  reader->part = in_name;
  reader->field_bytes = 0;
  reader->name[0] = u'\0';
  reader->name_units = 0;
  reader->size = 0;
  reader->stored_crc = 0;
  reader->content_left = 0;
  reader->piece = nullptr;
  reader->piece_bytes = 0;
  reader->records = 0;
  reader->bytes = 0;
}

Event next(Reader *reader, const unsigned char **at, const unsigned char *end) {
  switch (reader->part) {
    case in_name: return read_name(reader, at, end);
    case in_size:
      if (!fill_field(reader, at, end, 8)) return needs_bytes;
      reader->size = load_le64(reader->field);
      reader->part = in_checksum;
      return size_read;
    case in_checksum:
      if (!fill_field(reader, at, end, 4)) return needs_bytes;
      reader->stored_crc = load_le32(reader->field);
      reader->content_left = reader->size;
      ++reader->records;
      reader->part = in_content;
      return header_read;
    case in_content: return read_content(reader, at, end);
    case after_end: break;
  }
  // The unit count tells the two ends apart: 0 after the end record, max_name_units after an
  // overlong name.
  return reader->name_units == 0 ? end_read : name_too_long;
}

}  // namespace record_stream
