// Running test launchers: with their own target directory, with TMP and
// TEMP chosen by the test, and the messages a run gives for a file that it
// cannot open for writing.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_launcher.h"

namespace test_support {

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments = {},
                       RunOptions options = {});

/// Where the test launcher unpacks when TMP and TEMP name `temp`.
fs::path target_below(const fs::path &temp, const TestLauncher &launcher);

/// Options that set TMP and TEMP to `temp`, with a time-out.
RunOptions with_temp(const fs::path &temp, DWORD timeout_ms = 120000);

/// The launcher's message for a file that it cannot open for writing.
std::string open_for_writing_error(const fs::path &path);

/// The message of a listed start for a file in place that another program
/// holds, so that it cannot be opened for writing.
std::string in_use_error(const fs::path &path);

/// The message of a listed start whose verified file at `path` could not
/// be renamed into place, with the system's `code`.
std::string place_error(const fs::path &path, unsigned long code);

/// The message of a start whose data for the file at `path` does not give
/// its record's checksum.
std::string checksum_error(const fs::path &path);

/// The message of a start that could write only part of the file at `path`.
std::string short_write_error(const fs::path &path);

}  // namespace test_support
