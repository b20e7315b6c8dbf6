// A launcher's child on POSIX: tests/native/child_probe.cpp runs the
// launcher's own child/ code over the POSIX adapter and is its own child,
// which reports what it was given. Real processes and real signals: the
// arguments as the caller wrote them, the three variables and the current
// directory, the exit code, launch failures, the command line's capacity,
// and the signals that stand for a console's events.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child/child_setup.h"
#include "os/child_process.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

fs::path const probe = CHILD_PROBE_PATH;

fs::path fresh_directory(const std::string &name) {
  fs::path const directory = fs::temp_directory_path() / ("korbix-child-run-" + std::to_string(getpid())) / name;
  fs::remove_all(directory);
  fs::create_directories(directory);
  return directory;
}

struct ProbeRun {
  std::vector<std::string> argv;  // argv[0] as the caller writes it
  std::map<std::string, std::string> environment;
  fs::path directory;  // the current directory, if set
};

/// A started probe, its standard output and error in files.
struct Started {
  pid_t pid = -1;
  fs::path out, err;
};

Started start(const ProbeRun &run, const std::string &name) {
  fs::path const directory = fresh_directory(name);
  Started started{-1, directory / "out.txt", directory / "err.txt"};
  std::vector<char *> argv;
  for (const std::string &argument : run.argv) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    int const out = open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int const err = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    unsetenv("KORBIX_ONEFILE_PARENT");
    for (const auto &[variable, value] : run.environment) setenv(variable.c_str(), value.c_str(), 1);
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(97);
    execv(probe.c_str(), argv.data());
    _exit(96);
  }
  started.pid = pid;
  return started;
}

