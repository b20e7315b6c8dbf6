// The Windows reference work that the launcher's start-up is held against,
// built with the same toolchain, zstd and zlib as the launcher:
//
//   bench_limits decode        <payload.bin>
//   bench_limits decode-crc    <payload.bin>
//   bench_limits decode-write  <payload.bin> <fresh directory>
//   bench_limits decode-mapped <payload.bin> <directory with the files in place>
//   bench_limits check-read    <payload.bin> <directory with the files in place> [<threads>]
//   bench_limits check-mapped  <payload.bin> <directory with the files in place> [<threads>]
//
// decode streams the frame through libzstd into one 128 KiB buffer;
// decode-crc adds zlib's CRC-32 over all decoded bytes; decode-write writes
// every file with plain CreateFileW/WriteFile; decode-mapped computes the
// CRC-32 of every file in place through a read-only mapping, the way the
// launcher checks a warm tree without a record list. check-read and
// check-mapped take the names from the payload's record list and check
// every file in place on a few threads (4 unless given), decoding nothing:
// the floor of a warm start with a list, reading each file through a
// 256 KiB buffer or through a mapping. Prints one line of JSON with the
// time of the work alone, measured inside the process.
#include <windows.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_walk.h"
#include "rules/record_list.h"

namespace {

struct MappedFile {
  const std::uint8_t *bytes = nullptr;
  std::size_t size = 0;
};

MappedFile map_whole(const wchar_t *path) {
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the payload file");
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  HANDLE const mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(file);
  if (mapping == nullptr) throw std::runtime_error("cannot map the payload file");
  const void *const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping);
  if (view == nullptr) throw std::runtime_error("cannot map the payload file");
  return {static_cast<const std::uint8_t *>(view), static_cast<std::size_t>(size.QuadPart)};
}

std::wstring joined(const std::wstring &directory, const std::u16string &name) {
  return directory + L"\\" + std::wstring(name.begin(), name.end());
}

/// Writes every record with CreateFileW/WriteFile, creating directories as
/// it goes (the last parent is remembered, as records come sorted).
struct WriteSink {
  std::wstring directory;
  std::wstring last_parent;
  HANDLE file = INVALID_HANDLE_VALUE;

  void make_parents(const std::wstring &path) {
    std::size_t const cut = path.find_last_of(L'\\');
    std::wstring const parent = path.substr(0, cut);
    if (parent == last_parent) return;
    for (std::size_t at = directory.size() + 1; at <= parent.size(); ++at)
      if (at == parent.size() || parent[at] == L'\\') CreateDirectoryW(parent.substr(0, at).c_str(), nullptr);
    last_parent = parent;
  }
  void begin(const std::u16string &name, std::uint64_t, std::uint32_t) {
    std::wstring const path = joined(directory, name);
    make_parents(path);
    file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a file");
  }
  void content(const std::uint8_t *bytes, std::size_t n) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, static_cast<DWORD>(n), &written, nullptr) || written != n)
      throw std::runtime_error("cannot write a file");
  }
  void end() { CloseHandle(file); }
};

/// The CRC-32 of each file in place through a read-only mapping, compared
/// with the stored one.
struct MappedSink {
  std::wstring directory;
  std::uint64_t mismatches = 0;

  static std::uint32_t file_crc(const std::wstring &path) {
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    HANDLE const mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
      CloseHandle(file);
      return 0;
    }
    const void *const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    std::uint32_t crc = 0;
    if (view != nullptr) {
      crc = bench::stored_form(crc32_z(0, static_cast<const Bytef *>(view), static_cast<z_size_t>(size.QuadPart)));
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    CloseHandle(file);
    return crc;
  }
  void begin(const std::u16string &name, std::uint64_t, std::uint32_t crc) {
    if (file_crc(joined(directory, name)) != crc) ++mismatches;
  }
  void content(const std::uint8_t *, std::size_t) {}
  void end() {}
};

/// The CRC-32 of a file in place read through `buffer`, 0 when there is
/// none (the launcher's rule).
std::uint32_t read_crc(const std::wstring &path, std::vector<std::uint8_t> &buffer) {
  HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  unsigned long crc = 0;
  std::uint64_t total = 0;
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
    crc = crc32_z(crc, buffer.data(), got);
    total += got;
  }
  CloseHandle(file);
  return total == 0 ? 0 : bench::stored_form(crc);
}

