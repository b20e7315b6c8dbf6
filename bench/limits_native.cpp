// The same reference work natively on Linux, so that the hardware's limit
// can be told from the share of the Windows runtime layer:
//
//   bench_native_limits decode     <payload.bin>
//   bench_native_limits crc-mapped <directory>
//   bench_native_limits crc-read   <directory>
//
// decode streams the frame through libzstd into one 128 KiB buffer;
// crc-mapped and crc-read compute zlib's CRC-32 of every file below the
// directory (the unpacked tree) through mmap and through read(). Prints one
// line of JSON with the time of the work alone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/record_walk.h"

namespace fs = std::filesystem;

namespace {

struct Mapped {
  const std::uint8_t *bytes = nullptr;
  std::size_t size = 0;
};

Mapped map_file(const char *path) {
  int const fd = open(path, O_RDONLY);
  if (fd < 0) return {};
  struct stat info {};
  fstat(fd, &info);
  Mapped out;
  out.size = static_cast<std::size_t>(info.st_size);
  if (out.size > 0) {
    void *const view = mmap(nullptr, out.size, PROT_READ, MAP_PRIVATE, fd, 0);
    out.bytes = view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t *>(view);
  }
  close(fd);
  return out;
}

std::vector<std::string> files_below(const char *directory) {
  std::vector<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(directory))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_native_limits decode|crc-mapped|crc-read <payload.bin|directory>\n");
    return 2;
  }
  try {
    std::string const mode = argv[1];
    std::uint64_t bytes = 0, files = 0;
    unsigned long crc = 0;
    // The file list is made before the clock starts: the launcher gets its
    // names from the payload, not from a directory walk.
    std::vector<std::string> const list = mode == "decode" ? std::vector<std::string>() : files_below(argv[2]);
    Mapped const payload = mode == "decode" ? map_file(argv[2]) : Mapped{};
    if (mode == "decode" && payload.size < 3 + 12) throw std::runtime_error("cannot map the payload file");

    auto const begin = std::chrono::steady_clock::now();
    if (mode == "decode") {
      bytes = bench::decode_frame(payload.bytes + 3, payload.size - 3, [](const std::uint8_t *, std::size_t) {});
    } else if (mode == "crc-mapped") {
      for (const std::string &path : list) {
        Mapped const file = map_file(path.c_str());
        if (file.bytes != nullptr) {
          crc ^= crc32_z(0, file.bytes, file.size);
          munmap(const_cast<std::uint8_t *>(file.bytes), file.size);
        }
        bytes += file.size;
        ++files;
      }
    } else if (mode == "crc-read") {
      std::vector<std::uint8_t> buffer(bench::decode_buffer_size);
      for (const std::string &path : list) {
        int const fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        unsigned long file_crc = 0;
        for (;;) {
          ssize_t const got = read(fd, buffer.data(), buffer.size());
          if (got <= 0) break;
          file_crc = crc32_z(file_crc, buffer.data(), static_cast<z_size_t>(got));
          bytes += static_cast<std::uint64_t>(got);
        }
        close(fd);
        crc ^= file_crc;
        ++files;
      }
    } else {
      throw std::runtime_error("unknown mode");
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("{\"work_seconds\": %.6f, \"bytes\": %llu, \"files\": %llu, \"crc\": %lu}\n", seconds,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(files), crc);
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_native_limits: %s\n", error.what());
    return 2;
  }
}
