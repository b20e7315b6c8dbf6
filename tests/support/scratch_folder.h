// A folder of a test's own below the system's temporary folder: made fresh
// for one test and removed, with what it holds, when the test ends. Its
// name takes random bits, so that test processes that run side by side
// never share one.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace test_support {

struct ScratchFolder {
  explicit ScratchFolder(const std::string &prefix)
      : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()) + "-" +
                                                       std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  std::filesystem::path const path;
};

inline void put_file(const std::filesystem::path &file, const std::string &bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string bytes_of_file(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace test_support
