// The readable form of a wide text in failure lines (message_text), in
// both trees: UTF-8 written without the system's help, from UTF-16 where
// wchar_t is 16 bits (Windows) and from code points where it is 32
// (Linux), each control character escaped, and no unit that is no
// character passed on as bytes that are no UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "base/capacities.h"
#include "base/fail.h"

namespace {

struct TextCase {
  const char *label;
  std::wstring text;
  std::string shown;
};

void PrintTo(const TextCase &text_case, std::ostream *os) { *os << text_case.label; }

std::string repeated(const std::string &unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

class MessageTextOf : public testing::TestWithParam<TextCase> {};

TEST_P(MessageTextOf, IsItsUtf8) { EXPECT_EQ(std::string(message_text(GetParam().text.c_str())), GetParam().shown); }

/// One unit of wide text of any value, a lone surrogate included.
std::wstring unit(unsigned value) { return std::wstring(1, static_cast<wchar_t>(value)); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageTextOf,
    testing::Values(
        TextCase{"ascii", L"C:\\tree\\a.txt", "C:\\tree\\a.txt"},
        // One, two and three bytes, and 𝄞 (U+1D11E): four bytes, from a
        // surrogate pair or from one unit.
        TextCase{"each_length", L"a\u00e9\u4e2d\U0001D11E", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E"},
        TextCase{"highest_code_point", L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        TextCase{"controls_escaped", L"a\x01\nb\x7f", "a\\x01\\x0ab\\x7f"},
        TextCase{"lone_high_surrogate", L"a" + unit(0xd834) + L"b", "a\xEF\xBF\xBD" "b"},
        TextCase{"lone_low_surrogate", L"a" + unit(0xdd1e) + L"b", "a\xEF\xBF\xBD" "b"},
        TextCase{"high_surrogate_last", L"a" + unit(0xd834), "a\xEF\xBF\xBD"},
        // The longest path, each unit of it three bytes: shown whole.
        TextCase{"longest_path", std::wstring(max_path_units, L'\u4e2d'), repeated("\xE4\xB8\xAD", max_path_units)},
        // The longest path of controls, each four bytes escaped: whole too.
        TextCase{"longest_path_escaped", std::wstring(max_path_units, L'\x1f'), repeated("\\x1f", max_path_units)}),
    [](const testing::TestParamInfo<TextCase> &param_info) { return std::string(param_info.param.label); });

TEST(MessageText, AUnitBeyondTheLastCodePointIsNoCharacter) {
  if (sizeof(wchar_t) == 2) GTEST_SKIP() << "16-bit wide text has no such unit";
  EXPECT_EQ(std::string(message_text((L"a" + unit(0x110000) + L"b").c_str())), "a\xEF\xBF\xBD" "b");
}

TEST(MessageText, APathLongerThanAnyIsCutAtAWholeCharacter) {
  // Past path_capacity units the text is not read: the line stays one line
  // of bounded length.
  std::wstring const text = std::wstring(path_capacity + 10, L'\u00e9');
  EXPECT_EQ(std::string(message_text(text.c_str())), repeated("\xC3\xA9", path_capacity));
}

}  // namespace
