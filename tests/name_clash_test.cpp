// The fold that the check for names Windows takes for one hashes and
// compares, held against the system's own comparison of file names
// (CompareStringOrdinal, ignoring case) for every UTF-16 code unit, lone
// surrogates included; and the check itself over long lists, in this
// process (a list without a clash passes).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/name_clash.h"

namespace {

/// A record list entry naming `name` (its units little-endian, as stored).
struct Named {
  std::vector<unsigned char> bytes;
  record_list::Entry entry{};
  explicit Named(const std::u16string &name) {
    for (char16_t unit : name) {
      bytes.push_back(static_cast<unsigned char>(unit & 0xff));
      bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    entry.name = bytes.data();
    entry.units = name.size();
  }
};

std::u16string folded(const std::u16string &name) {
  Named const named(name);
  std::vector<wchar_t> to(name.size() + 1);
  name_clash_fold(named.entry, to.data());
  return std::u16string(reinterpret_cast<const char16_t *>(to.data()), name.size());
}

int system_order(char16_t a, char16_t b) {
  wchar_t const first = static_cast<wchar_t>(a), second = static_cast<wchar_t>(b);
  return CompareStringOrdinal(&first, 1, &second, 1, TRUE) - CSTR_EQUAL;
}

// Units in the system's case-blind order fall into runs that it takes for
// one: within a run all fold to one unit, and two runs never fold alike.
// ('/' folds to '\\' beyond that comparison: paths separate with either.)
TEST(NameClashFold, AgreesWithTheSystemsComparisonForEveryCodeUnit) {
  EXPECT_EQ(folded(u"/"), u"\\");
  std::vector<char16_t> units;
  for (unsigned u = 1; u <= 0xffff; ++u)
    if (u != u'/') units.push_back(static_cast<char16_t>(u));
  std::stable_sort(units.begin(), units.end(), [](char16_t a, char16_t b) { return system_order(a, b) < 0; });
  std::vector<char16_t> fold(0x10000);
  for (char16_t unit : units) {
    std::u16string const one = folded(std::u16string(1, unit));
    ASSERT_EQ(one.size(), 1u);
    fold[unit] = one[0];
    ASSERT_EQ(system_order(unit, one[0]), 0) << "U+" << std::hex << unsigned(unit) << " folds outside its class";
  }
  size_t runs = 0;
  for (size_t i = 1; i < units.size(); ++i) {
    bool const same = system_order(units[i - 1], units[i]) == 0;
    if (!same) ++runs;
    EXPECT_EQ(fold[units[i - 1]] == fold[units[i]], same)
        << "U+" << std::hex << unsigned(units[i - 1]) << " and U+" << unsigned(units[i]);
  }
  EXPECT_GT(runs, 60000u);
}

// Folded a name at a time, a unit folds as it does alone: a surrogate pair
// stays two units the system compares as they are (Deseret's small and
// capital letters are two names).
TEST(NameClashFold, FoldsEachUnitOfANameAsAlone) {
  std::u16string const name = u"caf\u00e9/Lib\\\u0434\u0430\U00010428\U00010400.\u01c5x\u0131\u00df";
  std::u16string expected;
  for (char16_t unit : name) expected += folded(std::u16string(1, unit));
  EXPECT_EQ(folded(name), expected);
  EXPECT_EQ(folded(u"lib/a.dll"), folded(u"LIB\\A.DLL"));
}

TEST(NameClashes, ALongListWithoutOnePasses) {
  std::vector<Named> names;
  names.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    std::string const text = "dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt";
    names.emplace_back(std::u16string(text.begin(), text.end()));
  }
  // Names that differ only where case does not fold.
  names.emplace_back(u"\u00df.txt");
  names.emplace_back(u"ss.txt");
  names.emplace_back(u"\U00010428.txt");
  names.emplace_back(u"\U00010400.txt");
  std::vector<record_list::Entry> entries;
  for (const Named &named : names) entries.push_back(named.entry);
  refuse_name_clashes(entries.data(), entries.size());
  SUCCEED();
}

}  // namespace
