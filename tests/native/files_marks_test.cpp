// What keeping versions side by side adds to the files seam (os/files.h),
// through each system's adapter (the native build's and, under Wine, the
// Windows build's), on real files: the sharing that the opens of a running
// mark keep among themselves, the rename that never replaces, the clock
// that never goes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "os/files.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

class Marks : public ::testing::Test {
 protected:
  std::u16string at(const std::string &name) const { return (folder / name).u16string(); }
  void put(const std::string &name, const std::string &bytes) const { test_support::put_file(folder / name, bytes); }
  std::string bytes_of(const std::string &name) const { return test_support::bytes_of_file(folder / name); }
  test_support::ScratchFolder scratch{"korbix-marks-"};
  fs::path const &folder = scratch.path;
};

/// How versions/ opens a running mark: its launchers to hold it together,
/// a retirer to hold it alone.
struct Opener {
  uint32_t access;
  uint32_t share;
  OsCreation creation;
};
constexpr Opener launcher = {os_access_write, os_share_read | os_share_write, os_open_or_create};
constexpr Opener retirer = {os_access_read | os_access_delete, 0, os_open_existing};

OsFile open_as(const Opener &opener, const std::u16string &path) {
  return os_file_open_sharing(path.c_str(), opener.access, opener.share, opener.creation, os_open_link_itself);
}

struct SharingCase {
  const char *name;
  Opener first;
  Opener second;
  bool second_opens;
};

void PrintTo(const SharingCase &c, std::ostream *os) { *os << c.name; }

class Sharing : public Marks, public ::testing::WithParamInterface<SharingCase> {};

// A second open beside a first is refused, as in use, exactly where the
// two do not share; once the first is closed, the second opens.
TEST_P(Sharing, ASecondOpenIsRefusedWhereTheTwoDoNotShare) {
  SharingCase const &c = GetParam();
  put("running", "");
  OsFile const first = open_as(c.first, at("running"));
  ASSERT_TRUE(os_file_is_open(first));
  OsFile const second = open_as(c.second, at("running"));
  EXPECT_EQ(os_file_is_open(second), c.second_opens);
  if (os_file_is_open(second)) {
    os_file_close(second);
  } else {
    EXPECT_EQ(os_error_kind(os_last_error()), os_error_in_use);
  }
  os_file_close(first);
  OsFile const after = open_as(c.second, at("running"));
  EXPECT_TRUE(os_file_is_open(after));
  if (os_file_is_open(after)) os_file_close(after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sharing,
    testing::Values(SharingCase{"two_launchers", launcher, launcher, true},
                    SharingCase{"a_retirer_beside_a_launcher", launcher, retirer, false},
                    SharingCase{"a_launcher_beside_a_retirer", retirer, launcher, false},
                    SharingCase{"two_retirers", retirer, retirer, false}),
    [](const ::testing::TestParamInfo<SharingCase> &each) { return std::string(each.param.name); });

// A launcher's open makes the mark where there is none; a retirer's finds
// none there, as missing.
TEST_F(Marks, ALauncherMakesTheMarkAndARetirerFindsNoneMissing) {
  OsFile const missing = open_as(retirer, at("running"));
  EXPECT_FALSE(os_file_is_open(missing));
  EXPECT_EQ(os_error_kind(os_last_error()), os_error_no_file);
  OsFile const made = open_as(launcher, at("running"));
  ASSERT_TRUE(os_file_is_open(made));
  os_file_close(made);
  EXPECT_TRUE(fs::exists(folder / "running"));
}

struct RenameCase {
  const char *name;
  bool name_there;
  bool renames;
};

void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

class RenameNew : public Marks, public ::testing::WithParamInterface<RenameCase> {};

// The rename takes a free name, and leaves a name that is there as it is.
TEST_P(RenameNew, TakesOnlyAFreeName) {
  RenameCase const &c = GetParam();
  put("moved", "moved bytes");
  if (c.name_there) put("there", "kept bytes");
  OsFile const file = os_file_open(at("moved").c_str(), os_access_read | os_access_delete, os_share_all,
                                   os_open_existing, os_open_link_itself);
  ASSERT_TRUE(os_file_is_open(file));
  bool const renamed = os_file_rename_new(file, at("there").c_str());
  uint32_t const error = os_last_error();
  os_file_close(file);
  EXPECT_EQ(renamed, c.renames);
  if (!c.renames) {
    EXPECT_EQ(os_error_kind(error), os_error_exists);
  }
  EXPECT_EQ(bytes_of("there"), c.renames ? "moved bytes" : "kept bytes");
  EXPECT_EQ(fs::exists(folder / "moved"), !c.renames);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameNew,
                         testing::Values(RenameCase{"to_a_free_name", false, true},
                                         RenameCase{"onto_a_file_there", true, false}),
                         [](const ::testing::TestParamInfo<RenameCase> &each) {
                           return std::string(each.param.name);
                         });

// The clock that a retiring's last milliseconds are counted on: it never
// goes back, and a sleep moves it on.
TEST(Clock, NeverGoesBackAndMovesOnAcrossASleep) {
  uint64_t const start = os_tick_ms();
  uint64_t last = start;
  for (int i = 0; i < 1000; ++i) {
    uint64_t const now = os_tick_ms();
    ASSERT_GE(now, last);
    last = now;
  }
  os_sleep_ms(50);
  EXPECT_GT(os_tick_ms(), start);
}

}  // namespace
