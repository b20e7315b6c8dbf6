/*
 * Turns records into the bytes of a payload container, all in memory. The records become one
 * stream, which is compressed as a single frame or cut into several independent ones. For a listed
 * payload a skippable frame with the record list and the frame table goes in front; it is built
 * last, because the table needs each data frame's compressed length. Both compressor classes must
 * be given the exact number of bytes on construction, then add calls in stream order and one
 * finish.
 */
#include "payload/payload_writer.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"

namespace payload_writer {

namespace {

void check(std::size_t result, const char *what) {
  if (ZSTD_isError(result)) throw Error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

}  // namespace

std::uint32_t stored_checksum(std::span<const std::uint8_t> content) {
  std::uint32_t const crc = static_cast<std::uint32_t>(
      crc32_z(0, content.data(), static_cast<z_size_t>(content.size())));
  return payload_format::stored_crc(crc);
}

Bytes encode_record_header(std::u16string_view name, std::uint64_t size, std::uint32_t checksum) {
  Bytes out;
  // Two bytes for each unit and for the closing zero unit, then 8 and 4: a name of three units
  // makes 2 * 4 + 12 = 20 bytes.
  out.reserve(2 * (name.size() + 1) + 12);
  for (char16_t unit : name) append_le(out, unit, 2);
  append_le(out, 0, 2);
  append_le(out, size, 8);
  append_le(out, checksum, 4);
  return out;
}

// A record with an empty name would begin with these same two bytes, so a record needs a name.
Bytes encode_end_record() { return Bytes{0, 0}; }

Bytes encode_records(const std::vector<Record> &records) {
  Bytes out;
  for (const Record &record : records) {
    Bytes const header =
        encode_record_header(record.name, record.content.size(), stored_checksum(record.content));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), record.content.begin(), record.content.end());
  }
  Bytes const end = encode_end_record();
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

namespace {

Bytes encode_entries(const std::vector<ListedRecord> &records) {
  Bytes entries;
  for (const ListedRecord &record : records) {
    append_le(entries, record.name.size(), 2);
    for (char16_t unit : record.name) append_le(entries, unit, 2);
    append_le(entries, record.size, 8);
    append_le(entries, record.stored_crc, 4);
  }
  return entries;
}

/// The list's own bytes (marker to checksum) in a skippable frame.
Bytes skippable(Bytes list) {
  append_le(list, crc32_z(0, list.data(), static_cast<z_size_t>(list.size())), 4);
  if (list.size() > 0xFFFFFFFFu) throw Error("the record list does not fit a skippable frame");
  Bytes frame;
  frame.reserve(record_list::frame_header_size + list.size());
  append_le(frame, record_list::frame_magic, 4);
  append_le(frame, list.size(), 4);
  frame.insert(frame.end(), list.begin(), list.end());
  return frame;
}

/// The entries as one zstd frame, when that is smaller; else as they are.
Bytes stored_entries(const Bytes &entries, bool compress) {
  if (!compress || entries.empty()) return entries;
  FrameOptions options;
  options.threads = 0;
  options.long_distance = false;
  FrameCompressor compressor(entries.size(), options);
  compressor.add(entries);
  Bytes packed = compressor.finish();
  // Only a strictly smaller frame is taken, so the two lengths that encode_record_list writes are
  // equal exactly when the entries are stored as they are.
  return packed.size() < entries.size() ? packed : entries;
}

/// The frame table: offset, lengths, and the record and offset each frame
/// begins at in the record stream of `records`.
Bytes encode_frame_table(const std::vector<ListedRecord> &records, const std::vector<DataFrame> &frames) {
  // `offset` counts compressed bytes from the first data frame, `position` and `record_start`
  // decoded bytes of the stream. With a first record of 100 bytes, header included, and frames of
  // 60 and 80 decoded bytes, the second frame begins in record 0 at 60, and a third at 140 - 100 =
  // 40 in record 1, if that is longer than 40.
  Bytes table;
  std::uint64_t offset = 0, position = 0, record_start = 0;
  std::size_t record = 0;
  auto record_end = [&] {
    return record < records.size()
               ? record_start + payload_format::record_header_size(records[record].name.size()) + records[record].size
               : record_start + 2;
  };
  for (const DataFrame &frame : frames) {
    // A frame may pass several small records, hence the loop. A frame that begins where a record
    // ends belongs to the next one at offset 0, and one that begins in the end record gets the
    // record count as its number.
    while (record < records.size() && position >= record_end()) {
      record_start = record_end();
      ++record;
    }
    append_le(table, offset, 8);
    append_le(table, frame.compressed, 8);
    append_le(table, frame.content, 8);
    append_le(table, record, 4);
    append_le(table, position - record_start, 8);
    offset += frame.compressed;
    position += frame.content;
  }
  return table;
}

}  // namespace

Bytes encode_record_list_v1(const std::vector<ListedRecord> &records) {
  Bytes list(std::begin(record_list::marker_v1), std::end(record_list::marker_v1));
  append_le(list, records.size(), 4);
  Bytes const entries = encode_entries(records);
  list.insert(list.end(), entries.begin(), entries.end());
  return skippable(std::move(list));
}

Bytes encode_record_list(const std::vector<ListedRecord> &records, const std::vector<DataFrame> &frames,
                         bool compress_entries) {
  Bytes const entries = encode_entries(records);
  Bytes const stored = stored_entries(entries, compress_entries);
  // The stored form is never longer than the entries, so this one test keeps both four-byte
  // lengths in range.
  if (entries.size() > 0xFFFFFFFFu) throw Error("the record list does not fit a skippable frame");
  Bytes list(std::begin(record_list::marker), std::end(record_list::marker));
  append_le(list, records.size(), 4);
  append_le(list, frames.size(), 4);
  append_le(list, stored.size(), 4);
  append_le(list, entries.size(), 4);
  Bytes const table = encode_frame_table(records, frames);
  list.insert(list.end(), table.begin(), table.end());
  list.insert(list.end(), stored.begin(), stored.end());
  return skippable(std::move(list));
}

std::vector<DataFrame> data_frames(const std::vector<Bytes> &frames) {
  std::vector<DataFrame> table;
  for (const Bytes &frame : frames) {
    unsigned long long const content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
      throw Error("a data frame without its content size");
    table.push_back({frame.size(), content});
  }
  return table;
}

/// The frames of nearly one size that frame_contents cuts the stream into
/// after its lead frames, at least `at_least` of them.
static std::vector<std::uint64_t> even_frames(std::uint64_t stream_bytes, const FrameOptions &options,
                                              std::uint64_t at_least = 1) {
  if (options.max_frame_bytes == 0 || stream_bytes == 0) return {stream_bytes};
  std::uint64_t count = (stream_bytes + options.max_frame_bytes - 1) / options.max_frame_bytes;
  // How many frames of the minimum size fit: 10 MiB with the default 4 MiB gives 2, so two frames
  // of 5 MiB, although one would stay under the maximum.
  std::uint64_t const by_minimum = options.min_frame_bytes == 0 ? 4 : stream_bytes / options.min_frame_bytes;
  count = std::max({count, std::min<std::uint64_t>(4, by_minimum), at_least});
  count = std::clamp<std::uint64_t>(count, 1, stream_bytes);
  std::vector<std::uint64_t> contents(static_cast<std::size_t>(count), stream_bytes / count);
  // The remainder goes to the first frames, one byte each: 10 bytes in four frames are 3, 3, 2, 2.
  // The first is therefore never smaller than the others.
  for (std::uint64_t i = 0; i < stream_bytes % count; ++i) ++contents[static_cast<std::size_t>(i)];
  return contents;
}

std::vector<std::uint64_t> frame_contents(std::uint64_t stream_bytes, const FrameOptions &options) {
  std::vector<std::uint64_t> const even = even_frames(stream_bytes, options);
  if (even.size() < 2 || options.first_frame_bytes == 0) return even;
  std::vector<std::uint64_t> contents;
  std::uint64_t rest = stream_bytes;
  // With the defaults 100 MiB would be four frames of 25 MiB, so leads of 1, 2, 4 and 8 MiB come
  // first (16 is over half of 25) and the other 85 MiB are cut into four frames of 21.25 MiB.
  for (std::uint64_t lead = options.first_frame_bytes; lead <= even[0] / 2 && lead < rest; lead *= 2) {
    contents.push_back(lead);
    rest -= lead;
  }
  // As many frames after the leads as without them: the rest in fewer would
  // make them larger, and a start holds frame buffers of the largest.
  std::vector<std::uint64_t> const after = even_frames(rest, options, even.size());
  contents.insert(contents.end(), after.begin(), after.end());
  return contents;
}

unsigned window_log_for(std::uint64_t content_size, unsigned max_window_log) {
  unsigned log = 10;  // the smallest window zstd writes
  while (log < max_window_log && (std::uint64_t{1} << log) < content_size) ++log;
  return log;
}

FrameCompressor::FrameCompressor(std::uint64_t content_size, const FrameOptions &options)
    : context_(ZSTD_createCCtx()) {
  if (context_ == nullptr) throw Error("cannot create the zstd compressor");
  unsigned const window_log = window_log_for(content_size, options.max_window_log);
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, options.level), "level");
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, options.threads), "threads");
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_enableLongDistanceMatching,
                               options.long_distance ? 1 : 0),
        "long-distance matching");
  // Set explicitly because the level or long-distance matching would otherwise choose the window,
  // perhaps beyond the maximum.
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, static_cast<int>(window_log)),
        "window");
  if (options.job_size != 0)
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, static_cast<int>(options.job_size)),
          "job size");
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1), "content size");
  // zstd's own checksum of the content, which every decoder checks at the
  // end of the frame: a changed byte anywhere, a name included, is caught.
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, options.content_checksum ? 1 : 0), "checksum");
  // The size can stand in the frame header only if it is known now; zstd reports an error at the
  // end if the bytes added differ from it.
  check(ZSTD_CCtx_setPledgedSrcSize(context_, content_size), "content size");
}