struct Ended {
  int status = 0;
  std::string out, err;
  bool exited() const { return WIFEXITED(status); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

Ended wait_for(const Started &started) {
  Ended ended;
  while (waitpid(started.pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  ended.out = test_support::bytes_of_file(started.out);
  ended.err = test_support::bytes_of_file(started.err);
  return ended;
}

Ended run_probe(const ProbeRun &run, const std::string &name) { return wait_for(start(run, name)); }

/// The child's report: its arguments and its "name: value" lines.
struct Report {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> values;
  bool ready = false, ended = false;
};

Report parse(const std::string &out) {
  Report report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "ready") report.ready = true;
    if (line == "ended") report.ended = true;
    size_t const colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string const key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "argument " + std::to_string(report.arguments.size()))
      report.arguments.push_back(value);
    else
      report.values[key] = value;
  }
  return report;
}

// ---------------------------------------------------------------------------
// The arguments: the child's first is the launcher's full path, the others
// are the launcher's, whatever they hold (the adapter joins them into the
// launcher's line and splits the child's line into them again).

struct ArgumentsCase {
  const char *label;
  std::vector<std::string> arguments;
};

void PrintTo(const ArgumentsCase &arguments_case, std::ostream *os) { *os << arguments_case.label; }

class ChildArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ChildArguments, ComeBackBehindTheLaunchersFullPath) {
  ProbeRun run;
  run.argv = {"called-as"};
  run.argv.insert(run.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  Ended const ended = run_probe(run, std::string("arguments-") + GetParam().label);
  ASSERT_EQ(ended.exit_code(), 0) << ended.out << ended.err;
  std::vector<std::string> expected = {probe.string()};
  expected.insert(expected.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(parse(ended.out).arguments, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ChildArguments,
    testing::Values(ArgumentsCase{"none", {}},
                    ArgumentsCase{"plain", {"abc", "def"}},
                    ArgumentsCase{"with_spaces", {"two words", " lead", "trail "}},
                    ArgumentsCase{"empty", {"", "x", ""}},
                    ArgumentsCase{"tab", {"tab\there"}},
                    ArgumentsCase{"quotes", {"\"", "say \"hi\"", "\"\""}},
                    ArgumentsCase{"backslashes", {"trailing\\", "two words\\\\", "\\\"", "\\", "a\\\\b"}},
                    ArgumentsCase{"non_ascii", {"gr\u00fc\u00dfe \u20ac", "\U0001F600"}},
                    ArgumentsCase{"options", {"--exit-code=0", "-c", "exit 1"}}),
    [](const testing::TestParamInfo<ArgumentsCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// A raw command line, split by the POSIX adapter as the Windows C runtime
// splits it (the lines on which parsers disagree among them): the probe is
// started directly through the seam, as this process's child, and reports
// its arguments.

struct SplitCase {
  const char *label;
  std::u16string line;
  std::vector<std::string> arguments;  // argv[0] included
};

void PrintTo(const SplitCase &split_case, std::ostream *os) { *os << split_case.label; }

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, GivesTheArgumentsTheWindowsRuntimeReads) {
  fs::path const out = fresh_directory(std::string("split-") + GetParam().label) / "out.txt";
  setenv("KORBIX_ONEFILE_PARENT", std::to_string(getpid()).c_str(), 1);
  // The child's standard output is this process's while it starts.
  fflush(stdout);
  int const own_output = dup(1);
  int const file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, 1);
  close(file);
  std::string const narrow_path = probe.string();
  std::u16string const path(narrow_path.begin(), narrow_path.end());
  std::u16string line = GetParam().line;
  OsProcess process = {};
  uint32_t error = 0;
  bool const started = os_process_start(path.c_str(), line.data(), &process, &error);
  dup2(own_output, 1);
  close(own_output);
  unsetenv("KORBIX_ONEFILE_PARENT");
  ASSERT_TRUE(started) << error;
  os_process_ended_within(process, os_wait_forever);
  uint32_t code = 1;
  EXPECT_TRUE(os_process_exit_code(process, &code));
  os_process_release(process);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(parse(test_support::bytes_of_file(out)).arguments, GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineSplit,
    testing::Values(
        SplitCase{"doubled_quote_inside_quotes", uR"(x "--name=x""y --delete-all")", {"x", R"(--name=x"y --delete-all)"}},
        SplitCase{"doubled_quote_then_argument", uR"(x "a""b" c)", {"x", R"(a"b)", "c"}},
        SplitCase{"four_quotes", uR"(x """" x)", {"x", R"(")", "x"}},
        SplitCase{"doubled_quote_at_the_end", uR"(x "a b""")", {"x", R"(a b")"}},
        SplitCase{"quoted_first_argument", uR"("first one" "a""b" c)", {"first one", R"(a"b)", "c"}},
        SplitCase{"tabs_and_spaces", u"x\t\t\"a\"\"\"b  \" \tc", {"x", "a\"b", " \tc"}},
        SplitCase{"escaped_quotes", uR"(x a\"b\\" "c d)", {"x", R"(a"b\ c)", "d"}},
        SplitCase{"open_quote_at_the_end", uR"(x "a b)", {"x", "a b"}},
        SplitCase{"first_argument_quoted_in_part", uR"(a"b c"d "e""f")", {"ab cd", R"(e"f)"}},
        SplitCase{"first_argument_quote_unclosed", uR"("x a b)", {"x a b"}},
        SplitCase{"first_argument_backslashes_literal", uR"("C:\dir\" a)", {R"(C:\dir\)", "a"}},
        SplitCase{"unquoted_backslashes_kept", uR"(x a\\b\\)", {"x", R"(a\\b\\)"}},
        SplitCase{"two_backslashes_before_quote", uR"(x "a\\\\\"b c")", {"x", R"(a\\"b c)"}},
        SplitCase{"trailing_backslashes_in_quotes", uR"(x "a b\\\\")", {"x", R"(a b\\)"}},
        SplitCase{"spaces_and_tabs_between", u"x  abc \t  def  ", {"x", "abc", "def"}},
        SplitCase{"empty_between_others", uR"(x a "" b)", {"x", "a", "", "b"}},
        SplitCase{"non_ascii", u"x \"gr\u00fc\u00dfe \u20ac\" \U0001F600", {"x", "gr\u00fc\u00dfe \u20ac", "\U0001F600"}},
        SplitCase{"first_argument_alone", u"x", {"x"}}),
    [](const testing::TestParamInfo<SplitCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// The three variables, whatever the launcher inherited, and the current
// directory, which the child inherits.

struct VariablesCase {
  const char *label;
  std::string argv0;
};

void PrintTo(const VariablesCase &variables_case, std::ostream *os) { *os << variables_case.label; }

class ChildVariables : public testing::TestWithParam<VariablesCase> {};

TEST_P(ChildVariables, NameThisLauncherWhateverItInherited) {
  fs::path const working = fresh_directory(std::string("working directory ") + GetParam().label);
  ProbeRun run;
  run.argv = {GetParam().argv0, "arg"};
  run.environment = {{"KORBIX_ONEFILE_DIRECTORY", "/elsewhere"}, {"KORBIX_ORIGINAL_ARGV0", "outer"}};
  run.directory = working;
  Started const started = start(run, std::string("variables-") + GetParam().label);
  Ended const ended = wait_for(started);
  ASSERT_EQ(ended.exit_code(), 0) << ended.out << ended.err;
  Report const report = parse(ended.out);
  EXPECT_EQ(report.values.at("KORBIX_ONEFILE_PARENT"), std::to_string(started.pid));
  EXPECT_EQ(report.values.at("KORBIX_ONEFILE_DIRECTORY"), probe.parent_path().string());
  EXPECT_EQ(report.values.at("KORBIX_ORIGINAL_ARGV0"), GetParam().argv0);
  EXPECT_EQ(report.values.at("current directory"), working.string());
  EXPECT_EQ(report.arguments, (std::vector<std::string>{probe.string(), "arg"}));
}

INSTANTIATE_TEST_SUITE_P(
    FirstArguments, ChildVariables,
    testing::Values(VariablesCase{"short_name", "short-name"}, VariablesCase{"with_a_space", "called as"},
                    VariablesCase{"with_backslashes", "a\\b\\"}, VariablesCase{"with_quotes", "a\"b\" c"}),
    [](const testing::TestParamInfo<VariablesCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// The child's exit code is the launcher's.

class ChildExitCode : public testing::TestWithParam<int> {};

TEST_P(ChildExitCode, IsTheLaunchersExitCode) {
  ProbeRun run;
  run.argv = {"x", "--exit-code=" + std::to_string(GetParam())};
  Ended const ended = run_probe(run, "exit-" + std::to_string(GetParam()));
  EXPECT_EQ(ended.exit_code(), GetParam()) << ended.out << ended.err;
  EXPECT_TRUE(parse(ended.out).ended) << ended.out;
}

INSTANTIATE_TEST_SUITE_P(Codes, ChildExitCode, testing::Values(0, 1, 3, 127, 255));

// ---------------------------------------------------------------------------
// A main program that cannot be started: one line that names it, with the
// system's code and text, on standard error, and exit code 2; nothing is
// removed.

struct LaunchFailureCase {
  const char *label;
  const char *content;  // null: no file
  mode_t mode;
  int code;
  const char *text;
};

void PrintTo(const LaunchFailureCase &failure_case, std::ostream *os) { *os << failure_case.label; }

class ChildLaunchFailure : public testing::TestWithParam<LaunchFailureCase> {};

TEST_P(ChildLaunchFailure, IsReportedWithTheSystemsCode) {
  LaunchFailureCase const &c = GetParam();
  fs::path const program = fresh_directory(std::string("launch failure ") + c.label) / "app \u00e9";
  if (c.content != nullptr) {
    std::ofstream(program, std::ios::binary) << c.content;
    fs::permissions(program, static_cast<fs::perms>(c.mode));
  }
  ProbeRun run;
  run.argv = {"x"};
  run.environment = {{"CHILD_PROBE_PROGRAM", program.string()}};
  Ended const ended = run_probe(run, std::string("failure-") + c.label);
  EXPECT_EQ(ended.exit_code(), 2);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "Error, couldn't launch child '" + program.string() + "' ([Error " + std::to_string(c.code) +
                           "] " + c.text + ")\n");
  if (c.content != nullptr) {
    EXPECT_EQ(test_support::bytes_of_file(program), c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    MainPrograms, ChildLaunchFailure,
    testing::Values(LaunchFailureCase{"missing", nullptr, 0, ENOENT, "No such file or directory"},
                    LaunchFailureCase{"not_executable", "#!/bin/sh\nexit 0\n", 0644, EACCES, "Permission denied"},
                    LaunchFailureCase{"no_program_format", "not a program\n", 0755, ENOEXEC, "Exec format error"}),
    [](const testing::TestParamInfo<LaunchFailureCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// The child's line against the buffer of 32768 units: the launcher's full
// path, a space, then the filler argument that sets the length.

struct LengthCase {
  const char *label;
  size_t child_line_length;
  bool fits;
};

void PrintTo(const LengthCase &length_case, std::ostream *os) { *os << length_case.label; }

class ChildLineLength : public testing::TestWithParam<LengthCase> {};

TEST_P(ChildLineLength, IsCheckedBeforeTheChildStarts) {
  size_t const fixed = probe.string().size() + 1;
  ASSERT_EQ(probe.string().find_first_of(" \t\"\n\v"), std::string::npos) << "the path would be quoted";
  std::string const filler(GetParam().child_line_length - fixed, 'x');
  ProbeRun run;
  run.argv = {"x", filler};
  Ended const ended = run_probe(run, std::string("length-") + GetParam().label);
  if (GetParam().fits) {
    EXPECT_EQ(ended.exit_code(), 0) << ended.err;
    EXPECT_TRUE(parse(ended.out).arguments == (std::vector<std::string>{probe.string(), filler}));
  } else {
    EXPECT_EQ(ended.exit_code(), 2);
    EXPECT_EQ(ended.out, "Error, command line for the child is too long.\n");  // and no child's report
    EXPECT_EQ(ended.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Limit, ChildLineLength,
                         testing::Values(LengthCase{"longest_that_fits", 32767, true},
                                         LengthCase{"one_more", 32768, false}),
                         [](const testing::TestParamInfo<LengthCase> &param_info) {
                           return std::string(param_info.param.label);
                         });

// The same failure in this process: the line on standard output (made
// standard error here, where the death test reads it), exit code 2.
TEST(ChildLineLengthDeathTest, OneUnitOverEndsTheProcessWithTheLineAndExitCode2) {
  std::u16string const line = u"launcher " + std::u16string(32767 - 1, u'x');
  EXPECT_EXIT(
      {
        dup2(2, 1);
        child_command_line_of(u"p", line.c_str());
      },
      testing::ExitedWithCode(2), "^Error, command line for the child is too long\\.\n$");
}

// ---------------------------------------------------------------------------
// Signals, the console's events on POSIX. Sent to the launcher alone while
// its child runs: one that stops the child gives it 5000 ms, kills it if it
// still runs, then ends the launcher by the signal's default; an interrupt
// (or quit) that a launcher sharing its terminal gets is the child's, and
// the launcher goes on waiting for it.

struct SignalCase {
  const char *label;
  int signal;
  bool console_shared;
  int child_sleep_ms;
  int ends_by_signal;  // 0: ends with the child's exit code, 7
  bool child_ends_by_itself;
};

void PrintTo(const SignalCase &signal_case, std::ostream *os) { *os << signal_case.label; }

class ChildSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(ChildSignal, StopsTheChildOrLeavesItToIt) {
  SignalCase const &c = GetParam();
  ProbeRun run;
  run.argv = {"x", "--exit-code=7", "--sleep-ms=" + std::to_string(c.child_sleep_ms)};
  if (c.console_shared) run.environment = {{"CHILD_PROBE_CONSOLE", "1"}};
  Started const started = start(run, std::string("signal-") + c.label);
  // Until the child runs (its report is complete), at most a minute.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!parse(test_support::bytes_of_file(started.out)).ready && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(parse(test_support::bytes_of_file(started.out)).ready) << test_support::bytes_of_file(started.err);
  kill(started.pid, c.signal);
  Ended const ended = wait_for(started);
  Report const report = parse(ended.out);
  if (c.ends_by_signal != 0) {
    EXPECT_EQ(ended.signal(), c.ends_by_signal) << "status " << ended.status;
  } else {
    EXPECT_EQ(ended.exit_code(), 7) << "status " << ended.status;
  }
  EXPECT_EQ(report.ended, c.child_ends_by_itself) << ended.out;
  if (!c.child_ends_by_itself) {
    // Killed, not left running (its 60 s are far from over): gone, or a
    // zombie until it is reaped, once the kill has taken effect, which the
    // system does after the launcher is told it is sent.
    pid_t const child = static_cast<pid_t>(std::stol(report.values.at("pid")));
    auto const running = [child] {
      std::ifstream status("/proc/" + std::to_string(child) + "/stat");
      std::string pid, name, state;
      return static_cast<bool>(status >> pid >> name >> state) && state != "Z" && state != "X";
    };
    auto const bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "the child still runs";
    EXPECT_FALSE(parse(test_support::bytes_of_file(started.out)).ended);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ChildSignal,
    testing::Values(SignalCase{"terminate_child_outlives_the_grace_time", SIGTERM, false, 60000, SIGTERM, false},
                    SignalCase{"hang_up_child_outlives_the_grace_time", SIGHUP, true, 60000, SIGHUP, false},
                    SignalCase{"terminate_child_ends_within_the_grace_time", SIGTERM, false, 1000, SIGTERM, true},
                    SignalCase{"interrupt_alone", SIGINT, false, 1000, SIGINT, true},
                    SignalCase{"interrupt_shared", SIGINT, true, 2000, 0, true},
                    SignalCase{"quit_shared", SIGQUIT, true, 2000, 0, true}),
    [](const testing::TestParamInfo<SignalCase> &param_info) { return std::string(param_info.param.label); });

}  // namespace
