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
/// neutral language) with the system's resource-update functions. Under
/// Wine those fail now and then under load and must not run in several
/// threads at once, so calls are serialised and a failure is tried again.
void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource);

/// Removes a tree whatever its names and lengths: through the system's own
/// calls and the "\\?\" prefix, which the runtime's directory walk lacks.
void remove_tree(const std::wstring &path);

/// Content that is half pseudo-random and half repeated: large, yet quick
/// to compress. The same seed gives the same bytes.
Bytes pseudo_random(std::size_t size, std::uint64_t seed);

/// Text as a C runtime stream in text mode writes it: every LF as CR LF,
/// also one that already follows a CR.
std::string as_written(const std::string &text);

/// The system's text for `code`, asked for the way the launcher asks
/// (English, from the system's table); empty when the system has none.
std::string system_text(DWORD code);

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
