// Writing payload containers: the record list, its zstd frame and the
// container around it. Portable C++ with no system calls, so that the
// packer builds it natively and for Windows alike; tests use the pieces to
// build damaged payloads by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <future>
#include <memory>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

namespace payload_writer {

using Bytes = std::vector<std::uint8_t>;

struct Record {
  std::u16string name;  // relative path, '\' between components
  Bytes content;
};

inline constexpr std::uint64_t default_max_frame_bytes = 32u << 20;
inline constexpr std::uint64_t default_min_frame_bytes = 4u << 20;
inline constexpr std::uint64_t default_first_frame_bytes = 1u << 20;

struct FrameOptions {
  int level = 19;
  int threads = 1;              // compression workers; 0: none (single-threaded mode)
  bool long_distance = false;   // long-distance matching
  unsigned max_window_log = 27; // the launcher's decoder refuses larger windows
  /// Input bytes per compression job; 0: zstd's choice (four windows), so
  /// payloads below that are one job. Smaller jobs use more workers at a
  /// slight cost in size; the output still does not depend on `threads`.
  std::size_t job_size = 0;
  /// A listed payload's data is cut into independent frames of at most
  /// this many decoded bytes, so that a launcher can decode them on several
  /// threads; 0: one frame. See frame_contents for the rule.
  std::uint64_t max_frame_bytes = default_max_frame_bytes;
  /// Frames are no smaller than this, however few that makes.
  std::uint64_t min_frame_bytes = default_min_frame_bytes;
  /// Data cut into several frames begins with lead frames of this many
  /// decoded bytes, then twice as many, and so on, so that a launcher has
  /// the first files to write while it still decodes the large frames.
  /// 0: no lead frames. See frame_contents for the rule.
  std::uint64_t first_frame_bytes = default_first_frame_bytes;
  /// zstd's own checksum of each frame's content; off only for tests of
  /// what a decoder that cannot catch a changed byte leaves.
  bool content_checksum = true;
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

/// A data frame as the record list's frame table gives it.
struct DataFrame {
  std::uint64_t compressed = 0;
  std::uint64_t content = 0;
};

/// The record list as a skippable frame (rules/record_list.h), to go in
/// front of the data frames `frames` (in order, back to back): the table
/// gives each frame's offset and the record and offset it begins at, as
/// `records` place them. The entries are stored compressed when that is
/// smaller and `compress_entries` allows it.
Bytes encode_record_list(const std::vector<ListedRecord> &records, const std::vector<DataFrame> &frames,
                         bool compress_entries = true);

/// The table of `frames`, each with its compressed length and content size
/// read from its own header.
std::vector<DataFrame> data_frames(const std::vector<Bytes> &frames);

/// A list as written before the frame table ("KRL1"): marker, count,
/// entries as they are, CRC-32.
Bytes encode_record_list_v1(const std::vector<ListedRecord> &records);

/// The decoded sizes of the frames that a record stream of `stream_bytes`
/// is cut into: as few frames as `max_frame_bytes` allows, but at least
/// four when each then still holds `min_frame_bytes`, all of nearly one
/// size (the first ones one byte longer). Where that gives several frames,
/// lead frames come first: `first_frame_bytes`, then each twice the one
/// before, while a lead frame is at most half the size of those frames;
/// the rest of the stream is then cut by the same rule, into no fewer
/// frames than the whole stream, so that no frame is larger than without
/// lead frames (a start holds buffers of the largest). One frame when
/// `max_frame_bytes` is 0. The same for any thread count and system.
std::vector<std::uint64_t> frame_contents(std::uint64_t stream_bytes, const FrameOptions &options);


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

/// Streams the record stream into the frames that frame_contents gives,
/// each an independent frame of its own (compress_frame), cut at the given
/// byte counts whatever the records: a record may span frames. With more
/// than one frame, up to four are compressed at once, each held in memory
/// until it is done; the bytes do not depend on how many. One frame is
/// streamed, as FrameCompressor does.
class FramesCompressor {
 public:
  FramesCompressor(std::uint64_t stream_bytes, const FrameOptions &options);
  ~FramesCompressor();
  FramesCompressor(const FramesCompressor &) = delete;
  FramesCompressor &operator=(const FramesCompressor &) = delete;
  void add(std::span<const std::uint8_t> content);
  /// Ends the last frame and gives every frame's bytes.
  std::vector<Bytes> finish();

 private:
  void start_frame();
  void wait_for(std::size_t running);
  FrameOptions options_;
  std::vector<std::uint64_t> contents_;
  std::size_t current_ = 0;
  Bytes pending_;  // the current frame's content so far
  std::vector<std::future<Bytes>> running_;
  std::vector<Bytes> frames_;
  std::unique_ptr<FrameCompressor> single_;  // one frame: streamed, not held
};

/// One frame over `content`.
Bytes compress_frame(std::span<const std::uint8_t> content, const FrameOptions &options = {});

/// The container around compressed data: "KAY", the data, four zero bytes
/// and the little-endian 64-bit count of the bytes before that count.
Bytes wrap_container(std::span<const std::uint8_t> compressed);

/// A complete payload resource for `records`, without a record list.
Bytes write_payload(const std::vector<Record> &records, const FrameOptions &options = {});

/// The same with the record list in front of the data, cut into frames as
/// `options` says.
Bytes write_listed_payload(const std::vector<Record> &records, const FrameOptions &options = {});

}  // namespace payload_writer
