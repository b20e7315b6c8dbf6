#include "tools/packer/payload_build.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "tools/packer/text.h"

namespace packer {

namespace {

constexpr std::size_t chunk_size = 1 << 20;

/// Calls `use` with each chunk of the file; gives the number of bytes read.
template <typename F>
std::uint64_t read_chunks(const FileEntry &file, payload_writer::Bytes &buffer, F use) {
  errno = 0;
  std::ifstream in(file.path, std::ios::binary);
  if (!in) {
    int const code = errno;
    throw InputError(file.shown + ": cannot read the file" +
                     (code ? ": " + std::generic_category().message(code) : std::string()));
  }
  std::uint64_t total = 0;
  for (;;) {
    in.read(reinterpret_cast<char *>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    auto const got = static_cast<std::size_t>(in.gcount());
    if (got > 0) use(std::span<const std::uint8_t>(buffer.data(), got));
    total += got;
    if (in.eof()) break;
    if (!in) throw InputError(file.shown + ": error while reading the file");
  }
  return total;
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32_z(crc, data.data(), static_cast<z_size_t>(data.size())));
}

std::uint32_t stored(std::uint32_t crc) { return crc == 0 ? 1 : crc; }

}  // namespace

BuiltPayload build_payload(const std::vector<FileEntry> &files, const payload_writer::FrameOptions &options,
                           const ProgressFunction &progress) {
  payload_writer::Bytes buffer(chunk_size);
  std::vector<std::uint32_t> checksums;
  BuiltPayload out;
  out.list_bytes = payload_writer::encode_end_record().size();
  for (const FileEntry &file : files) {
    std::uint32_t crc = 0;
    std::uint64_t const size = read_chunks(file, buffer, [&](auto data) { crc = crc_update(crc, data); });
    if (size != file.size) throw InputError(file.shown + ": the file changed while it was being packed");
    checksums.push_back(stored(crc));
    out.input_bytes += size;
    out.list_bytes += 2 * (file.name.size() + 1) + 12 + size;
  }

  payload_writer::FrameCompressor compressor(out.list_bytes, options);
  std::uint64_t done = 0;
  auto feed = [&](std::span<const std::uint8_t> data) {
    compressor.add(data);
    done += data.size();
    if (progress) progress(done, out.list_bytes);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry &file = files[i];
    feed(payload_writer::encode_record_header(file.name, file.size, checksums[i]));
    std::uint32_t crc = 0;
    std::uint64_t fed = 0;
    std::uint64_t const size = read_chunks(file, buffer, [&](auto data) {
      // The frame's content size is pledged: a grown file must not reach it.
      fed += data.size();
      if (fed > file.size) throw InputError(file.shown + ": the file changed while it was being packed");
      crc = crc_update(crc, data);
      feed(data);
    });
    if (size != file.size || stored(crc) != checksums[i])
      throw InputError(file.shown + ": the file changed while it was being packed");
  }
  feed(payload_writer::encode_end_record());
  payload_writer::Bytes const frame = compressor.finish();
  out.container = payload_writer::wrap_container(frame);
  return out;
}

}  // namespace packer
