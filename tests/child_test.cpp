// What the main program is given and how it is supervised: its command
// line, environment, current directory and standard handles, its exit code
// passed on as the launcher's, launch failures, and console events. Real
// launchers start the real sample application (or the system's command
// interpreter) under Wine; the console handler is driven in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <cwchar>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "child/child_run.h"
#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Payloads and the sample application's report

/// The sample application as the main program, with its data file.
Bytes sample_payload() {
  static Bytes const payload = payload_writer::write_payload(
      {{u"app.exe", sample_app()},
       {u"data\\greeting.txt", bytes_of("hello")}},
      {.level = 3});
  return payload;
}

using report_text::escaped;

std::vector<std::string> escaped_all(const std::vector<std::wstring> &texts) {
  std::vector<std::string> result;
  for (const std::wstring &text : texts) result.push_back(escaped(text));
  return result;
}

/// The sample application's output, line by line: its raw command line,
/// its argument vector as the C runtime and as CommandLineToArgvW split it,
/// and the "name: value" lines after it.
struct Report {
  bool complete = false;  // the last line, "data: ...", was seen
  std::string command_line;
  std::vector<std::string> arguments;
  std::vector<std::string> shell_arguments;
  std::map<std::string, std::string> values;
};

Report parse_report(const std::string &out) {
  Report report;
  std::string const text = lf_lines(out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string const line = text.substr(start, end - start);
    start = end + 1;
    size_t const colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string const key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "command line") {
      report.command_line = value;
    } else if (key == "argument " + std::to_string(report.arguments.size())) {
      report.arguments.push_back(value);
    } else if (key == "shell argument " + std::to_string(report.shell_arguments.size())) {
      report.shell_arguments.push_back(value);
    } else {
      report.values[key] = value;
      if (key == "data") report.complete = true;
    }
  }
  return report;
}

std::wstring system_program(const wchar_t *name) {
  wchar_t directory[MAX_PATH];
  UINT const length = GetSystemDirectoryW(directory, MAX_PATH);
  return std::wstring(directory, length) + L"\\" + name;
}

// ---------------------------------------------------------------------------
// The child's command line: the launcher's full path, then the rest of the
// launcher's own command line as its caller wrote it, so that each argument
// reaches the child as the launcher received it.

struct QuotingCase {
  const char *label;
  std::wstring received;                 // the launcher's command line after its first argument
  std::vector<std::wstring> arguments;   // what that splits into
};

void PrintTo(const QuotingCase &quoting_case, std::ostream *os) { *os << quoting_case.label; }

class ChildCommandLine : public testing::TestWithParam<QuotingCase> {};

