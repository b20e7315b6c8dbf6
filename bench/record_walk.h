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

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"

namespace bench {

/// The size of the decoder's output buffer, the same as the launcher's.
inline constexpr std::size_t decode_buffer_size = 131072;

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

/// Splits the decoded bytes into records. `Sink` has
///   begin(const std::u16string &name, std::uint64_t size, std::uint32_t crc)
///   content(const std::uint8_t *, std::size_t)
///   end()
template <typename Sink>
class RecordWalker {
 public:
  explicit RecordWalker(Sink &sink) : sink_(sink) {}

  void feed(const std::uint8_t *bytes, std::size_t n) {
    while (n > 0 && !finished_) {
      if (state_ == State::content) {
        std::size_t const k = remaining_ < n ? static_cast<std::size_t>(remaining_) : n;
        if (k > 0) sink_.content(bytes, k);
        bytes += k;
        n -= k;
        remaining_ -= k;
        if (remaining_ == 0) finish_record();
        continue;
      }
      header_.push_back(*bytes++);
      --n;
      if (state_ == State::name) {
        if (header_.size() % 2 == 0) {
          std::size_t const at = header_.size() - 2;
          char16_t const unit = static_cast<char16_t>(load_le(header_.data() + at, 2));
          if (unit == 0) {
            if (name_.empty()) {
              finished_ = true;
              return;
            }
            header_.clear();
            state_ = State::fields;
          } else {
            name_.push_back(unit);
          }
        }
      } else if (header_.size() == 12) {
        std::uint64_t const size = load_le(header_.data(), 8);
        auto const crc = static_cast<std::uint32_t>(load_le(header_.data() + 8, 4));
        header_.clear();
        sink_.begin(name_, size, crc);
        ++records_;
        remaining_ = size;
        state_ = State::content;
        if (remaining_ == 0) finish_record();
      }
    }
  }

  bool finished() const { return finished_; }
  std::uint64_t records() const { return records_; }

 private:
  enum class State { name, fields, content };

  void finish_record() {
    sink_.end();
    name_.clear();
    state_ = State::name;
  }

  Sink &sink_;
  State state_ = State::name;
  std::vector<std::uint8_t> header_;
  std::u16string name_;
  std::uint64_t remaining_ = 0;
  std::uint64_t records_ = 0;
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