FrameCompressor::~FrameCompressor() { ZSTD_freeCCtx(context_); }

void FrameCompressor::run(std::span<const std::uint8_t> content, bool end) {
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  Bytes chunk(ZSTD_CStreamOutSize());
  for (;;) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    std::size_t const remaining =
        ZSTD_compressStream2(context_, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
    check(remaining, "compression");
    frame_.insert(frame_.end(), chunk.begin(), chunk.begin() + static_cast<long>(output.pos));
    // While content is added, it is enough that the input is taken up, even if zstd keeps output
    // back; at the end the result is the number of bytes still to flush, so calls go on until it
    // is 0.
    bool const done = end ? remaining == 0 : input.pos == input.size;
    if (done) return;
  }
}

void FrameCompressor::add(std::span<const std::uint8_t> content) { run(content, false); }

Bytes FrameCompressor::finish() {
  run({}, true);
  return std::move(frame_);
}

namespace {

constexpr std::size_t frames_at_once = 4;

}  // namespace

FramesCompressor::FramesCompressor(std::uint64_t stream_bytes, const FrameOptions &options)
    : options_(options), contents_(frame_contents(stream_bytes, options)) {
  if (contents_.size() == 1) {
    single_ = std::make_unique<FrameCompressor>(contents_[0], options_);
    return;
  }
  // Each frame gets its share of the workers; zstd writes the same bytes
  // for any number of them from one on.
  std::size_t const at_once = std::min(frames_at_once, contents_.size());
  // Never 0, which would switch zstd to its single-threaded mode: 16 threads over four frames give
  // 4 each, 3 threads give 1.
  if (options_.threads > 1) options_.threads = std::max(1, options_.threads / static_cast<int>(at_once));
  pending_.reserve(static_cast<std::size_t>(contents_[0]));
}

