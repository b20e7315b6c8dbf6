// The expansion of path templates where no system's semantics decide the
// answer: the token syntax, the capacity, {PID} and {TIME} against the
// process's own environment, and the widening of variable names. Built in
// both builds, so that each table runs through the POSIX adapter here and
// through the Windows adapter under Wine (tests/expand_test.cpp holds what
// the Windows system itself decides: its folders, its temporary directory,
// the program's own path, the environment of new processes).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/environment.h"
#include "paths/env.h"
#include "paths/expand.h"
#include "tests/support/guarded_expansion.h"

namespace {

constexpr const char16_t *parent_variable = u"KORBIX_ONEFILE_PARENT";
constexpr const char16_t *start_variable = u"KORBIX_ONEFILE_START";

/// UTF-16 text shown as UTF-8, for the traces.
std::string shown(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff)
      code = 0x10000 + ((code - 0xd800) << 10) + (text[++i] - 0xdc00);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return out;
}

std::u16string ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

/// The variable as the system holds it; unset and empty read alike, as
/// they do for the launcher.
std::u16string read_variable(const char16_t *name) {
  std::vector<char16_t> value(40000);
  size_t const length = os_read_env(name, value.data(), value.size());
  return length < value.size() ? std::u16string(value.data(), length) : u"<too long>";
}

void write_variable(const char16_t *name, const std::optional<std::u16string> &value) {
  os_set_env(name, value ? value->c_str() : nullptr);
}

// Every case starts from a known environment and leaves it as it found it.
class ExpandTable : public testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t *name : names_) saved_.push_back(read_variable(name));
    write_variable(parent_variable, std::nullopt);
    write_variable(start_variable, std::nullopt);
    expand_use_names(u"Quillory", u"Mirafelt", u"1.6.0.0");
  }
  void TearDown() override {
    for (size_t i = 0; i < names_.size(); ++i)
      write_variable(names_[i], saved_[i].empty() ? std::nullopt : std::optional<std::u16string>(saved_[i]));
  }

 private:
  std::vector<const char16_t *> names_ = {parent_variable, start_variable};
  std::vector<std::u16string> saved_;
};

using Expansion = GuardedExpansion<char16_t>;

Expansion expand(const std::u16string &path_template, size_t capacity = 4096) {
  return expand_guarded(path_template, capacity);
}

std::u16string expanded(const std::u16string &path_template) {
  Expansion const result = expand(path_template);
  EXPECT_TRUE(result.ok) << shown(path_template);
  return result.text;
}

std::u16string own_process_id() { return ascii(std::to_string(os_process_id())); }

// ---------------------------------------------------------------------------
// Literal text, token syntax and capacity

