// The files of an application folder as payload records: which files, in
// which order, under which names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace packer {

/// Bad input: the text names the file and says what is wrong.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileEntry {
  std::u16string name;          // record name, '\' between components
  std::filesystem::path path;   // where to read it
  std::string shown;            // the name as UTF-8 with '/', for messages
  std::uint64_t size = 0;
};

/// Why the launcher (or Windows) could not unpack a file of this record
/// name; empty when it can. The launcher's own rule decides, and more.
std::string name_problem(const std::u16string &name);

/// Every file below `folder`, the main program first, then the others
/// ordered by record name. `main_program` is a path inside the folder,
/// relative to it or absolute. Symbolic links that resolve inside the
/// folder are followed; others, and anything that is no regular file, are
/// refused, as are names the launcher would refuse. Empty directories give
/// nothing.
std::vector<FileEntry> collect_files(const std::filesystem::path &folder,
                                     const std::filesystem::path &main_program);

}  // namespace packer
