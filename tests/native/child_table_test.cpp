// The child's command line where no system decides the answer, and the
// process seam's answers that both systems give alike: built in both trees, so that each table runs through the POSIX adapter
// here and through the Windows adapter under Wine (tests/child_test.cpp
// holds what real launchers and the Windows system show;
// tests/native/child_run_test.cpp what real launchers show on POSIX).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child/child_setup.h"
#include "os/child_process.h"
#include "os/environment.h"

namespace {

// ---------------------------------------------------------------------------
// The child's line: the launcher's path, quoted where the splitting rules
// need it, then the rest of its own line exactly as the caller wrote it.

struct LineCase {
  const char *label;
  std::u16string own_path;
  std::u16string own_line;  // the launcher's first argument included
  std::u16string child_line;
};

void PrintTo(const LineCase &line_case, std::ostream *os) { *os << line_case.label; }

class ChildLineOf : public testing::TestWithParam<LineCase> {};

TEST_P(ChildLineOf, IsThePathThenTheRestAsWritten) {
  LineCase const &c = GetParam();
  EXPECT_EQ(std::u16string(child_command_line_of(c.own_path.c_str(), c.own_line.c_str())), c.child_line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChildLineOf,
    testing::Values(
        LineCase{"plain", uR"(C:\a\app.exe)", u"launcher arg", uR"(C:\a\app.exe arg)"},
        LineCase{"no_arguments", uR"(C:\a\app.exe)", u"launcher", uR"(C:\a\app.exe)"},
        LineCase{"path_with_a_space", uR"(C:\Program Files\app.exe)", u"x", uR"("C:\Program Files\app.exe")"},
        LineCase{"path_with_a_tab", u"/a\tb/app", u"x", u"\"/a\tb/app\""},
        LineCase{"path_with_a_line_feed", u"/a\nb/app", u"x", u"\"/a\nb/app\""},
        LineCase{"path_with_a_vertical_tab", u"/a\vb/app", u"x", u"\"/a\vb/app\""},
        LineCase{"backslashes_kept_unquoted", uR"(\\server\share\app.exe)", u"x", uR"(\\server\share\app.exe)"},
        LineCase{"trailing_backslash_doubled_in_quotes", uR"(C:\a b\)", u"x", uR"("C:\a b\\")"},
        LineCase{"quote_escaped", uR"(/tmp/a"b)", u"x", uR"("/tmp/a\"b")"},
        LineCase{"backslashes_before_a_quote", uR"(a b\\"c)", u"x", uR"("a b\\\\\"c")"},
        LineCase{"backslashes_inside_kept", uR"(a b\\c)", u"x", uR"("a b\\c")"},
        LineCase{"empty_path", u"", u"x y", uR"("" y)"},
        LineCase{"spaces_and_tabs_kept", u"/p", u"x  a \t b  ", u"/p  a \t b  "},
        LineCase{"tab_ends_the_first", u"/p", u"x\ta", u"/p\ta"},
        LineCase{"first_quoted", u"/p", uR"("first one" a)", u"/p a"},
        LineCase{"first_quoted_in_part", u"/p", uR"(a"b c"d e)", u"/p e"},
        LineCase{"first_quote_unclosed", u"/p", uR"("x a b)", u"/p"},
        LineCase{"rest_not_reparsed", u"/p", uR"(x "a""b" c\"d e\\)", uR"(/p "a""b" c\"d e\\)"},
        LineCase{"empty_arguments_kept", u"/p", uR"(x "" "")", uR"(/p "" "")"},
        LineCase{"non_ascii", u"/gr\u00fc\u00dfe/\u20ac", u"x \u65e5\u672c\U0001F600",
                 u"/gr\u00fc\u00dfe/\u20ac \u65e5\u672c\U0001F600"},
        LineCase{"empty_own_line", u"/p", u"", u"/p"}),
    [](const testing::TestParamInfo<LineCase> &param_info) { return std::string(param_info.param.label); });

// The longest line that fits the buffer of 32768 units is written whole.
// (One unit more fails the launcher: tests/native/child_run_test.cpp and,
// under Wine, tests/child_test.cpp show its line and exit code.)
TEST(ChildLineOf, FillsTheBufferToItsLastUnit) {
  std::u16string const filler(32767 - 2, u'x');
  EXPECT_EQ(std::u16string(child_command_line_of(u"p", (u"launcher " + filler).c_str())), u"p " + filler);
}

// ---------------------------------------------------------------------------
// The seam: what both adapters answer alike.

/// The system's command interpreter and a line that has it end with `code`.
struct Interpreter {
  std::u16string path;
  std::u16string line;
};

Interpreter exiting_with(int code) {
  std::u16string const number = [code] {
    std::string const text = std::to_string(code);
    return std::u16string(text.begin(), text.end());
  }();
#ifdef _WIN32
  std::vector<char16_t> path(1024);
  size_t const length = os_read_env(u"ComSpec", path.data(), path.size());
  return {std::u16string(path.data(), length), u"cmd /c exit " + number};
#else
  return {u"/bin/sh", u"sh -c \"exit " + number + u"\""};
#endif
}

class ProcessExitCode : public testing::TestWithParam<int> {};

TEST_P(ProcessExitCode, IsReadOnceItHasEnded) {
  Interpreter const interpreter = exiting_with(GetParam());
  ASSERT_FALSE(interpreter.path.empty());
  std::u16string line = interpreter.line;
  OsProcess process = {};
  uint32_t error = 0;
  ASSERT_TRUE(os_process_start(interpreter.path.c_str(), line.data(), &process, &error)) << error;
  os_process_ended_within(process, os_wait_forever);
  EXPECT_TRUE(os_process_ended_within(process, 0));
  uint32_t code = 12345;
  EXPECT_TRUE(os_process_exit_code(process, &code));
  EXPECT_EQ(code, static_cast<uint32_t>(GetParam()));
  // Waited for and read again alike, until it is released.
  os_process_ended_within(process, os_wait_forever);
  EXPECT_TRUE(os_process_exit_code(process, &code));
  EXPECT_EQ(code, static_cast<uint32_t>(GetParam()));
  os_process_release(process);
}

INSTANTIATE_TEST_SUITE_P(Codes, ProcessExitCode, testing::Values(0, 1, 7, 255));

TEST(ProcessStart, OfAMissingProgramGivesTheSystemsCodeForIt) {
  std::vector<char16_t> folder(4096);
  size_t const length = os_temp_folder(folder.data(), folder.size());
  ASSERT_GT(length, 0u);
  std::u16string path(folder.data(), length);
  if (path.back() != os_path_separator()) path += os_path_separator();
  path += u"korbix-no-such-program-6f1d2";
  std::u16string line = u"x";
  OsProcess process = {};
  uint32_t error = 0;
  EXPECT_FALSE(os_process_start(path.c_str(), line.data(), &process, &error));
  EXPECT_EQ(error, 2u) << "ERROR_FILE_NOT_FOUND on Windows, ENOENT on POSIX";
}

// Each event the launcher tells apart has one system code; other codes
// reach no handler.
struct EventCase {
  uint32_t system_code;
  bool is_event;
  OsConsoleEvent event;
};

void PrintTo(const EventCase &event_case, std::ostream *os) {
  *os << "code " << event_case.system_code;
}

class ConsoleEventOf : public testing::TestWithParam<EventCase> {};

TEST_P(ConsoleEventOf, NamesTheEventTheCodeStandsFor) {
  OsConsoleEvent event = os_console_log_off;
  ASSERT_EQ(os_console_event_of(GetParam().system_code, &event), GetParam().is_event) << GetParam().system_code;
  if (GetParam().is_event) {
    EXPECT_EQ(event, GetParam().event) << GetParam().system_code;
  }
}

#ifdef _WIN32
// The console control codes: CTRL_C_EVENT 0, CTRL_BREAK_EVENT 1,
// CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6.
INSTANTIATE_TEST_SUITE_P(
    Codes, ConsoleEventOf,
    testing::Values(EventCase{0, true, os_console_interrupt}, EventCase{1, true, os_console_break},
                    EventCase{2, true, os_console_close}, EventCase{5, true, os_console_log_off},
                    EventCase{6, true, os_console_shutdown}, EventCase{3, false, {}}, EventCase{4, false, {}},
                    EventCase{7, false, {}}, EventCase{0xFFFFFFFF, false, {}}));
#else
// The signals of Linux: SIGHUP 1, SIGINT 2, SIGQUIT 3, SIGKILL 9,
// SIGUSR1 10, SIGTERM 15, SIGCHLD 17.
INSTANTIATE_TEST_SUITE_P(
    Codes, ConsoleEventOf,
    testing::Values(EventCase{2, true, os_console_interrupt}, EventCase{3, true, os_console_break},
                    EventCase{1, true, os_console_close}, EventCase{15, true, os_console_shutdown},
                    EventCase{0, false, {}}, EventCase{9, false, {}}, EventCase{10, false, {}},
                    EventCase{17, false, {}}, EventCase{0xFFFFFFFF, false, {}}));
#endif

}  // namespace
