// Directory creation and the directory cache, called in this process on
// real directories. The cache lives as long as the process and CTest runs
// every case as a process of its own, so each case starts with an empty
// cache (seeded with the profile folder at its first call).
#include <gtest/gtest.h>

#include "extract/directories.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

TEST(EnsureDirectory, LetterCaseMakesTwoEntries) {
  fs::path const base = fresh_directory(L"directories_case");
  fs::path const lower = base / L"dir";
  fs::path const upper = base / L"DIR";

  ASSERT_TRUE(ensure_directory(lower.c_str()));
  ASSERT_TRUE(fs::is_directory(lower));
  fs::remove(lower);
  // The other spelling is no cache hit: it reaches the system and the
  // directory is made again.
  ASSERT_TRUE(ensure_directory(upper.c_str()));
  EXPECT_TRUE(fs::is_directory(lower));
  fs::remove(lower);
  // Both spellings are remembered now, so neither reaches the system.
  EXPECT_TRUE(ensure_directory(upper.c_str()));
  EXPECT_TRUE(ensure_directory(lower.c_str()));
  EXPECT_FALSE(fs::exists(lower));
}

struct DriveCase {
  const char *label;
  const wchar_t *path;
  bool exists;
};

void PrintTo(const DriveCase &drive_case, std::ostream *os) { *os << drive_case.label; }

class DriveDesignator : public testing::TestWithParam<DriveCase> {};

// Q: is no drive under the test prefix, so only a path that never reaches
// the system can be known to exist.
TEST_P(DriveDesignator, TwoUnitsEndingInAColonExistWithoutASystemCall) {
  EXPECT_EQ(ensure_directory(GetParam().path), GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(Paths, DriveDesignator,
                         testing::Values(DriveCase{"letter_colon", L"Q:", true},
                                         DriveCase{"any_unit_colon", L"?:", true},
                                         DriveCase{"drive_root", L"Q:\\", false},
                                         DriveCase{"directory_on_the_drive", L"Q:\\dir", false}),
                         [](const testing::TestParamInfo<DriveCase> &param_info) {
                           return std::string(param_info.param.label);
                         });

/// `path` relative to a fresh base directory; which directories below the
/// base exist afterwards.
struct ParentCase {
  const char *label;
  const wchar_t *path;
  std::vector<const wchar_t *> made;
  std::vector<const wchar_t *> missing;
};

void PrintTo(const ParentCase &parent_case, std::ostream *os) { *os << parent_case.label; }

class ParentDirectories : public testing::TestWithParam<ParentCase> {};

TEST_P(ParentDirectories, MakesTheMissingLevelsAboveThePath) {
  fs::path const base = fresh_directory(wide(GetParam().label));
  ensure_parent_directories((base.wstring() + L"\\" + GetParam().path).c_str());
  for (const wchar_t *made : GetParam().made) EXPECT_TRUE(fs::is_directory(base / made)) << utf8(made);
  for (const wchar_t *missing : GetParam().missing) EXPECT_FALSE(fs::exists(base / missing)) << utf8(missing);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ParentDirectories,
    testing::Values(
        ParentCase{"file_in_the_base", L"file.txt", {}, {L"file.txt"}},
        ParentCase{"three_missing_levels", L"a\\b\\c\\file.txt", {L"a", L"a\\b", L"a\\b\\c"}, {L"a\\b\\c\\file.txt"}},
        ParentCase{"trailing_backslash", L"a\\b\\", {L"a\\b"}, {}},
        // '*' cannot be in a name: the levels above it are made, and the
        // failure below is left to the file's creation.
        ParentCase{"level_that_cannot_be_made", L"a\\b*c\\d\\file.txt", {L"a"}, {L"a\\b*c"}}),
    [](const testing::TestParamInfo<ParentCase> &param_info) { return std::string(param_info.param.label); });

TEST(EnsureParentDirectories, DeepMissingTreeIsMadeLevelByLevel) {
  fs::path const base = fresh_directory(L"directories_deep");
  // 400 missing levels: too deep for a climb that recursed with a
  // path-sized buffer per level. (Wine looks a missing path up one level
  // at a time, so much deeper trees make this test slow, not stronger.)
  std::wstring path = base.wstring();
  for (int level = 0; level < 400; ++level) path += L"\\a";
  std::wstring const deepest = path;
  ensure_parent_directories((path + L"\\file.txt").c_str());
  EXPECT_TRUE(fs::is_directory(deepest));
}

TEST(EnsureDirectory, FileWhereADirectoryGoesCountsAsExisting) {
  fs::path const base = fresh_directory(L"directories_file");
  fs::path const blocker = base / L"blocker";
  write_file(blocker, bytes_of("a file"));
  fs::path const below = blocker / L"file.txt";

  EXPECT_TRUE(ensure_directory(blocker.c_str()));
  ensure_parent_directories(below.c_str());
  EXPECT_TRUE(fs::is_regular_file(blocker));
  HANDLE const file = CreateFileW(below.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE) << "no file can be made below a file";
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

TEST(EnsureDirectory, DirectoriesPastTheCacheCapacityAreMadeButNotRemembered) {
  fs::path const base = fresh_directory(L"directories_capacity");
  // A path whose only backslash is its first unit has no parent: nothing
  // is made or remembered for it, so the count below stays exact.
  ensure_parent_directories(L"\\no-parent");
  // The profile folder is the first entry; 1023 directories fill the cache.
  std::vector<fs::path> directories;
  for (int i = 0; i < 1025; ++i) {
    directories.push_back(base / (L"d" + std::to_wstring(i)));
    ASSERT_TRUE(ensure_directory(directories.back().c_str()));
    ASSERT_TRUE(fs::is_directory(directories.back()));
  }
  for (const fs::path &directory : directories) fs::remove(directory);

  // The cache answers for a remembered directory: it stays missing.
  EXPECT_TRUE(ensure_directory(directories[1022].c_str()));
  EXPECT_FALSE(fs::exists(directories[1022]));
  // The 1025th and later entries were never remembered: made again.
  for (size_t i : {1023u, 1024u}) {
    EXPECT_TRUE(ensure_directory(directories[i].c_str()));
    EXPECT_TRUE(fs::is_directory(directories[i])) << i;
  }
}

}  // namespace
