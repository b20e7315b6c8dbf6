// Reading the decoded record stream of a payload (rules/payload_format.h):
// every record's name (UTF-16LE code units and a zero unit), its u64 LE
// size and u32 LE stored CRC-32, then its content; a record with an empty
// name ends the stream. The one reader for everything that takes records
// out of decoded bytes: it is handed the bytes as they come, in pieces of
// any size, and stops at every field, so that a caller checks each one
// where it stands. It allocates nothing: the name is held in the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rules/payload_format.h"

namespace record_stream {

/// The field the reader stands in.
enum Part { in_name, in_size, in_checksum, in_content, after_end };

enum Event {
  needs_bytes,    // every byte handed over is read: hand over more
  name_read,      // a record's name is complete, in `name` (zero-terminated); its size follows
  size_read,      // its size is in `size`; its CRC-32 follows
  header_read,    // its stored CRC-32 is in `stored_crc`; its `size` bytes of content follow
  content_read,   // `piece` holds `piece_bytes` of its content, read in place
  record_read,    // its content is complete
  end_read,       // the end record: nothing of the stream is left
  name_too_long,  // a name holds more than max_name_units units before its zero one
};

struct Reader {
  Part part;
  unsigned char field[8];
  size_t field_bytes;
  char16_t name[payload_format::max_name_units + 1];
  size_t name_units;
  uint64_t size;
  uint32_t stored_crc;
  uint64_t content_left;
  const unsigned char *piece;
  size_t piece_bytes;
  uint64_t records;  // records whose header has been read
  uint64_t bytes;    // bytes of the stream read
};

/// Sets `reader` to the start of a stream.
void start(Reader *reader);

/// Reads from the bytes [*at, end) up to the next event and moves `*at`
/// past what it read. After end_read or name_too_long it reads nothing
/// more and gives that event again.
Event next(Reader *reader, const unsigned char **at, const unsigned char *end);

}  // namespace record_stream
