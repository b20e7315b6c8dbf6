// The failure messages that carry a variable part (a system error code, a
// template, a path), written by the probe program, which calls the
// launcher's reporting functions and so ends the way the launcher would.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

RunResult run_probe(const std::wstring &command, const std::wstring &argument) {
  return run_process((build_directory() / L"probe.exe").wstring(), {command, argument});
}

// --- System error codes --------------------------------------------------

struct CodeCase {
  const char *label;
  const wchar_t *argument;  // as the probe reads it: decimal, or hexadecimal with 0x
  DWORD code;
  const char *shown;  // the code as a signed 32-bit number
  bool has_text;      // whether the system knows a text for it
};

void PrintTo(const CodeCase &code_case, std::ostream *os) { *os << code_case.label; }

class OsError : public testing::TestWithParam<CodeCase> {};

TEST_P(OsError, WritesMessageCodeAndSystemTextToStandardErrorAndExits2) {
  const CodeCase &c = GetParam();
  std::string const text = system_text(c.code);
  // Keeps each case what its name says, whatever the system's table holds.
  ASSERT_EQ(!text.empty(), c.has_text) << "system text: " << text;

  RunResult const result = run_probe(L"fail_os_error", c.argument);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, as_written("Error, probe ([Error " + std::string(c.shown) + "] " + system_text_line(c.code) + ")\n"));
  EXPECT_TRUE(is_one_line(result.err)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OsError,
    testing::Values(CodeCase{"file_not_found", L"2", 2, "2", true},
                    CodeCase{"access_denied", L"5", 5, "5", true},
                    CodeCase{"success", L"0", 0, "0", true},
                    CodeCase{"largest_positive", L"2147483647", 2147483647u, "2147483647", false},
                    CodeCase{"two_to_the_31", L"2147483648", 2147483648u, "-2147483648", false},
                    CodeCase{"win32_hresult", L"0x80070005", 0x80070005u, "-2147024891", true},
                    CodeCase{"all_ones", L"4294967295", 4294967295u, "-1", false},
                    CodeCase{"application_code_bit", L"0x20000000", 0x20000000u, "536870912", false}),
    [](const testing::TestParamInfo<CodeCase> &param_info) { return std::string(param_info.param.label); });

TEST(OsErrorText, TheSystemLineBreakIsLeftOutSoTheMessageIsOneLine) {
  std::string const text = system_text(ERROR_FILE_NOT_FOUND);
  ASSERT_GE(text.size(), 2u);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");

  RunResult const result = run_probe(L"fail_os_error", L"2");
  // Only the line break goes: the text keeps its full stop.
  EXPECT_EQ(result.err, "Error, probe ([Error 2] " + text.substr(0, text.size() - 2) + ")\r\n");
  EXPECT_EQ(result.err.find('\r'), result.err.size() - 2);
}

// --- Templates and paths -------------------------------------------------

struct TextCase {
  const char *label;
  const wchar_t *command;
  std::wstring argument;
  std::string shown;  // the argument as UTF-8, written out by hand
};

void PrintTo(const TextCase &text_case, std::ostream *os) { *os << text_case.label; }

// é, ß, 中 and 𝄞 (U+1D11E, a surrogate pair), in UTF-16 and in UTF-8.
const std::wstring mixed = L"Caf\u00e9\\Stra\u00dfe\\\u4e2d\\\U0001D11E";
const std::string mixed_utf8 = "Caf\xC3\xA9\\Stra\xC3\x9F" "e\\\xE4\xB8\xAD\\\xF0\x9D\x84\x9E";

std::string repeated(const std::string &unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

class MessageText : public testing::TestWithParam<TextCase> {};

TEST_P(MessageText, IsWrittenToStandardErrorAsUtf8) {
  const TextCase &c = GetParam();
  RunResult const result = run_probe(c.command, c.argument);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "");
  if (std::wstring(c.command) == L"fail_template") {
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
              "Error, couldn't runtime expand spec '" + c.shown + "'.\r\n");
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_NE(result.exit_code, 2u);  // ended by abort, not by an orderly exit
  } else {
    EXPECT_EQ(result.err, "Error, probe '" + c.shown + "'.\r\n");
    EXPECT_EQ(result.exit_code, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageText,
    testing::Values(
        TextCase{"template_non_ascii", L"fail_template", L"{CACHE_DIR}\\" + mixed + L"\\{NO_SUCH}",
                 "{CACHE_DIR}\\" + mixed_utf8 + "\\{NO_SUCH}"},
        TextCase{"path_non_ascii", L"fail_with", L"C:\\" + mixed + L".txt", "C:\\" + mixed_utf8 + ".txt"},
        // A lone high surrogate has no UTF-8 form: shown as U+FFFD.
        TextCase{"path_unpaired_surrogate", L"fail_with", std::wstring(L"C:\\a") + L'\xD834' + L"b",
                 "C:\\a\xEF\xBF\xBD" "b"},
        // The longest path a caller passes (4095 code units), each taking
        // three bytes in UTF-8: shown in full.
        TextCase{"longest_path_of_three_byte_characters", L"fail_with", std::wstring(4095, L'\u4e2d'),
                 repeated("\xE4\xB8\xAD", 4095)}),
    [](const testing::TestParamInfo<TextCase> &param_info) { return std::string(param_info.param.label); });

// --- The error box ----------------------------------------------------------

/// Closes every window of the process `id` (a message box, on a desktop
/// that shows one), so that no box waits for a person.
BOOL CALLBACK close_window_of(HWND window, LPARAM id) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(id)) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

