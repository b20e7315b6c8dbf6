// The files of an application folder as payload records: which files, in
// which order, under which names.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/packer/errors.h"

namespace packer {

/// Which file a path led to: st_dev and st_ino, on Windows the volume
/// serial number and the file index. Reading a file checks it again, so a
/// file swapped after the walk is not packed in its place.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const FileId &, const FileId &) = default;
};

struct FileEntry {
  std::u16string name;          // record name, '\' between components
  std::filesystem::path path;   // where to read it: links resolved, so its last component is no link
  std::string shown;            // the name as UTF-8 with '/', for messages
  std::uint64_t size = 0;
  FileId id;                    // what the walk found at `path`
};

/// Every file below `folder`, the main program first, then the others
/// ordered by record name. `main_program` is a path inside the folder,
/// relative to it or absolute. Symbolic links that resolve inside the
/// folder are followed; others, and anything that is no regular file, are
/// refused, as are names the launcher would refuse. A directory is walked
/// at most once in place and once through links: reaching it again is
/// refused, which keeps links from multiplying the tree. The walk stops at
/// the first name longer than the launcher takes. Empty directories give
/// nothing.
std::vector<FileEntry> collect_files(const std::filesystem::path &folder,
                                     const std::filesystem::path &main_program);

}  // namespace packer
