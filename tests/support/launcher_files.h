// Files, built programs and launchers with payloads, for the tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sample/report_text.h"
#include "tests/support/process.h"

namespace test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using report_text::utf8;
std::wstring wide(const std::string &text);

/// The directory that holds the test programs and every other built exe.
fs::path build_directory();

/// A new empty directory for one test, below the temporary directory.
fs::path fresh_directory(const std::wstring &name);

void write_file(const fs::path &path, const Bytes &content);
Bytes read_file(const fs::path &path);
Bytes bytes_of(const std::string &text);

/// Copies `base` (a built launcher) to `output` and, when given, puts
/// `resource` into the copy as the payload resource (RT_RCDATA, 27,
/// neutral language) with the system's resource-update functions.
void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource);

/// A launcher of the test build with a payload, and the directory it
/// unpacks into. The test build's target spec is
/// "{TEMP}\korbix-launcher-tests\{PID}", and every run of `run` sets
/// KORBIX_ONEFILE_PARENT to `id`, so each case unpacks into a directory of
/// its own.
struct TestLauncher {
  fs::path exe;
  fs::path target;
  std::wstring id;
};

/// Makes a TestLauncher in a fresh directory named after `name`; its target
/// directory does not exist yet. `base` is the built launcher to copy.
TestLauncher make_test_launcher(const std::wstring &name, const std::optional<Bytes> &resource,
                                const std::wstring &base = L"test_launcher.exe");

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments = {},
                       RunOptions options = {});

/// Every regular file below `root`, relative path to content.
std::vector<std::pair<std::wstring, Bytes>> tree_contents(const fs::path &root);

}  // namespace test_support
