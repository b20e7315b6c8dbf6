// A file held the way another program holds it: open without write
// sharing, or mapped, by a probe process that the test ends.
#pragma once

#include <filesystem>

#include "tests/support/process.h"

namespace test_support {

class FileHolder {
 public:
  /// Starts `probe hold` on `file`; `how` is "open" or "map".
  FileHolder(const std::filesystem::path &file, const wchar_t *how);
  ~FileHolder();
  FileHolder(const FileHolder &) = delete;
  FileHolder &operator=(const FileHolder &) = delete;

  /// Ends the probe, and with it the hold.
  void release();
  /// Whether the probe said that it holds the file.
  bool holding() const { return holding_; }

 private:
  StartedProcess process_;
  bool holding_ = false;
};

}  // namespace test_support