struct BoxRun {
  DWORD exit_code = 0;
  bool ended = false;
  std::string report;  // what the probe decided
};

/// Runs `command` with exactly the standard handles given (null ones
/// included), closing any box it shows.
BoxRun run_with_handles(std::wstring command, HANDLE out, HANDLE err) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  BoxRun run;
  // Detached: no console to stand in for a missing handle, as for the
  // launcher, a GUI program.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process))
    return run;
  CloseHandle(process.hThread);
  for (int round = 0; round < 300 && !run.ended; ++round) {
    run.ended = WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0;
    if (!run.ended) EnumWindows(close_window_of, static_cast<LPARAM>(process.dwProcessId));
  }
  if (!run.ended) TerminateProcess(process.hProcess, 99);
  WaitForSingleObject(process.hProcess, 10000);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  return run;
}

BoxRun run_box_probe(const fs::path &dir, HANDLE out, HANDLE err) {
  fs::path const report = dir / L"report.txt";
  BoxRun run = run_with_handles(L"\"" + (build_directory() / L"probe.exe").wstring() + L"\" error_box \"" +
                                    report.wstring() + L"\" message",
                                out, err);
  Bytes const bytes = read_file(report);
  run.report.assign(bytes.begin(), bytes.end());
  return run;
}

HANDLE inheritable(HANDLE handle) {
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// The box is for a line that reaches nothing: no handle, or one that is no
// console, pipe or file. A console, a file, a pipe or NUL take the line.
TEST(ErrorBox, IsWantedOnlyForAStreamThatReachesNothing) {
  fs::path const dir = fresh_directory(L"error-box");
  HANDLE const file = inheritable(CreateFileW((dir / L"lines.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                              CREATE_ALWAYS, 0, nullptr));
  HANDLE const nul = inheritable(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&pipe_read, &pipe_write, &inherit, 1 << 16));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  // A value that names no handle in the child: what a parent that closed
  // its handles may leave in the start-up information.
  HANDLE const stale = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ff0));

  struct Case {
    const char *label;
    HANDLE out, err;
    const char *report;
  };
  std::vector<Case> const cases = {
      {"no handles", nullptr, nullptr, "out=1 err=1"},
      {"a handle that is none", stale, stale, "out=1 err=1"},
      {"a file", file, file, "out=0 err=0"},
      {"the NUL device", nul, nul, "out=0 err=0"},
      {"a pipe", pipe_write, pipe_write, "out=0 err=0"},
      {"standard output alone", file, nullptr, "out=0 err=1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    BoxRun const run = run_box_probe(dir, c.out, c.err);
    EXPECT_TRUE(run.ended) << "the probe was still running";
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.report, c.report);
  }
  CloseHandle(file);
  CloseHandle(nul);
  CloseHandle(pipe_write);
  CloseHandle(pipe_read);
  // The file took the lines that went to it, one each.
  Bytes const lines = read_file(dir / L"lines.txt");
  EXPECT_EQ(std::string(lines.begin(), lines.end()), "Error, probe 'message'.\r\n");
}

/// A stored configuration (RT_RCDATA 28) that holds the option words
/// `words` and no other field.
Bytes options_configuration(const std::string &words) {
  Bytes bytes = {'K', 'C', 'F', 'G', 1, 0, 0x10, 0, static_cast<std::uint8_t>(words.size()), 0};
  for (char c : words) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  auto const crc = static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

void store_configuration(const fs::path &exe, const Bytes &configuration) {
  // Wine's resource update fails now and then under load: tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    HANDLE const update = BeginUpdateResourceW(exe.c_str(), FALSE);
    if (update != nullptr &&
        UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(28), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                        const_cast<std::uint8_t *>(configuration.data()), static_cast<DWORD>(configuration.size())) &&
        EndUpdateResourceW(update, FALSE))
      return;
    if (update != nullptr) EndUpdateResourceW(update, TRUE);
    Sleep(200);
  }
  FAIL() << "cannot store the configuration in " << exe;
}

// The whole launcher with the option: where a line is read it is the same
// line as ever; where none is, it ends all the same, with no box left
// waiting (under Wine with no display the box cannot show).
TEST(ErrorBox, ALauncherWithTheOptionEndsAsAlwaysWhereverItsLineGoes) {
  TestLauncher const launcher = make_test_launcher(
      L"error-box-launcher", fast_payload({{u"x.exe", bytes_of("not a program\r\n")}}));
  store_configuration(launcher.exe, options_configuration("error-box"));

  RunResult const piped = run_launcher(launcher);
  EXPECT_EQ(piped.exit_code, 2u);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err.rfind("Error, couldn't launch child '" + utf8((launcher.target / L"x.exe").wstring()) + "' (", 0),
            0u)
      << piped.err;
  EXPECT_TRUE(is_one_line(piped.err)) << piped.err;

  SetEnvironmentVariableW(L"KORBIX_ONEFILE_PARENT", launcher.id.c_str());
  BoxRun const unread = run_with_handles(L"\"" + launcher.exe.wstring() + L"\"", nullptr, nullptr);
  SetEnvironmentVariableW(L"KORBIX_ONEFILE_PARENT", nullptr);
  EXPECT_TRUE(unread.ended) << "the launcher was still running";
  EXPECT_EQ(unread.exit_code, 2u);
}

}  // namespace