/// 1 when the file has the listed size by its attributes alone (no open, no
/// read: the attribute pass of a warm start by the stamp), else 0.
std::uint32_t attributes_match(const std::wstring &path, std::uint64_t listed_size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  std::uint64_t const size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return size == listed_size ? 1 : 0;
}

enum class CheckKind { read, mapped, attributes };

/// Checks every listed file on `threads` threads; gives the mismatches.
std::uint64_t check_listed(const MappedFile &payload, const std::wstring &directory, CheckKind kind, int threads,
                           std::uint64_t *records) {
  std::vector<std::uint8_t> packed_entries;
  record_list::Found const list = bench::sound_list(payload.bytes + payload_format::magic_size,
                                                    payload.size - payload_format::magic_size, packed_entries);
  std::vector<record_list::Entry> entries(list.count);
  const unsigned char *at = list.entries;
  for (auto &entry : entries) at = record_list::read_entry(at, &entry);
  *records = entries.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> mismatches{0};
  auto work = [&] {
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (std::size_t i; (i = next++) < entries.size();) {
      std::u16string name;
      for (std::size_t u = 0; u < entries[i].units; ++u) name += record_list::name_unit(entries[i], u);
      std::wstring const path = joined(directory, name);
      if (kind == CheckKind::attributes) {
        if (!attributes_match(path, entries[i].size)) ++mismatches;
        continue;
      }
      std::uint32_t const crc = kind == CheckKind::mapped ? MappedSink::file_crc(path) : read_crc(path, buffer);
      if (crc != entries[i].stored_crc) ++mismatches;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto &thread : pool) thread.join();
  return mismatches;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_limits decode|decode-crc|decode-write|decode-mapped|check-read|check-mapped|"
                 "check-attributes <payload.bin> [<directory> [<threads>]]\n");
    return 2;
  }
  try {
    std::wstring const mode = argv[1];
    bool const checks = mode == L"check-read" || mode == L"check-mapped" || mode == L"check-attributes";
    bool const needs_directory = mode == L"decode-write" || mode == L"decode-mapped" || checks;
    if (needs_directory && argc < 4) throw std::runtime_error("this mode needs a directory");
    MappedFile const payload = map_whole(argv[2]);
    if (payload.size < 3 + 12) throw std::runtime_error("the payload file is too short");
    const std::uint8_t *const frame = payload.bytes + 3;
    std::size_t const frame_length = payload.size - 3;

    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    std::uint64_t decoded = 0, records = 0, mismatches = 0;
    unsigned long crc = 0;
    if (checks) {
      int const threads = argc > 4 ? std::stoi(argv[4]) : 4;
      CheckKind const kind = mode == L"check-mapped"       ? CheckKind::mapped
                             : mode == L"check-attributes" ? CheckKind::attributes
                                                           : CheckKind::read;
      mismatches = check_listed(payload, argv[3], kind, threads, &records);
    } else if (mode == L"decode") {
      decoded = bench::decode_frame(frame, frame_length, [](const std::uint8_t *, std::size_t) {});
    } else if (mode == L"decode-crc") {
      decoded = bench::decode_frame(frame, frame_length, [&](const std::uint8_t *bytes, std::size_t n) {
        crc = crc32_z(crc, bytes, static_cast<z_size_t>(n));
      });
    } else if (mode == L"decode-write") {
      WriteSink sink{argv[3], {}, INVALID_HANDLE_VALUE};
      CreateDirectoryW(argv[3], nullptr);
      bench::RecordWalker<WriteSink> walker(sink);
      decoded = bench::decode_frame(frame, frame_length,
                                    [&](const std::uint8_t *bytes, std::size_t n) { walker.feed(bytes, n); });
      records = walker.records();
    } else if (mode == L"decode-mapped") {
      MappedSink sink{argv[3], 0};
      bench::RecordWalker<MappedSink> walker(sink);
      decoded = bench::decode_frame(frame, frame_length,
                                    [&](const std::uint8_t *bytes, std::size_t n) { walker.feed(bytes, n); });
      records = walker.records();
      mismatches = sink.mismatches;
    } else {
      throw std::runtime_error("unknown mode");
    }
    QueryPerformanceCounter(&end);
    double const seconds =
        static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart);
    std::printf("{\"work_seconds\": %.6f, \"decoded_bytes\": %llu, \"records\": %llu, \"mismatches\": %llu, \"crc\": %lu}\n",
                seconds, static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(mismatches), crc);
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_limits: %s\n", error.what());
    return 2;
  }
}