FramesCompressor::~FramesCompressor() {
  // Tasks may still be running here when add or finish has thrown; wait, unlike get, does not
  // rethrow their errors.
  for (auto &frame : running_)
    if (frame.valid()) frame.wait();
}

void FramesCompressor::wait_for(std::size_t running) {
  while (running_.size() > running) {
    // Oldest first, so the frames stay in stream order whichever task ends first. If get rethrows
    // a task's error, its spent future stays in the list, and the destructor therefore tests
    // valid().
    frames_.push_back(running_.front().get());
    running_.erase(running_.begin());
  }
}

void FramesCompressor::start_frame() {
  wait_for(frames_at_once - 1);
  // The task owns its content and a copy of the options, so add can fill the next frame meanwhile.
  running_.push_back(std::async(std::launch::async, [content = std::move(pending_), options = options_] {
    return compress_frame(content, options);
  }));
  pending_ = Bytes();
  if (current_ + 1 < contents_.size()) pending_.reserve(static_cast<std::size_t>(contents_[current_ + 1]));
}

void FramesCompressor::add(std::span<const std::uint8_t> content) {
  if (single_) {
    single_->add(content);
    return;
  }
  while (!content.empty()) {
    // A full frame is started only when more content arrives, so the last one waits for finish.
    // With frames of 3 and 2 bytes, the fourth byte starts the first frame and a sixth is refused.
    if (pending_.size() == contents_[current_]) {
      start_frame();
      if (++current_ == contents_.size()) throw Error("more content than the frames were made for");
    }
    std::size_t const n =
        static_cast<std::size_t>(std::min<std::uint64_t>(contents_[current_] - pending_.size(), content.size()));
    pending_.insert(pending_.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(n));
    content = content.subspan(n);
  }
}

