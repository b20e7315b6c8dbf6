// The failure messages that carry a variable part (a system error code, a
// template, a path), written by the probe program, which calls the
// launcher's reporting functions and so ends the way the launcher would.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/launcher_files.h"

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
  if (std::wstring(c.command) == L"fail_spec") {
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
        TextCase{"template_non_ascii", L"fail_spec", L"{CACHE_DIR}\\" + mixed + L"\\{NO_SUCH}",
                 "{CACHE_DIR}\\" + mixed_utf8 + "\\{NO_SUCH}"},
        TextCase{"path_non_ascii", L"fail_with_path", L"C:\\" + mixed + L".txt", "C:\\" + mixed_utf8 + ".txt"},
        // A lone high surrogate has no UTF-8 form: shown as U+FFFD.
        TextCase{"path_unpaired_surrogate", L"fail_with_path", std::wstring(L"C:\\a") + L'\xD834' + L"b",
                 "C:\\a\xEF\xBF\xBD" "b"},
        // The longest path a caller passes (4095 code units), each taking
        // three bytes in UTF-8: shown in full.
        TextCase{"longest_path_of_three_byte_characters", L"fail_with_path", std::wstring(4095, L'\u4e2d'),
                 repeated("\xE4\xB8\xAD", 4095)}),
    [](const testing::TestParamInfo<TextCase> &param_info) { return std::string(param_info.param.label); });

}  // namespace
