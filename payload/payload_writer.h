// Writing payload containers: the record list, its zstd frame and the
// container around it. Portable C++ with no system calls, so that the
// packer builds it natively and for Windows alike; tests use the pieces to
// build damaged payloads by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

namespace payload_writer {

using Bytes = std::vector<std::uint8_t>;

struct Record {
  std::u16string name;  // relative path, '\' between components
  Bytes content;
};

struct FrameOptions {
  int level = 19;
  int threads = 1;              // compression workers; 0: none (single-threaded mode)
  bool long_distance = false;   // long-distance matching
  unsigned max_window_log = 27; // the launcher's decoder refuses larger windows
  /// Input bytes per compression job; 0: zstd's choice (four windows), so
  /// payloads below that are one job. Smaller jobs use more workers at a
  /// slight cost in size; the output still does not depend on `threads`.
  std::size_t job_size = 0;
};

/// Raised when the compressor reports an error.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The CRC-32 to store for `content`: zlib's CRC-32, except that 0 (empty
/// content among others) is stored as 1. A file in place whose CRC-32 is 0
/// is checksummed as 1, and an empty or missing one as 0, so a stored 1
/// creates empty files and recognises such files as current.
std::uint32_t stored_checksum(std::span<const std::uint8_t> content);

/// Name, size and CRC-32 fields of one record (the content follows them).
Bytes encode_record_header(std::u16string_view name, std::uint64_t size, std::uint32_t checksum);

/// The record that ends the list: a single zero code unit.
Bytes encode_end_record();

/// The whole decoded record list: every record with its stored checksum,
/// then the end record.
Bytes encode_records(const std::vector<Record> &records);

/// Name, size and stored checksum of one record, as the record list holds them.
struct ListedRecord {
  std::u16string name;
  std::uint64_t size = 0;
  std::uint32_t stored_crc = 0;
};

/// The record list as a skippable frame (rules/record_list.h), to go in
/// front of the data frame.
Bytes encode_record_list(const std::vector<ListedRecord> &records);

/// Smallest window log (at least 10) that covers `content_size`, capped at
/// `max_window_log`.
unsigned window_log_for(std::uint64_t content_size, unsigned max_window_log);

/// Streams content into one zstd frame that records its content size and
/// checksum, with a window no larger than the content needs. `content_size` must be the
/// exact number of bytes that will be added.
class FrameCompressor {
 public:
  FrameCompressor(std::uint64_t content_size, const FrameOptions &options);
  ~FrameCompressor();
  FrameCompressor(const FrameCompressor &) = delete;
  FrameCompressor &operator=(const FrameCompressor &) = delete;

  void add(std::span<const std::uint8_t> content);
  /// Ends the frame and gives all its bytes.
  Bytes finish();

 private:
  void run(std::span<const std::uint8_t> content, bool end);
  ::ZSTD_CCtx_s *context_;
  Bytes frame_;
};

/// One frame over `content`.
Bytes compress_frame(std::span<const std::uint8_t> content, const FrameOptions &options = {});

/// The container around compressed data: "KAY", the data, four zero bytes
/// and the little-endian 64-bit count of the bytes before that count.
Bytes wrap_container(std::span<const std::uint8_t> compressed);

/// A complete payload resource for `records`, without a record list.
Bytes write_payload(const std::vector<Record> &records, const FrameOptions &options = {});

/// The same with the record list in front of the data frame.
Bytes write_listed_payload(const std::vector<Record> &records, const FrameOptions &options = {});

}  // namespace payload_writer
