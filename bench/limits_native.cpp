// The same reference work natively on Linux, so that the hardware's limit
// can be told from the share of the Windows runtime layer:
//
//   bench_native_limits decode       <payload.bin>
//   bench_native_limits check-read   <payload.bin> <directory with the files in place> [<threads>]
//   bench_native_limits check-mapped <payload.bin> <directory with the files in place> [<threads>]
//   bench_native_limits check-stat   <payload.bin> <directory with the files in place> [<threads>]
//
// decode streams the data frame through libzstd into one 128 KiB buffer
// (passing over a record list in front of it). check-read and check-mapped
// take the names, sizes and stored checksums from the payload's record list
// and check every file below the directory on a few threads (4 unless
// given), decoding nothing, by the launcher's rule: a missing, unreadable
// or empty file counts as checksum 0, a CRC-32 of 0 as 1, and a file of
// another length is not current. check-read reads each file through a
// 256 KiB buffer with read(), check-mapped maps it whole. Prints one line
// of JSON with the time of the work alone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_walk.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"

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

/// The path below `directory` of a listed name: UTF-8, with slashes where
/// the name has backslashes (the layout Wine gives the files on Linux).
std::string listed_path(const std::string &directory, const record_list::Entry &entry) {
  std::string path = directory;
  path.push_back('/');
  for (std::size_t u = 0; u < entry.units; ++u) {
    std::uint32_t c = record_list::name_unit(entry, u);
    if (c >= 0xD800 && c < 0xDC00 && u + 1 < entry.units) {
      std::uint32_t const low = record_list::name_unit(entry, u + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++u;
      }
    }
    if (c == u'\\') {
      path.push_back('/');
    } else if (c < 0x80) {
      path.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      path.push_back(static_cast<char>(0xC0 | c >> 6));
      path.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      path.push_back(static_cast<char>(0xE0 | c >> 12));
      path.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      path.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      path.push_back(static_cast<char>(0xF0 | c >> 18));
      path.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      path.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      path.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return path;
}

/// Whether the file at `path` holds the listed content, reading it through
/// `buffer`; adds the bytes read to `bytes`.
bool read_is_current(const std::string &path, const record_list::Entry &entry, std::vector<std::uint8_t> &buffer,
                     std::uint64_t *bytes) {
  int const fd = open(path.c_str(), O_RDONLY);
  std::uint32_t crc = 0;
  if (fd >= 0) {
    struct stat info {};
    bool const usable = fstat(fd, &info) == 0 && info.st_size > 0;
    if (usable && static_cast<std::uint64_t>(info.st_size) != entry.size) {
      close(fd);
      return false;
    }
    if (usable) {
      unsigned long running = crc32_z(0, nullptr, 0);
      std::uint64_t total = 0;
      bool failed = false;
      for (;;) {
        ssize_t const got = read(fd, buffer.data(), buffer.size());
        if (got < 0) failed = true;
        if (got <= 0) break;
        running = crc32_z(running, buffer.data(), static_cast<z_size_t>(got));
        total += static_cast<std::uint64_t>(got);
      }
      *bytes += total;
      if (!failed && total == entry.size) crc = bench::stored_form(running);
    }
    close(fd);
  }
  return crc == entry.stored_crc;
}

/// The same through a read-only mapping of the whole file.
bool mapped_is_current(const std::string &path, const record_list::Entry &entry, std::uint64_t *bytes) {
  int const fd = open(path.c_str(), O_RDONLY);
  std::uint32_t crc = 0;
  if (fd >= 0) {
    struct stat info {};
    bool const usable = fstat(fd, &info) == 0 && info.st_size > 0;
    if (usable && static_cast<std::uint64_t>(info.st_size) != entry.size) {
      close(fd);
      return false;
    }
    if (usable) {
      std::size_t const size = static_cast<std::size_t>(info.st_size);
      void *const view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (view != MAP_FAILED) {
        crc = bench::stored_form(crc32_z(0, static_cast<const Bytef *>(view), static_cast<z_size_t>(size)));
        munmap(view, size);
        *bytes += size;
      }
    }
    close(fd);
  }
  return crc == entry.stored_crc;
}

/// Whether the file at `path` has the listed size, by stat() alone.
bool stat_matches(const std::string &path, const record_list::Entry &entry) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == entry.size;
}

enum class CheckKind { read, mapped, stat };

struct CheckFigures {
  std::uint64_t records = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t bytes = 0;
};

/// Checks every listed file below `directory` on `threads` threads.
CheckFigures check_listed(const Mapped &payload, const std::string &directory, CheckKind kind, int threads) {
  std::vector<std::uint8_t> packed_entries;
  record_list::Found const list = bench::sound_list(payload.bytes + payload_format::magic_size,
                                                    payload.size - payload_format::magic_size, packed_entries);
  std::vector<record_list::Entry> entries(list.count);
  const unsigned char *at = list.entries;
  for (auto &entry : entries) at = record_list::read_entry(at, &entry);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> mismatches{0}, bytes{0};
  auto work = [&] {
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t own_bytes = 0, own_mismatches = 0;
    for (std::size_t i; (i = next++) < entries.size();) {
      std::string const path = listed_path(directory, entries[i]);
      bool const current = kind == CheckKind::stat     ? stat_matches(path, entries[i])
                           : kind == CheckKind::mapped ? mapped_is_current(path, entries[i], &own_bytes)
                                                       : read_is_current(path, entries[i], buffer, &own_bytes);
      if (!current) ++own_mismatches;
    }
    bytes += own_bytes;
    mismatches += own_mismatches;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto &thread : pool) thread.join();
  return {entries.size(), mismatches, bytes};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_native_limits decode|check-read|check-mapped|check-stat <payload.bin> "
                 "[<directory> [<threads>]]\n");
    return 2;
  }
  try {
    std::string const mode = argv[1];
    bool const checks = mode == "check-read" || mode == "check-mapped" || mode == "check-stat";
    if (!checks && mode != "decode") throw std::runtime_error("unknown mode");
    if (checks && argc < 4) throw std::runtime_error("this mode needs a directory");
    int const threads = argc > 4 ? std::stoi(argv[4]) : 4;
    if (threads < 1) throw std::runtime_error("the number of threads must be at least 1");
    Mapped const payload = map_file(argv[2]);
    if (payload.bytes == nullptr || payload.size < payload_format::magic_size + payload_format::trailer_size)
      throw std::runtime_error("cannot map the payload file");

    auto const begin = std::chrono::steady_clock::now();
    CheckFigures figures;
    if (checks) {
      CheckKind const kind = mode == "check-mapped" ? CheckKind::mapped
                             : mode == "check-stat" ? CheckKind::stat
                                                    : CheckKind::read;
      figures = check_listed(payload, argv[3], kind, threads);
    } else {
      // A record list in front of the data frame is passed over, not decoded.
      const std::uint8_t *frame = payload.bytes + payload_format::magic_size;
      std::size_t length = payload.size - payload_format::magic_size;
      record_list::Found const list = record_list::find(frame, length);
      if (list.status != record_list::absent) {
        frame += list.list_bytes;
        length -= list.list_bytes;
      }
      figures.bytes = bench::decode_frame(frame, length, [](const std::uint8_t *, std::size_t) {});
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("{\"work_seconds\": %.6f, \"bytes\": %llu, \"records\": %llu, \"mismatches\": %llu, \"threads\": %d}\n",
                seconds, static_cast<unsigned long long>(figures.bytes),
                static_cast<unsigned long long>(figures.records), static_cast<unsigned long long>(figures.mismatches),
                checks ? threads : 1);
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_native_limits: %s\n", error.what());
    return 2;
  }
}
