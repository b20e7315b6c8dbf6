#include "payload/payload_writer.h"

#include <zlib.h>
#include <zstd.h>

#include "rules/payload_format.h"
#include "rules/record_list.h"

namespace payload_writer {

namespace {

void append_le(Bytes &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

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
  out.reserve(2 * (name.size() + 1) + 12);
  for (char16_t unit : name) append_le(out, unit, 2);
  append_le(out, 0, 2);
  append_le(out, size, 8);
  append_le(out, checksum, 4);
  return out;
}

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

Bytes encode_record_list(const std::vector<ListedRecord> &records) {
  Bytes list(std::begin(record_list::marker), std::end(record_list::marker));
  append_le(list, records.size(), 4);
  for (const ListedRecord &record : records) {
    append_le(list, record.name.size(), 2);
    for (char16_t unit : record.name) append_le(list, unit, 2);
    append_le(list, record.size, 8);
    append_le(list, record.stored_crc, 4);
  }
  append_le(list, crc32_z(0, list.data(), static_cast<z_size_t>(list.size())), 4);
  if (list.size() > 0xFFFFFFFFu) throw Error("the record list does not fit a skippable frame");
  Bytes frame;
  frame.reserve(record_list::frame_header_size + list.size());
  append_le(frame, record_list::frame_magic, 4);
  append_le(frame, list.size(), 4);
  frame.insert(frame.end(), list.begin(), list.end());
  return frame;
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
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, static_cast<int>(window_log)),
        "window");
  if (options.job_size != 0)
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, static_cast<int>(options.job_size)),
          "job size");
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1), "content size");
  // zstd's own checksum of the content, which every decoder checks at the
  // end of the frame: a changed byte anywhere, a name included, is caught.
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1), "checksum");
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
    bool const done = end ? remaining == 0 : input.pos == input.size;
    if (done) return;
  }
}

void FrameCompressor::add(std::span<const std::uint8_t> content) { run(content, false); }

Bytes FrameCompressor::finish() {
  run({}, true);
  return std::move(frame_);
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
  append_le(out, out.size(), 8);  // the bytes in front of this count
  return out;
}

Bytes write_payload(const std::vector<Record> &records, const FrameOptions &options) {
  Bytes const list = encode_records(records);
  return wrap_container(compress_frame(list, options));
}

Bytes write_listed_payload(const std::vector<Record> &records, const FrameOptions &options) {
  std::vector<ListedRecord> listed;
  for (const Record &record : records)
    listed.push_back({record.name, record.content.size(), stored_checksum(record.content)});
  Bytes frames = encode_record_list(listed);
  Bytes const data = compress_frame(encode_records(records), options);
  frames.insert(frames.end(), data.begin(), data.end());
  return wrap_container(frames);
}

}  // namespace payload_writer
