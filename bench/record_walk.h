// Walking the decoded record list of a payload as it streams out of the
// decoder: name (UTF-16LE, zero-terminated), u64 LE size, u32 LE CRC-32,
// content; an empty name ends the list. Portable, so that the Windows and
// the native reference programs parse the list with the same code and only
// the file work differs between them.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/capacities.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"
#include "rules/record_stream.h"

namespace bench {

/// The size of the decoder's output buffer, the same as the launcher's.
inline constexpr std::size_t decode_buffer_size = payload_buffer_size;

/// Calls `use(const std::uint8_t *, std::size_t)` with every filled piece
/// of the one 128 KiB output buffer while `frame` (the bytes after the
/// container's magic) decodes; gives the number of decoded bytes.
template <typename Use>
std::uint64_t decode_frame(const std::uint8_t *frame, std::size_t length, Use use) {
  ZSTD_DStream *const decoder = ZSTD_createDStream();
  if (decoder == nullptr) throw std::runtime_error("cannot create the decoder");
  std::vector<std::uint8_t> buffer(decode_buffer_size);
  ZSTD_inBuffer input{frame, length, 0};
  std::uint64_t total = 0;
  for (;;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    std::size_t const result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result)) {
      ZSTD_freeDStream(decoder);
      throw std::runtime_error(std::string("decoding failed: ") + ZSTD_getErrorName(result));
    }
    if (output.pos > 0) use(static_cast<const std::uint8_t *>(buffer.data()), output.pos);
    total += output.pos;
    // A frame is complete when the decoder says so and has nothing held back.
    if (result == 0 && output.pos < output.size) break;
    if (input.pos == input.size && output.pos == 0) {
      ZSTD_freeDStream(decoder);
      throw std::runtime_error("the frame ends early");
    }
  }
  ZSTD_freeDStream(decoder);
  return total;
}

/// Splits the decoded bytes into records with the launcher's rules'
/// reader (rules/record_stream.h). `Sink` has
///   begin(const std::u16string &name, std::uint64_t size, std::uint32_t crc)
///   content(const std::uint8_t *, std::size_t)
///   end()
template <typename Sink>
class RecordWalker {
 public:
  explicit RecordWalker(Sink &sink) : sink_(sink) { record_stream::start(&reader_); }

  void feed(const std::uint8_t *bytes, std::size_t n) {
    const std::uint8_t *const end = bytes + n;
    for (;;) {
      switch (record_stream::next(&reader_, &bytes, end)) {
        case record_stream::needs_bytes: return;
        case record_stream::end_read: finished_ = true; return;
        case record_stream::name_too_long: throw std::runtime_error("a record name is too long");
        case record_stream::header_read:
          sink_.begin(std::u16string(reader_.name, reader_.name_units), reader_.size, reader_.stored_crc);
          break;
        case record_stream::content_read: sink_.content(reader_.piece, reader_.piece_bytes); break;
        case record_stream::record_read: sink_.end(); break;
        case record_stream::name_read:
        case record_stream::size_read: break;
      }
    }
  }

  bool finished() const { return finished_; }
  std::uint64_t records() const { return reader_.records; }

 private:
  Sink &sink_;
  record_stream::Reader reader_;
  bool finished_ = false;
};

/// The sound record list at `data` (the bytes after the magic), its
/// entries decoded into `entries` where they are stored compressed.
inline record_list::Found sound_list(const std::uint8_t *data, std::size_t length, std::vector<std::uint8_t> &entries) {
  record_list::Found list = record_list::find(data, length);
  if (list.status == record_list::packed) {
    entries.resize(list.entries_bytes);
    list = record_list::unpack(list, entries.data());
  }
  if (list.status != record_list::sound) throw std::runtime_error("the payload has no sound record list");
  return list;
}

/// The CRC-32 as a record stores it.
inline std::uint32_t stored_form(unsigned long crc) {
  return payload_format::stored_crc(static_cast<std::uint32_t>(crc));
}

}  // namespace bench
