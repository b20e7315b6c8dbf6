// Writes the payload container of a folder with a chosen window, through
// the project's payload writer, for the window trade-off: one payload per
// window log with the same records, the same level and one compression
// worker, so that only the window differs between them.
//
//   bench_make_payload <folder> <main program> <payload.bin> <window log> [<level>]
//
// Records are laid out as the packer lays them out: the main program
// first, the other files in order of their names; long-distance matching
// on, one compression worker (zstd's multi-threaded mode, whose bytes do not
// depend on the worker count).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/payload_format.h"
#include "payload/payload_writer.h"
#include "tools/packer/text.h"

namespace fs = std::filesystem;

namespace {

/// The record name of a relative path: UTF-16, backslashes between components.
std::u16string record_name(const std::string &utf8) {
  std::u16string name = packer::utf16_from_utf8(utf8).value_or(u"");
  std::replace(name.begin(), name.end(), u'/', u'\\');
  return name;
}

payload_writer::Bytes read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return payload_writer::Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: bench_make_payload <folder> <main program> <payload.bin> <window log> [<level>]\n");
    return 2;
  }
  try {
    fs::path const folder = argv[1];
    fs::path const main_program = folder / argv[2];
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && !fs::equivalent(entry.path(), main_program)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    files.insert(files.begin(), main_program);

    std::vector<std::u16string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint32_t> checksums;
    std::uint64_t list_bytes = 2;
    for (const fs::path &path : files) {
      payload_writer::Bytes const content = read_all(path);
      names.push_back(record_name(fs::relative(path, folder).generic_string()));
      sizes.push_back(content.size());
      checksums.push_back(payload_writer::stored_checksum(content));
      list_bytes += payload_format::record_header_size(names.back().size()) + content.size();
    }

    payload_writer::FrameOptions options;
    options.level = argc == 6 ? std::stoi(argv[5]) : 19;
    options.threads = 1;
    options.long_distance = true;
    options.max_window_log = static_cast<unsigned>(std::stoul(argv[4]));
    auto const begin = std::chrono::steady_clock::now();
    payload_writer::FrameCompressor compressor(list_bytes, options);
    for (std::size_t i = 0; i < files.size(); ++i) {
      compressor.add(payload_writer::encode_record_header(names[i], sizes[i], checksums[i]));
      compressor.add(read_all(files[i]));
    }
    compressor.add(payload_writer::encode_end_record());
    payload_writer::Bytes const container = payload_writer::wrap_container(compressor.finish());
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char *>(container.data()), static_cast<std::streamsize>(container.size()));
    std::printf("{\"seconds\": %.3f, \"payload_bytes\": %zu, \"list_bytes\": %llu, \"window_log\": %u}\n", seconds,
                container.size(), static_cast<unsigned long long>(list_bytes),
                payload_writer::window_log_for(list_bytes, options.max_window_log));
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_make_payload: %s\n", error.what());
    return 2;
  }
}
