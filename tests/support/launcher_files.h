// Files, built programs and launchers with payloads, for the tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "sample/report_text.h"
#include "tests/support/content.h"
#include "tests/support/process.h"

namespace test_support {

namespace fs = std::filesystem;

using report_text::utf8;
std::wstring wide(const std::string &text);
/// Record names are UTF-16, as Windows' own wide strings are.
std::u16string u16(const std::wstring &text);
std::wstring wstr(const std::u16string &text);

/// The directory that holds the test programs and every other built exe.
fs::path build_directory();

/// A new empty directory for one test, below the temporary directory.
fs::path fresh_directory(const std::wstring &name);

void write_file(const fs::path &path, const Bytes &content);
Bytes read_file(const fs::path &path);
Bytes bytes_of(const std::string &text);

/// The sample application, which most payloads start: it reports what it
/// was given and checks the tree it finds. Read once.
const Bytes &sample_app();

/// A payload of `records` at a low level: quick to make. With `listed`, the
/// record list goes in front of the data, as the packer writes it.
Bytes fast_payload(const std::vector<payload_writer::Record> &records, bool listed = false);

/// Copies `base` (a built launcher) to `output` and, when given, puts
/// `resource` into the copy as the payload resource (RT_RCDATA, 27,
/// neutral language) with the system's resource-update functions. Under
/// Wine those fail now and then under load and must not run in several
/// threads at once, so calls are serialised and a failure is tried again.
void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource);

/// Removes a tree whatever its names and lengths: through the system's own
/// calls and the "\\?\" prefix, which the runtime's directory walk lacks.
void remove_tree(const std::wstring &path);

/// Text as a C runtime stream in text mode writes it: every LF as CR LF,
/// also one that already follows a CR.
std::string as_written(const std::string &text);

/// The system's text for `code`, asked for the way the launcher asks
/// (English, from the system's table); empty when the system has none.
std::string system_text(DWORD code);

/// The system's text for `code` as the launcher shows it: without the line
/// break the system ends it with.
std::string system_text_line(DWORD code);

/// True when `written` is one line as standard error's text mode writes it:
/// one CR LF, at the end, and no other CR or LF.
bool is_one_line(const std::string &written);

/// The launcher's message for a file that it cannot open for writing.
std::string open_for_writing_error(const fs::path &path);

/// A launcher of the test build with a payload, and the directory it
/// unpacks into. The test build's target template is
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

/// Where the test launcher unpacks when TMP and TEMP name `temp`.
fs::path target_below(const fs::path &temp, const TestLauncher &launcher);

/// Options that set TMP and TEMP to `temp`, with a time-out.
RunOptions with_temp(const fs::path &temp, DWORD timeout_ms = 120000);

}  // namespace test_support
