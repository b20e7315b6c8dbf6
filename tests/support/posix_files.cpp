// files.h for the native tree: the same helpers over std::filesystem, which
// on POSIX takes any name a variant makes (a name is bytes there).
#include <unistd.h>


#include "tests/support/files.h"

namespace test_support {

fs::path build_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path fresh_directory(const std::wstring &name) {
  fs::path const directory = fs::temp_directory_path() / "korbix-tests" /
                             (fs::path(name).string() + "-" + std::to_string(getpid()));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);
  return directory;
}

void set_file_length(const fs::path &path, std::uint64_t length) { fs::resize_file(path, length); }

void remove_tree(const std::wstring &path) {
  std::error_code ignored;
  fs::remove_all(fs::path(path), ignored);
}

}  // namespace test_support
