// The bytes of a file on disk, written and read whole: the part of files.h
// that is the same on every system (std::filesystem and its streams).
#include <fstream>
#include <stdexcept>

#include "tests/support/files.h"

namespace test_support {

void write_file(const fs::path &path, const Bytes &content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

}  // namespace test_support