TEST_P(ChildCommandLine, HoldsTheLauncherPathAndTheArgumentsAsWritten) {
  QuotingCase const &c = GetParam();
  TestLauncher const launcher = make_test_launcher(L"quoting-" + wide(c.label), sample_payload());
  std::wstring const path = launcher.exe.wstring();
  ASSERT_EQ(path.find(L' '), std::wstring::npos) << "element 0 would be quoted";

  RunOptions options;
  options.command_line = L"launcher " + c.received;
  RunResult const result = run_launcher(launcher, {}, options);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  Report const report = parse_report(result.out);
  ASSERT_TRUE(report.complete) << result.out;

  EXPECT_EQ(report.command_line, escaped(path + L" " + c.received));
  std::vector<std::wstring> expected_arguments = {path};
  expected_arguments.insert(expected_arguments.end(), c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(report.arguments, escaped_all(expected_arguments));
  EXPECT_EQ(report.shell_arguments, escaped_all(expected_arguments));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ChildCommandLine,
    testing::Values(
        QuotingCase{"plain", LR"(abc)", {LR"(abc)"}},
        QuotingCase{"backslash", LR"(a\b)", {LR"(a\b)"}},
        QuotingCase{"space", LR"(a" "b)", {LR"(a b)"}},
        QuotingCase{"backslash_and_space", LR"("a\b c")", {LR"(a\b c)"}},
        QuotingCase{"quote", LR"(a\"b)", {LR"(a"b)"}},
        QuotingCase{"backslash_before_quote", LR"(a\\\"b)", {LR"(a\"b)"}},
        QuotingCase{"trailing_backslash", LR"("a b\\")", {LR"(a b\)"}},
        QuotingCase{"two_trailing_backslashes", LR"("a b\\\\")", {LR"(a b\\)"}},
        QuotingCase{"directory_with_space", LR"("C:\Program Files\App\\")", {LR"(C:\Program Files\App\)"}},
        QuotingCase{"two_backslashes_before_quote", LR"("a\\\\\"b c")", {LR"(a\\"b c)"}},
        QuotingCase{"unquoted_backslashes_kept", LR"(a\\b\\)", {LR"(a\\b\\)"}},
        QuotingCase{"tab", L"\"a\tb\"", {L"a\tb"}},
        QuotingCase{"line_feed", L"\"a\nb\"", {L"a\nb"}},
        QuotingCase{"vertical_tab", L"\"a\vb\"", {L"a\vb"}},
        QuotingCase{"form_feed", L"a\fb", {L"a\fb"}},
        QuotingCase{"no_break_space", L"a\u00a0b", {L"a\u00a0b"}},
        QuotingCase{"empty", LR"("")", {L""}},
        QuotingCase{"empty_between_others", LR"(a "" b)", {L"a", L"", L"b"}},
        QuotingCase{"non_ascii", L"\"gr\u00fc\u00dfe \u20ac\" \u65e5\u672c\U0001F600",
                    {L"gr\u00fc\u00dfe \u20ac", L"\u65e5\u672c\U0001F600"}},
        QuotingCase{"spaces_and_tabs_kept", L"  abc \t  def  ", {L"abc", L"def"}},
        QuotingCase{"no_arguments", L"", {}}),
    [](const testing::TestParamInfo<QuotingCase> &param_info) { return std::string(param_info.param.label); });

// Raw command lines on which the C runtime and CommandLineToArgvW disagree
// (a "" inside quotes, a first argument quoted in part): the child, started
// directly or through the launcher, splits the arguments behind its first
// alike by either rule, and the C runtime's result is spelled out. Where
// CommandLineToArgvW ends the first argument elsewhere than the C runtime,
// the launcher follows the runtime, and only the runtime's split is
// compared.
struct TypedCase {
  const char *label;
  std::wstring line;                          // the whole command line, its first argument included
  std::vector<std::wstring> runtime_arguments;  // the C runtime's, after the first
  bool first_ends_alike;                      // CommandLineToArgvW ends the first argument there too
};

void PrintTo(const TypedCase &typed_case, std::ostream *os) { *os << typed_case.label; }

class ChildArgumentsAsTyped : public testing::TestWithParam<TypedCase> {};

std::vector<std::string> after_first(const std::vector<std::string> &arguments) {
  return arguments.empty() ? arguments : std::vector<std::string>(arguments.begin() + 1, arguments.end());
}

TEST_P(ChildArgumentsAsTyped, SplitAsWhenTheProgramIsStartedDirectly) {
  TypedCase const &c = GetParam();
  TestLauncher const launcher = make_test_launcher(L"typed-" + wide(c.label), sample_payload());
  RunOptions options;
  options.command_line = c.line;
  RunResult const packed = run_launcher(launcher, {}, options);
  RunResult const direct = run_process((build_directory() / L"sample_app.exe").wstring(), {}, options);
  ASSERT_EQ(packed.exit_code, 0u) << packed.out << packed.err;
  Report const through = parse_report(packed.out), alone = parse_report(direct.out);
  ASSERT_TRUE(through.complete) << packed.out;
  ASSERT_TRUE(alone.complete) << direct.out;

  EXPECT_EQ(after_first(alone.arguments), escaped_all(c.runtime_arguments));
  EXPECT_EQ(after_first(through.arguments), escaped_all(c.runtime_arguments));
  ASSERT_FALSE(through.arguments.empty());
  EXPECT_EQ(through.arguments[0], escaped(launcher.exe.wstring()));
  EXPECT_EQ(through.values.at("KORBIX_ORIGINAL_ARGV0"), alone.arguments.at(0));
  if (c.first_ends_alike) {
    EXPECT_EQ(after_first(through.shell_arguments), after_first(alone.shell_arguments));
    EXPECT_EQ(alone.shell_arguments.at(0), alone.arguments.at(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChildArgumentsAsTyped,
    testing::Values(
        TypedCase{"doubled_quote_inside_quotes", LR"(x "--name=x""y --delete-all")",
                  {LR"(--name=x"y --delete-all)"}, true},
        TypedCase{"doubled_quote_then_argument", LR"(x "a""b" c)", {LR"(a"b)", L"c"}, true},
        TypedCase{"four_quotes", LR"(x """" x)", {LR"(")", L"x"}, true},
        TypedCase{"doubled_quote_at_the_end", LR"(x "a b""")", {LR"(a b")"}, true},
        TypedCase{"quoted_first_argument", LR"("first one" "a""b" c)", {LR"(a"b)", L"c"}, true},
        TypedCase{"tabs_and_spaces", L"x\t\t\"a\"\"\"b  \" \tc", {L"a\"b", L" \tc"}, true},
        TypedCase{"escaped_quotes", LR"(x a\"b\\" "c d)", {LR"(a"b\ c)", L"d"}, true},
        TypedCase{"open_quote_at_the_end", LR"(x "a b)", {L"a b"}, true},
        TypedCase{"first_argument_quoted_in_part", LR"(a"b c"d "e""f")", {LR"(e"f)"}, false},
        TypedCase{"first_argument_quote_unclosed", LR"("x a b)", {}, true}),
    [](const testing::TestParamInfo<TypedCase> &param_info) { return std::string(param_info.param.label); });

// Whatever the caller wrote, the child's argument vector is the launcher's
// full path followed by exactly the arguments the launcher received; the
// caller's own first argument arrives in KORBIX_ORIGINAL_ARGV0.
TEST(ChildArguments, ComeBackAsTheLauncherReceivedThemBehindItsFullPath) {
  std::vector<std::wstring> const arguments = {
      L"", L"plain", L"two words", L"\t", L"tab\there", L"line\nfeed", L"\r\n", L"\"",
      L"say \"hi\"", L"trailing\\", L"two words\\\\", L"\\\\server\\share\\", L"\\\"", L"\\",
      L"\"\"", L"gr\u00fc\u00dfe \u20ac \U0001F600", L"", L"a\vb", L"", L"end"};
  // A path with a space and a non-ASCII letter is quoted as element 0.
  TestLauncher const launcher = make_test_launcher(L"round trip \u00e9", sample_payload());
  std::wstring const path = launcher.exe.wstring();

  std::wstring line = L"\"called as\"";
  for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
  RunOptions options;
  options.command_line = line;
  RunResult const result = run_launcher(launcher, {}, options);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  Report const report = parse_report(result.out);
  ASSERT_TRUE(report.complete) << result.out;

  std::vector<std::wstring> expected = {path};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(report.arguments, escaped_all(expected));
  EXPECT_EQ(report.command_line.rfind(escaped(L"\"" + path + L"\" \"\" plain \"two words\""), 0), 0u)
      << report.command_line;
  EXPECT_EQ(report.values.at("KORBIX_ORIGINAL_ARGV0"), "called as");
}

// ---------------------------------------------------------------------------
// The child command line against the launcher's buffer of 32768 wide
// characters (text and terminator). The child's line is the launcher's full
// path and the rest of the launcher's own line, so a launcher called by a
// name shorter than its path gives its child a longer line than its own; a
// filler argument sets the exact length. CreateProcessW takes at most 32767
// characters with the terminator, so 32766 is the longest line a child can
// be given, and the longest a launcher can be given too.

struct LengthCase {
  const char *label;
  size_t line_length;   // of the line the launcher is given ...
  bool of_the_child;    // ... or, when set, of the line the child is to get
  bool fits;
};

void PrintTo(const LengthCase &length_case, std::ostream *os) { *os << length_case.label; }

class ChildCommandLineLength : public testing::TestWithParam<LengthCase> {};

TEST_P(ChildCommandLineLength, IsCheckedBeforeTheChildStarts) {
  LengthCase const &c = GetParam();
  TestLauncher const launcher = make_test_launcher(wide(c.label), sample_payload());
  std::wstring const path = launcher.exe.wstring();
  ASSERT_EQ(path.find(L' '), std::wstring::npos) << "element 0 would be quoted";
  // Launcher's line: "x", " ", filler; the child's: path, " ", filler.
  size_t const fixed = c.of_the_child ? path.size() + 1 : 2;
  ASSERT_LT(fixed, c.line_length);
  std::wstring const filler(c.line_length - fixed, L'x');
  ASSERT_LE(2 + filler.size(), 32766u) << "more than any launcher can be given";

  RunOptions options;
  options.command_line = L"x " + filler;
  RunResult const result = run_launcher(launcher, {}, options);
  if (c.fits) {
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    Report const report = parse_report(result.out);
    ASSERT_TRUE(report.complete) << result.out.substr(0, 200) << result.err;
    // Compared as a whole, as printing these vectors would fill pages.
    EXPECT_TRUE(report.arguments == escaped_all({path, filler}))
        << "child's arguments: " << report.arguments.size();
  } else {
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, command line for the child is too long.\r\n");  // and no child's report
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limit, ChildCommandLineLength,
    testing::Values(LengthCase{"longest_the_system_takes", 32766, true, true},
                    LengthCase{"one_more_than_the_buffer", 32768, true, false},
                    LengthCase{"longest_a_launcher_is_given", 32766, false, false}),
    [](const testing::TestParamInfo<LengthCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// Exit codes: the child's, in all 32 bits, become the launcher's.

class ChildExitCode : public testing::TestWithParam<DWORD> {};

TEST_P(ChildExitCode, IsTheLaunchersExitCode) {
  TestLauncher const launcher = make_test_launcher(L"exit-" + std::to_wstring(GetParam()), sample_payload());
  RunResult const result = run_launcher(launcher, {L"--exit-code=" + std::to_wstring(GetParam())});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, GetParam()) << result.out << result.err;
  EXPECT_TRUE(parse_report(result.out).complete) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Codes, ChildExitCode,
                         testing::Values(DWORD{0}, DWORD{3}, DWORD{0x80000001}, DWORD{0xC0000005},
                                         DWORD{0xFFFFFFFF}));

// ---------------------------------------------------------------------------
// What the child inherits, and the three variables set for it.

struct LocationCase {
  const char *label;
  bool drive_root;  // the launcher lies in C:\ itself
};

void PrintTo(const LocationCase &location_case, std::ostream *os) { *os << location_case.label; }

class ChildVariables : public testing::TestWithParam<LocationCase> {};

TEST_P(ChildVariables, NameThisLauncherWhateverItInherited) {
  TestLauncher launcher = make_test_launcher(L"variables-" + wide(GetParam().label), sample_payload());
  std::wstring expected_directory = launcher.exe.parent_path().wstring();
  if (GetParam().drive_root) {
    launcher.exe = L"C:\\korbix-child-test-" + launcher.id + L".exe";
    make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, sample_payload());
    expected_directory = L"C:";
  }
  fs::path const working = fresh_directory(L"working directory");

  RunOptions options;
  options.command_line = L"short-name.exe arg";
  options.current_directory = working.wstring();
  // As if another launcher had started this one (run_launcher also sets
  // KORBIX_ONEFILE_PARENT to the launcher's id).
  options.environment = {{L"KORBIX_ONEFILE_DIRECTORY", L"C:\\elsewhere"},
                         {L"KORBIX_ORIGINAL_ARGV0", L"outer.exe"}};
  RunResult const result = run_launcher(launcher, {}, options);
  if (GetParam().drive_root) fs::remove(launcher.exe);

  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  Report report = parse_report(result.out);
  ASSERT_TRUE(report.complete) << result.out;
  EXPECT_EQ(report.values["KORBIX_ONEFILE_PARENT"], std::to_string(result.process_id));
  EXPECT_EQ(report.values["KORBIX_ONEFILE_DIRECTORY"], escaped(expected_directory));
  EXPECT_EQ(report.values["KORBIX_ORIGINAL_ARGV0"], "short-name.exe");
  EXPECT_EQ(report.values["current directory"], escaped(working.wstring()));
  EXPECT_EQ(report.values["data"], "hello");  // the unpacked data file, beside the main program
  EXPECT_EQ(report.arguments, escaped_all({launcher.exe.wstring(), L"arg"}));
}

INSTANTIATE_TEST_SUITE_P(
    Locations, ChildVariables,
    testing::Values(LocationCase{"in_a_directory", false}, LocationCase{"in_the_drive_root", true}),
    [](const testing::TestParamInfo<LocationCase> &param_info) { return std::string(param_info.param.label); });

// The command interpreter as the main program shows a variable set for the
// launcher, and writes to the launcher's standard output and error.
TEST(ChildInheritance, EnvironmentAndStandardHandlesAreTheLaunchers) {
  Bytes const payload = payload_writer::write_payload(
      {{u"interpreter.exe", read_file(system_program(L"cmd.exe"))}}, {.level = 3});
  TestLauncher const launcher = make_test_launcher(L"interpreter", payload);
  RunOptions options;
  options.environment = {{L"CHILD_TEST_MARKER", L"marker value"}};
  RunResult const result = run_launcher(
      launcher, {L"/c", L"echo", L"%CHILD_TEST_MARKER%&", L"echo", L"to", L"error>&2"}, options);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.out, "marker value\r\n");
  EXPECT_EQ(result.err, "to error\r\n");
}

// ---------------------------------------------------------------------------
// A main program that cannot be started.

struct LaunchFailureCase {
  const char *label;
  std::vector<payload_writer::Record> records;
};

void PrintTo(const LaunchFailureCase &failure_case, std::ostream *os) { *os << failure_case.label; }

class ChildLaunchFailure : public testing::TestWithParam<LaunchFailureCase> {};

TEST_P(ChildLaunchFailure, IsReportedWithTheSystemsCodeAndLeavesTheFiles) {
  LaunchFailureCase const &c = GetParam();
  TestLauncher const launcher =
      make_test_launcher(L"launch-failure-" + wide(c.label), payload_writer::write_payload(c.records));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");

  // One line that names the program, then the system's code and text.
  EXPECT_TRUE(is_one_line(result.err)) << result.err;
  std::string program = "'";
  program += utf8((launcher.target / wstr(c.records[0].name)).wstring());
  program += "'";
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.err, match,
                               std::regex(R"(Error, couldn't launch child (.*) \(\[Error (-?[0-9]+)\] (.*)\)\r\n)")))
      << result.err;
  EXPECT_EQ(match[1].str(), program);
  DWORD const code = static_cast<DWORD>(std::stol(match[2]));
  EXPECT_NE(code, 0u);
  EXPECT_EQ(match[3].str(), system_text_line(code));

  for (const payload_writer::Record &record : c.records) {
    fs::path const file = launcher.target / wstr(record.name);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(file), record.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    MainPrograms, ChildLaunchFailure,
    testing::Values(
        LaunchFailureCase{"text_file", {{u"x.exe", bytes_of("not a program\r\n")},
                                        {u"data\\greeting.txt", bytes_of("hello")}}},
        LaunchFailureCase{"empty_file", {{u"x.exe", {}}, {u"data\\greeting.txt", bytes_of("hello")}}}),
    [](const testing::TestParamInfo<LaunchFailureCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// Console events, sent to the launcher's handler in this process while
// run_child supervises the sample application on another thread.

/// run_child on a thread of its own. The child's command line is made from
/// this process's, so that is replaced first by one with the sample's
/// options; the child's standard output, this process's standard output
/// while the child starts, is a pipe, read until the sample's report is
/// complete, so the child is known to run before the test goes on.
class SupervisedChild {
 public:
  SupervisedChild(DWORD exit_code, DWORD sleep_ms) {
    set_own_command_line(L"child_test --exit-code=" + std::to_wstring(exit_code) +
                         L" --sleep-ms=" + std::to_wstring(sleep_ms));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    HANDLE const own_output = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    std::wstring const program = (build_directory() / L"sample_app.exe").wstring();
    exit_code_ = std::async(std::launch::async, [program] { return run_child(program.c_str()); });

    // This process holds the write end too, so the pipe never reports its
    // end: what has arrived is read until the report is complete or 30 s
    // have passed.
    std::string out;
    Clock::time_point const deadline = Clock::now() + std::chrono::seconds(30);
    while (!parse_report(out).complete && Clock::now() < deadline) {
      char buffer[4096];
      DWORD available = 0, got = 0;
      if (PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
          ReadFile(read_end_, buffer, sizeof buffer, &got, nullptr))
        out.append(buffer, got);
      else
        Sleep(10);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, own_output);
    CloseHandle(write_end);
    report_ = parse_report(out);
  }
  ~SupervisedChild() { CloseHandle(read_end_); }

  bool running() const { return exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
  /// run_child's result; at most `limit` is waited for it.
  std::optional<uint32_t> exit_code(std::chrono::seconds limit) {
    if (exit_code_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return exit_code_.get();
  }
  const Report &report() const { return report_; }

 private:
  /// GetCommandLineW gives the process's own, writable buffer; a shorter
  /// text fits into it.
  static void set_own_command_line(const std::wstring &line) {
    wchar_t *const own = GetCommandLineW();
    ASSERT_LE(line.size(), wcslen(own));
    wcscpy(own, line.c_str());
  }

  HANDLE read_end_ = nullptr;
  std::future<uint32_t> exit_code_;
  Report report_;
};

/// Hands the system's event code to the handler as the Windows adapter's
/// console handler does (a code that is no event the launcher tells apart
/// reaches it not), and measures how long it took.
std::pair<BOOL, std::chrono::milliseconds> send_event(DWORD code) {
  Clock::time_point const start = Clock::now();
  OsConsoleEvent event;
  BOOL const result = os_console_event_of(code, &event) && child_on_console_event(event) ? TRUE : FALSE;
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

class ConsoleStopEvent : public testing::TestWithParam<DWORD> {};

TEST_P(ConsoleStopEvent, ChildEndingWithinTheGraceTimeKeepsItsExitCode) {
  SupervisedChild child(7, 1500);
  ASSERT_TRUE(child.report().complete);
  ASSERT_TRUE(child.running());
  auto const [result, took] = send_event(GetParam());
  EXPECT_EQ(result, FALSE);
  EXPECT_LT(took.count(), 4000) << "the handler waits only until the child has ended";
  EXPECT_EQ(child.exit_code(std::chrono::seconds(10)), 7u);
}

TEST_P(ConsoleStopEvent, ChildStillRunningAfterTheGraceTimeIsTerminatedWithExitCode0) {
  SupervisedChild child(7, 60000);
  ASSERT_TRUE(child.report().complete);
  auto const [result, took] = send_event(GetParam());
  EXPECT_EQ(result, FALSE);
  EXPECT_GE(took.count(), 4000);
  EXPECT_LE(took.count(), 15000);
  EXPECT_EQ(child.exit_code(std::chrono::seconds(10)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ConsoleStopEvent,
    testing::Values(DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT},
                    DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}));

class ConsoleOtherEvent : public testing::TestWithParam<DWORD> {};

TEST_P(ConsoleOtherEvent, StopsNothing) {
  SupervisedChild child(7, 3000);
  ASSERT_TRUE(child.report().complete);
  auto const [result, took] = send_event(GetParam());
  EXPECT_EQ(result, FALSE);
  // At once, not when the child ends 3 s later.
  EXPECT_LT(took.count(), 1500);
  EXPECT_EQ(child.exit_code(std::chrono::seconds(15)), 7u);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleOtherEvent, testing::Values(DWORD{3}, DWORD{4}, DWORD{7}, DWORD{0xFFFFFFFF}));

TEST(ConsoleEvent, OverlappingEventsAreServedInTurnAndTerminateTheChildOnce) {
  SupervisedChild child(7, 60000);
  ASSERT_TRUE(child.report().complete);
  auto first = std::async(std::launch::async, [] { return send_event(CTRL_C_EVENT); });
  auto second = std::async(std::launch::async, [] { return send_event(CTRL_CLOSE_EVENT); });
  for (auto *event : {&first, &second}) {
    auto const [result, took] = event->get();
    EXPECT_EQ(result, FALSE);
    EXPECT_GE(took.count(), 4000);
    EXPECT_LE(took.count(), 15000);
  }
  EXPECT_EQ(child.exit_code(std::chrono::seconds(10)), 0u);
}

// A console launcher shares its console with the child, which receives
// interrupt and break itself: the handler leaves them to it and goes on
// waiting, while close, log-off and shutdown stop the child as before.
struct SharedConsoleCase {
  const char *label;
  DWORD event;
  bool left_to_the_child;
};

void PrintTo(const SharedConsoleCase &shared_case, std::ostream *os) { *os << shared_case.label; }

class SharedConsoleEvent : public testing::TestWithParam<SharedConsoleCase> {
 protected:
  void SetUp() override { child_share_console(true); }
  void TearDown() override { child_share_console(false); }
};

TEST_P(SharedConsoleEvent, IsLeftToTheChildOnlyWhenItIsAnInterrupt) {
  SharedConsoleCase const &c = GetParam();
  SupervisedChild child(7, 6000);
  ASSERT_TRUE(child.report().complete);
  auto const [result, took] = send_event(c.event);
  if (c.left_to_the_child) {
    EXPECT_EQ(result, TRUE) << "handled: the system's default, which ends the launcher, does not follow";
    EXPECT_LT(took.count(), 1500) << "at once, not when the child ends";
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.exit_code(std::chrono::seconds(20)), 7u) << "the child ended by itself";
  } else {
    EXPECT_EQ(result, FALSE);
    EXPECT_GE(took.count(), 4000);
    EXPECT_EQ(child.exit_code(std::chrono::seconds(10)), 0u) << "terminated after the grace time";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, SharedConsoleEvent,
    testing::Values(SharedConsoleCase{"interrupt", CTRL_C_EVENT, true},
                    SharedConsoleCase{"break", CTRL_BREAK_EVENT, true},
                    SharedConsoleCase{"close", CTRL_CLOSE_EVENT, false},
                    SharedConsoleCase{"log_off", CTRL_LOGOFF_EVENT, false},
                    SharedConsoleCase{"shutdown", CTRL_SHUTDOWN_EVENT, false}),
    [](const testing::TestParamInfo<SharedConsoleCase> &param_info) { return std::string(param_info.param.label); });

// Before the child runs, an interrupt is the launcher's own: it ends.
TEST(SharedConsole, InterruptWithNoChildYetGoesOnToTheDefaultHandling) {
  child_share_console(true);
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    auto const [result, took] = send_event(event);
    EXPECT_EQ(result, FALSE) << event;
    EXPECT_LT(took.count(), 1000) << event;
  }
  child_share_console(false);
}

// Real Ctrl+C, twice, in a console that a console launcher shares with its
// child: the child handles each and goes on, the launcher goes on waiting,
// and ends with the child's exit code when the child ends by itself 6 s
// after the last. Wine sends only Ctrl+C for real (not break, close,
// log-off or shutdown); those reach the handler in-process above.
TEST(SharedConsole, CtrlCTypedInTheConsoleIsTheChildsToHandle) {
  TestLauncher const launcher = make_test_launcher(L"shared-console", sample_payload());
  set_subsystem(launcher.exe, 3);
  fs::path const output = launcher.exe.parent_path() / L"output.txt";
  RunOptions options = bounded();
  options.creation_flags = CREATE_NEW_CONSOLE;
  options.environment = {{L"KORBIX_ONEFILE_PARENT", launcher.id}};
  RunResult const result = run_process((build_directory() / L"probe.exe").wstring(),
                                       {L"interrupt", launcher.exe.wstring(), output.wstring(), L"2"}, options);
  Bytes const bytes = read_file(output);
  std::string const text = lf_lines(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(result.out, "exit code: 7\r\n") << text;
  EXPECT_NE(text.find("\ninterrupt 1\ninterrupt 2\n"), std::string::npos) << text;
}

TEST(ConsoleEvent, WithNoChildReturnsFalseAtOnce) {
  for (DWORD event : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    auto const [result, took] = send_event(event);
    EXPECT_EQ(result, FALSE) << event;
    EXPECT_LT(took.count(), 1000) << event;
  }
}

}  // namespace
