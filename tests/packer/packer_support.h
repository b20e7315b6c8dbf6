// Running the packer and Windows programs from the native tests, on real
// files in a fresh directory per test.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "rules/payload_format.h"

namespace packer_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Bytes read_bytes(const fs::path &path) {
  std::string const text = slurp(path);
  return Bytes(text.begin(), text.end());
}

inline void write_bytes(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// Runs `arguments` (the program first) with `environment` ("NAME=value"
/// words) added, stdin from `input` (/dev/null by default), output captured.
inline Result run(const std::vector<std::string> &arguments, const fs::path &scratch,
                  const std::vector<std::string> &environment = {}, const fs::path &input = "/dev/null") {
  std::string command = "env";
  for (const auto &word : environment) command.append(" ").append(quoted(word));
  for (const auto &word : arguments) command.append(" ").append(quoted(word));
  fs::path const out = scratch / ".stdout", err = scratch / ".stderr";
  command += " <" + quoted(input.string()) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  int const status = std::system(command.c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(out);
  result.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return result;
}

inline const fs::path packer_exe{KORBIX_PACK_EXE};
inline const fs::path windows_build{PACKER_WINDOWS_BUILD};
inline const fs::path wine_prefix = windows_build / "wineprefix";

/// A Windows program with its arguments, started by scripts/wine-run in the
/// prefix of the Windows build tree (with wine_environment()).
inline std::vector<std::string> under_wine(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KORBIX_WINE_RUN);
  return arguments;
}

inline std::vector<std::string> wine_environment() { return {"KORBIX_WINE_BUILD=" + windows_build.string()}; }

#define NEED_WINE()                                                                                \
  if (!fs::exists(windows_build / "test_launcher.exe") || !fs::exists(wine_prefix / "drive_c" / "windows" / "system32")) \
  GTEST_SKIP() << "needs the Windows build and its booted Wine prefix in " << windows_build

/// A new empty directory for one test.
inline fs::path fresh_directory(const std::string &name) {
  fs::path const dir = fs::temp_directory_path() / ("korbix-pack-test-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

/// The CRC-32 a record stores for this content.
inline std::uint32_t stored_crc(const std::string &content) {
  auto const crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytes::value_type *>(content.data()), content.size()));
  return payload_format::stored_crc(crc);
}

/// Every regular file below `root`, relative names with '/', sorted.
inline std::vector<std::string> files_below(const fs::path &root) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
  std::sort(names.begin(), names.end());
  return names;
}

/// The exe with the entries of its root resource table turned round by
/// one, the last first (types 3 14 16 24 become 24 3 14 16), as a linker
/// that does not sort could leave them. Every entry keeps its target, and
/// the header checksum stays right: it sums 16-bit words, in any order.
inline Bytes with_root_types_rotated(Bytes bytes) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t const pe = u32(0x3C), optional = pe + 24;
  std::uint32_t const resources = u32(optional + 112 + 8 * 2);
  std::size_t const sections = optional + u16(pe + 20);
  for (std::size_t i = 0; i < u16(pe + 6); ++i) {
    std::size_t const at = sections + 40 * i;
    std::uint32_t const address = u32(at + 12), size = u32(at + 16), raw = u32(at + 20);
    if (resources < address || resources >= address + size) continue;
    std::size_t const root = raw + (resources - address);
    // Named entries come first and stay; the numbered ones are rotated.
    std::size_t const named = u16(root + 12), count = u16(root + 14);
    auto const first = bytes.begin() + static_cast<long>(root + 16 + 8 * named);
    std::rotate(first, first + static_cast<long>(8 * (count - 1)), first + static_cast<long>(8 * count));
    return bytes;
  }
  return bytes;
}

}  // namespace packer_test