std::vector<Bytes> FramesCompressor::finish() {
  if (single_) return {single_->finish()};
  // The last frame must be current and full, which holds only when exactly the announced number of
  // bytes has come.
  if (current_ + 1 != contents_.size() || pending_.size() != contents_[current_])
    throw Error("less content than the frames were made for");
  start_frame();
  wait_for(0);
  return std::move(frames_);
}

Bytes compress_frame(std::span<const std::uint8_t> content, const FrameOptions &options) {
  FrameCompressor compressor(content.size(), options);
  compressor.add(content);
  return compressor.finish();
}

Bytes wrap_container(std::span<const std::uint8_t> compressed) {
  Bytes out;
  out.reserve(payload_format::magic_size + compressed.size() + payload_format::trailer_size);
  for (std::uint8_t byte : payload_format::magic) out.push_back(byte);
  out.insert(out.end(), compressed.begin(), compressed.end());
  append_le(out, 0, 4);
  // The size is taken before the append: for 100 compressed bytes, a three-byte magic and the four
  // zeros it is 107.
  append_le(out, out.size(), 8);  // the bytes in front of this count
  return out;
}

Bytes write_payload(const std::vector<Record> &records, const FrameOptions &options) {
  Bytes const list = encode_records(records);
  // One frame whatever max_frame_bytes says, as no table here tells where others would begin.
  return wrap_container(compress_frame(list, options));
}

Bytes write_listed_payload(const std::vector<Record> &records, const FrameOptions &options) {
  std::vector<ListedRecord> listed;
  for (const Record &record : records)
    listed.push_back({record.name, record.content.size(), stored_checksum(record.content)});
  // The stream must hold the same records in the same order as `listed`, because the frame table
  // places frames by the listed names and sizes.
  Bytes const stream = encode_records(records);
  FramesCompressor compressor(stream.size(), options);
  compressor.add(stream);
  std::vector<Bytes> const data = compressor.finish();
  Bytes frames = encode_record_list(listed, data_frames(data));
  for (const Bytes &frame : data) frames.insert(frames.end(), frame.begin(), frame.end());
  return wrap_container(frames);
}

}  // namespace payload_writer