TEST_F(ExpandTable, TokenSyntax) {
  struct Case {
    const char16_t *path_template;
    std::optional<std::u16string> result;  // nullopt: the expansion fails
  };
  std::vector<Case> const cases = {
      {u"", u""},
      {u"C:\\plain\\path with spaces/and.dots", u"C:\\plain\\path with spaces/and.dots"},
      {u"\x00e9\x4e2d\xd83d\xde00", u"\x00e9\x4e2d\xd83d\xde00"},
      {u"{COMPANY}\\{PRODUCT}\\{VERSION}", u"Quillory\\Mirafelt\\1.6.0.0"},
      {u"{company}-{Product}-{vErSiOn}", u"Quillory-Mirafelt-1.6.0.0"},
      // Unknown names, the empty one and ones with spaces among them.
      {u"{}", std::nullopt},
      {u"a{}b", std::nullopt},
      {u"{ TEMP}", std::nullopt},
      {u"{TEMP }", std::nullopt},
      {u"{NO_SUCH_TOKEN}", std::nullopt},
      {u"{PROGRAM_}", std::nullopt},
      {u"{COMPANYX}", std::nullopt},
      {u"{COMPANY}{X}", std::nullopt},
      // A '{' inside a token starts the name afresh.
      {u"a{x{COMPANY}", u"aQuillory"},
      {u"{{COMPANY}", u"Quillory"},
      {u"{NO_SUCH{COMPANY}}", u"Quillory}"},
      {u"{{}", std::nullopt},
      // A token still open at the end produces nothing.
      {u"x{HOME", u"x"},
      {u"x\\{", u"x\\"},
      {u"{", u""},
      {u"{COMPANY}{NO_SUCH", u"Quillory"},
      // A '}' outside a token is a literal character.
      {u"}", u"}"},
      {u"a}b}}", u"a}b}}"},
      {u"{COMPANY}}", u"Quillory}"},
      {u"}{PRODUCT}", u"}Mirafelt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(shown(c.path_template));
    Expansion const result = expand(c.path_template);
    EXPECT_EQ(result.ok, c.result.has_value());
    if (c.result && result.ok) {
      EXPECT_EQ(result.text, *c.result);
    }
  }
}

TEST_F(ExpandTable, EveryKnownNameMatchesInAnyAsciiCase) {
  std::vector<std::pair<std::u16string, std::vector<std::u16string>>> const names = {
      {u"TEMP", {u"temp", u"Temp"}},
      {u"HOME", {u"home", u"hOmE"}},
      {u"CACHE_DIR", {u"cache_dir", u"Cache_Dir"}},
      {u"PROGRAM", {u"program", u"Program"}},
      {u"PROGRAM_BASE", {u"program_base", u"Program_Base"}},
      {u"PROGRAM_DIR", {u"program_dir", u"PROGRAM_dir"}},
      {u"PID", {u"pid", u"Pid"}},
      {u"TIME", {u"time", u"tImE"}},
      {u"COMPANY", {u"company"}},
      {u"PRODUCT", {u"product"}},
      {u"VERSION", {u"version"}},
  };
  for (const auto &[upper, others] : names) {
    std::u16string const reference = expanded(u"<{" + upper + u"}>");
    EXPECT_GT(reference.size(), 2u) << shown(upper);
    for (const std::u16string &other : others)
      EXPECT_EQ(expanded(u"<{" + other + u"}>"), reference) << shown(other);
  }
}

TEST_F(ExpandTable, OverlongNamesFailWhenClosedAndAreDroppedWhenLeftOpen) {
  std::u16string const longest_kept(1023, u'A');  // what the name buffer holds
  std::u16string const overlong(3000, u'A');
  EXPECT_FALSE(expand(u"{" + longest_kept + u"}").ok);
  EXPECT_FALSE(expand(u"{" + longest_kept + u"A}").ok);
  EXPECT_FALSE(expand(u"x{" + overlong + u"}").ok);
  // An overlong name whose first 1023 characters are a known name is still
  // no known name.
  EXPECT_FALSE(expand(u"{COMPANY" + std::u16string(2000, u' ') + u"}").ok);

  Expansion const left_open = expand(u"x{" + overlong);
  EXPECT_TRUE(left_open.ok);
  EXPECT_EQ(left_open.text, u"x");

  // A '{' after an overlong name starts an ordinary name again.
  Expansion const restarted = expand(u"x{" + overlong + u"{COMPANY}y");
  EXPECT_TRUE(restarted.ok);
  EXPECT_EQ(restarted.text, u"xQuilloryy");
}

// The values of the system's folders and of the program's path, against
// the system's own answers, are tests/expand_test.cpp's.
TEST_F(ExpandTable, CapacityLimitsLiteralTextAndEveryValue) {
  write_variable(parent_variable, u"00123");
  write_variable(start_variable, u"-42");

  struct Case {
    std::u16string path_template;
    size_t just_fits;  // the smallest capacity that succeeds
    std::u16string result;
  };
  std::vector<Case> const cases = {
      {u"", 1, u""},
      {u"a", 2, u"a"},
      {u"abcd", 5, u"abcd"},
      {u"}}", 3, u"}}"},
      {u"x{", 2, u"x"},
      {u"{COMPANY}", 9, u"Quillory"},
      {u"ab{PRODUCT}", 11, u"abMirafelt"},
      {u"{VERSION}c", 9, u"1.6.0.0c"},
      {u"{PID}", 6, u"00123"},
      {u"{TIME}", 4, u"-42"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(shown(c.path_template) + " in " + std::to_string(c.just_fits));
    expect_just_fits(c.path_template, c.just_fits, c.result);
  }
}

TEST_F(ExpandTable, CapacityZeroWritesNothing) {
  char16_t buffer[2] = {u'#', u'#'};
  EXPECT_FALSE(expand_path_template(buffer, u"", 0));
  EXPECT_EQ(buffer[0], u'#');
}

// ---------------------------------------------------------------------------
// {PID} and {TIME}

TEST_F(ExpandTable, PidFromTheParentVariableOrThisProcess) {
  struct Case {
    const char *label;
    std::optional<std::u16string> parent;
    std::u16string result;
  };
  // A value counts only in the form a launcher writes (%ld of the id: an
  // optional minus and digits); any other counts as unset.
  std::vector<Case> const cases = {
      {"digits", u"4242", u"4242"},
      {"leading zeros kept", u"000017", u"000017"},
      {"long digit run", std::u16string(300, u'9'), std::u16string(300, u'9')},
      {"minus sign", u"-5", u"-5"},
      {"unset", std::nullopt, own_process_id()},
      {"empty", u"", own_process_id()},
      {"letter", u"12a", own_process_id()},
      {"minus alone", u"-", own_process_id()},
      {"two minus signs", u"--5", own_process_id()},
      {"plus sign", u"+5", own_process_id()},
      {"space", u" 12", own_process_id()},
      {"braces", u"{TIME}", own_process_id()},
      {"a climb", u"..\\..\\x", own_process_id()},
      {"other digits", u"\u0661\u0662", own_process_id()},  // Arabic-Indic, which iswdigit may take
      {"fullwidth digits", u"\uff11\uff12", own_process_id()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_variable(parent_variable, c.parent);
    EXPECT_EQ(expanded(u"p{PID}q"), u"p" + c.result + u"q");
    EXPECT_EQ(read_variable(parent_variable), c.parent.value_or(u""));  // {PID} writes no variable
  }
}

TEST_F(ExpandTable, ProcessIdIsTheSystemsInDecimal) {
  char16_t text[process_id_capacity + 8];
  std::fill(std::begin(text), std::end(text), u'#');
  format_process_id(text);
  EXPECT_EQ(std::u16string(text), own_process_id());
  EXPECT_NE(text[0], u'0');
  EXPECT_EQ(text[process_id_capacity], u'#');
}

TEST_F(ExpandTable, TimeGivenBeforehandInTheLaunchersFormIsUsedVerbatimAndLeftAlone) {
  std::vector<std::u16string> const values = {
      u"132537600000000000", u"-1", u"0042", std::u16string(2000, u'7'),
  };
  for (const std::u16string &value : values) {
    SCOPED_TRACE(shown(value));
    write_variable(start_variable, value);
    EXPECT_EQ(expanded(u"{TIME}|{TIME}"), value + u"|" + value);
    EXPECT_EQ(read_variable(start_variable), value);
  }
}

// The ticks of the system clock since 1601 on either system; a process
// started afterwards finding the stored time is tests/expand_test.cpp's.
TEST_F(ExpandTable, TimeWithoutTheVariableIsNowAndIsStoredForLaterTokens) {
  // A value not in the form a launcher writes counts as unset: it can never
  // bring a separator or dots into the path.
  std::vector<std::optional<std::u16string>> const starts = {
      std::nullopt, u"", u"not a number", u"{PID}\\..\\x", u"..\\..\\..\\..\\..\\escaped_time",
      u"12.5", u"-", u"1-2", u"+7", u"7 ", u"\uff17"};
  for (const std::optional<std::u16string> &before : starts) {
    SCOPED_TRACE(before ? shown(*before) : "unset");
    write_variable(start_variable, before);
    long long const earliest = os_clock_ticks();
    std::u16string const text = expanded(u"{TIME}-{TIME}");
    long long const latest = os_clock_ticks();

    size_t const dash = text.find(u'-');
    ASSERT_NE(dash, std::u16string::npos);
    std::u16string const time = text.substr(0, dash);
    EXPECT_EQ(text.substr(dash + 1), time);
    ASSERT_FALSE(time.empty());
    EXPECT_NE(time[0], u'0');
    for (char16_t c : time) EXPECT_TRUE(c >= u'0' && c <= u'9') << shown(time);
    long long const value = std::stoll(shown(time));
    EXPECT_GE(value, earliest);
    EXPECT_LE(value, latest);

    EXPECT_EQ(read_variable(start_variable), time);
    EXPECT_EQ(expanded(u"{TIME}"), time);  // a later expansion finds it
  }
}

// ---------------------------------------------------------------------------
// The names of variables

TEST(WidenName, ByteByByte) {
  std::vector<std::string> const names = {"", "A", "KORBIX_ONEFILE_PARENT", "KORBIX_ONEFILE_DIRECTORY",
                                          std::string(39, 'z')};
  for (const std::string &name : names) {
    char16_t wide_name[env_name_capacity + 8];
    std::fill(std::begin(wide_name), std::end(wide_name), u'#');
    widen_name(name.c_str(), wide_name);
    EXPECT_EQ(std::u16string(wide_name), ascii(name));
    EXPECT_EQ(wide_name[env_name_capacity], u'#');
  }
}

TEST(WidenNameDeathTest, NameTooLongForTheBufferAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char16_t wide_name[env_name_capacity + 8];
  EXPECT_DEATH(widen_name(std::string(40, 'z').c_str(), wide_name), "");
}

}  // namespace
