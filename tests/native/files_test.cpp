// The seam's files and folders (os/files.h), through each system's adapter
// (the native build's and, under Wine, the Windows build's), on real files
// in a real temporary folder: what each kind of open finds or makes, what
// the reads, writes and looks give, renames and removals by the handle,
// links, folders and their listing, the short sleep and the named lock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "os/files.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

/// A fresh folder of the test's own, removed afterwards.
class Files : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the scratch folder still stands when the
  // permissions are changed.
  void TearDown() override {
    // A read-only file of a case, which its folder's removal must be let remove.
    std::error_code ignored;
    // Most cases have no such file, and the overload with an error code lets those pass without a
    // throw.
    fs::permissions(folder / "kept.txt", fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  /// A path below the folder, as the seam takes it.
  std::u16string at(const std::string &name) const { return (folder / name).u16string(); }
  void put(const std::string &name, const std::string &bytes) const { test_support::put_file(folder / name, bytes); }
  std::string bytes_of(const std::string &name) const { return test_support::bytes_of_file(folder / name); }
  test_support::ScratchFolder scratch{"korbix-files-"};
  // Bound to a member of `scratch`, so it has to stay declared after it.
  fs::path const &folder = scratch.path;
};

// Reads from the handle's current position until a read gives 0 bytes, so a caller that has
// written rewinds first. The buffer is smaller than the texts read: the 11 bytes of "hello world"
// need at least two reads, which shows that each read goes on where the last one ended.
std::string read_all(OsFile file) {
  std::string bytes;
  char buffer[7];
  for (uint32_t got = 1; got > 0;) {
    EXPECT_TRUE(os_file_read(file, buffer, sizeof buffer, &got));
    bytes.append(buffer, got);
  }
  return bytes;
}

// One way to open `file.txt`, with the file there or not. `failure` is compared only where `opens`
// is false; rows that open carry `os_error_other` merely to fill the field.
struct CreationCase {
  const char *name;
  OsCreation creation;
  bool there_before;
  bool opens;
  OsErrorKind failure;  // when it does not open
  const char *after;    // the file's bytes afterwards; null: no file
};

// GoogleTest finds this by the argument's type and prints the case's name instead of its raw
// bytes.
void PrintTo(const CreationCase &c, std::ostream *os) { *os << c.name; }

class Creation : public Files, public ::testing::WithParamInterface<CreationCase> {};

// Writing three bytes tells a kept file from an emptied one: over "old bytes" they give "new
// bytes" if the content was kept, and just "new" if the open cut it to nothing.
TEST_P(Creation, FindsMakesOrRefusesAsItSays) {
  CreationCase const &c = GetParam();
  if (c.there_before) put("file.txt", "old bytes");
  OsFile const file = os_file_open(at("file.txt").c_str(), os_access_read | os_access_write, os_share_read,
                                   c.creation, os_open_normal_attributes);
  // Ends the test on a mismatch, since the branches below use the handle, or the error, on the
  // strength of `c.opens`.
  ASSERT_EQ(os_file_is_open(file), c.opens);
  if (c.opens) {
    uint32_t written = 0;
    ASSERT_TRUE(os_file_write(file, "new", 3, &written));
    EXPECT_EQ(written, 3u);
    os_file_close(file);
  } else {
    EXPECT_EQ(os_error_kind(os_last_error()), c.failure);
  }
  // A null `after` means more than an empty file: the refused open must not have left a file
  // behind.
  if (c.after == nullptr) {
    EXPECT_FALSE(fs::exists(folder / "file.txt"));
  } else {
    EXPECT_EQ(bytes_of("file.txt"), c.after);
  }
}

// The lambda's names become the ends of the test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Opens, Creation,
    ::testing::Values(CreationCase{"existing_there", os_open_existing, true, true, os_error_other, "new bytes"},
                      CreationCase{"existing_missing", os_open_existing, false, false, os_error_no_file, nullptr},
                      CreationCase{"anew_there", os_create_anew, true, true, os_error_other, "new"},
                      CreationCase{"anew_missing", os_create_anew, false, true, os_error_other, "new"},
                      CreationCase{"exclusive_there", os_create_exclusive, true, false, os_error_exists,
                                   "old bytes"},
                      CreationCase{"exclusive_missing", os_create_exclusive, false, true, os_error_other, "new"},
                      CreationCase{"or_create_there", os_open_or_create, true, true, os_error_other, "new bytes"},
                      CreationCase{"or_create_missing", os_open_or_create, false, true, os_error_other, "new"}),
    [](const ::testing::TestParamInfo<CreationCase> &each) { return std::string(each.param.name); });

TEST_F(Files, AnOpenBelowAMissingFolderFailsAsMissing) {
  OsFile const file = os_file_open(at("no-folder/file.txt").c_str(), os_access_read, os_share_all, os_open_existing, 0);
  ASSERT_FALSE(os_file_is_open(file));
  OsErrorKind const kind = os_error_kind(os_last_error());
  // POSIX gives one code, ENOENT, for a missing file and a missing folder on the way to it, while
  // Windows tells the two apart; either answer is right here.
  EXPECT_TRUE(kind == os_error_no_file || kind == os_error_no_folder) << kind;
}

// The later part is written first: 5 bytes at offset 6 reach past the end of the empty file, then
// 6 bytes at offset 0 fill the gap, which makes 11. The rewind is needed because systems differ on
// whether a write at an offset moves the handle's position.
TEST_F(Files, ReadsWritesAtOffsetsAndRewinds) {
  OsFile const file = os_file_open(at("file.bin").c_str(), os_access_read | os_access_write, 0, os_create_exclusive, 0);
  ASSERT_TRUE(os_file_is_open(file));
  uint32_t written = 0;
  ASSERT_TRUE(os_file_write_at(file, 6, "world", 5, &written));
  ASSERT_TRUE(os_file_write_at(file, 0, "hello ", 6, &written));
  uint64_t size = 0;
  ASSERT_TRUE(os_file_size(file, &size));
  EXPECT_EQ(size, 11u);
  ASSERT_TRUE(os_file_rewind(file));
  EXPECT_EQ(read_all(file), "hello world");
  os_file_close(file);
}

TEST_F(Files, TheLooksOfAHandleAndOfItsPathAgree) {
  put("file.txt", "twelve bytes");
  uint64_t const before = os_system_time();
  OsFile const file = os_file_open(at("file.txt").c_str(), os_access_read, os_share_all, os_open_existing,
                                   os_open_sequential);
  ASSERT_TRUE(os_file_is_open(file));
  OsFileLook by_handle = {};
  ASSERT_TRUE(os_file_look(file, &by_handle));
  OsFileLook times = {};
  // A value the file's real size, 12, cannot be mistaken for, so that a look at the times that
  // also filled in the size would show.
  times.size = 99;
  ASSERT_TRUE(os_file_look_times(file, &times));
  os_file_close(file);
  OsFileLook by_path = {};
  ASSERT_TRUE(os_path_look(at("file.txt").c_str(), &by_path));
  EXPECT_EQ(by_handle.size, 12u);
  EXPECT_EQ(by_handle.links, 1u);
  EXPECT_NE(by_handle.attributes, 0u);
  EXPECT_EQ(by_handle.attributes & os_attribute_folder, 0u);
  EXPECT_EQ(by_path.size, by_handle.size);
  EXPECT_EQ(by_path.write_time, by_handle.write_time);
  EXPECT_EQ(by_path.creation_time, by_handle.creation_time);
  EXPECT_EQ(by_path.attributes, by_handle.attributes);
  EXPECT_EQ(times.write_time, by_handle.write_time);
  EXPECT_EQ(times.size, 99u) << "the times' look leaves the size";
  // The clock and the files' times are in one unit: the file was written
  // within a minute of the clock's reading.
  uint64_t const minute = 60ull * 10000000ull;
  // Both bounds add the minute rather than subtract it, as the times are unsigned and a difference
  // could wrap. A second is 10,000,000 units, so the minute is 600,000,000.
  EXPECT_LT(by_handle.write_time, before + minute);
  EXPECT_GT(by_handle.write_time + minute, before);
  EXPECT_EQ(os_path_attributes(at("file.txt").c_str()), by_path.attributes);
  EXPECT_EQ(os_path_attributes(at("missing").c_str()), os_no_attributes);
  EXPECT_NE(os_path_attributes(folder.u16string().c_str()) & os_attribute_folder, 0u);
}

TEST_F(Files, SetsAWriteTime) {
  put("mark", "");
  OsFile const file = os_file_open(at("mark").c_str(), os_access_write, os_share_all, os_open_or_create, 0);
  ASSERT_TRUE(os_file_is_open(file));
  // An hour back, so that the time the file got when it was made cannot pass for the one set.
  uint64_t const time = os_system_time() - 3600ull * 10000000ull;
  ASSERT_TRUE(os_file_set_write_time(file, time));
  os_file_close(file);
  OsFileLook look = {};
  ASSERT_TRUE(os_path_look(at("mark").c_str(), &look));
  // Compared in whole seconds, because a file system may keep times more coarsely than the clock's
  // unit.
  EXPECT_EQ(look.write_time / 10000000ull, time / 10000000ull);
}

TEST_F(Files, RenamesByTheHandleOverAFileThereAndGivesTheFinalPath) {
  put("old.txt", "replaced");
  // Delete access is asked for because Windows requires it of a handle that renames its file.
  OsFile const file = os_file_open(at("new.tmp").c_str(), os_access_write | os_access_delete, 0, os_create_exclusive, 0);
  ASSERT_TRUE(os_file_is_open(file));
  uint32_t written = 0;
  ASSERT_TRUE(os_file_write(file, "placed", 6, &written));
  ASSERT_TRUE(os_file_rename(file, at("old.txt").c_str()));
  char16_t final_path[4096];
  // Asked after the rename through the same handle, so it must give the new name and not the one
  // the file was opened by.
  size_t const length = os_file_final_path(file, final_path, 4096);
  os_file_close(file);
  EXPECT_EQ(bytes_of("old.txt"), "placed");
  EXPECT_FALSE(fs::exists(folder / "new.tmp"));
  // Keeps `length - 7` below from wrapping around; 7 is the length of "old.txt". Only that end is
  // compared, since the system may spell the folders before it differently from the path given.
  ASSERT_GT(length, 7u);
  ASSERT_LT(length, 4096u);
  EXPECT_EQ(std::u16string(final_path + length - 7, 7), u"old.txt");
}

// The first round leaves the mark standing and the file is gone after the close; the second
// withdraws it while the handle is still open and the file stays. So the file's existence must
// equal `taken_back` in both.
TEST_F(Files, AMarkForRemovalRemovesTheFileAsItsHandleClosesUnlessTakenBack) {
  for (bool const taken_back : {false, true}) {
    OsFile const file = os_file_open(at("going").c_str(), os_access_write | os_access_delete, 0, os_create_anew, 0);
    ASSERT_TRUE(os_file_is_open(file));
    ASSERT_TRUE(os_file_mark_for_removal(file, true));
    if (taken_back) {
      ASSERT_TRUE(os_file_mark_for_removal(file, false));
    }
    os_file_close(file);
    EXPECT_EQ(fs::exists(folder / "going"), taken_back) << taken_back;
  }
}

TEST_F(Files, HardLinksShareOneFile) {
  put("first", "shared");
  // The new name comes first and the file already there second.
  ASSERT_TRUE(os_hard_link(at("second").c_str(), at("first").c_str()));
  EXPECT_EQ(bytes_of("second"), "shared");
  OsFile const file = os_file_open(at("second").c_str(), os_access_read, os_share_all, os_open_existing, 0);
  OsFileLook look = {};
  ASSERT_TRUE(os_file_look(file, &look));
  os_file_close(file);
  EXPECT_EQ(look.links, 2u);
  EXPECT_FALSE(os_hard_link(at("second").c_str(), at("first").c_str()));
  EXPECT_EQ(os_error_kind(os_last_error()), os_error_exists);
  // Removing one name leaves the bytes reachable through the other, though it was the name the
  // file was made under.
  ASSERT_TRUE(os_delete_file(at("first").c_str()));
  EXPECT_EQ(bytes_of("second"), "shared");
}

// The steps build on one another: the folder must exist for the second making to be refused, hold
// a file for its removal to be refused, and be emptied before the removal that succeeds.
TEST_F(Files, MakesAndRemovesFolders) {
  std::u16string const made = at("made");
  ASSERT_TRUE(os_make_folder(made.c_str()));
  EXPECT_FALSE(os_make_folder(made.c_str()));
  EXPECT_EQ(os_error_kind(os_last_error()), os_error_exists);
  EXPECT_FALSE(os_make_folder(at("no-parent/below").c_str()));
  EXPECT_FALSE(os_delete_file(made.c_str())) << "a folder is no file to delete";
  put("made/inside", "x");
  EXPECT_FALSE(os_remove_folder(made.c_str())) << "a folder that holds a file stays";
  ASSERT_TRUE(os_delete_file(at("made/inside").c_str()));
  EXPECT_TRUE(os_remove_folder(made.c_str()));
  EXPECT_FALSE(fs::exists(folder / "made"));
}

TEST_F(Files, TheReadOnlyAttributeIsSetAndCleared) {
  put("kept.txt", "x");
  // The attributes are read first so that setting and clearing change only the one bit. Should the
  // test stop in between, `TearDown` makes `kept.txt` writable again, which is why the name must
  // match there.
  uint32_t const attributes = os_path_attributes(at("kept.txt").c_str());
  ASSERT_TRUE(os_set_path_attributes(at("kept.txt").c_str(), attributes | os_attribute_read_only));
  EXPECT_NE(os_path_attributes(at("kept.txt").c_str()) & os_attribute_read_only, 0u);
  ASSERT_TRUE(os_set_path_attributes(at("kept.txt").c_str(), attributes & ~os_attribute_read_only));
  EXPECT_EQ(os_path_attributes(at("kept.txt").c_str()) & os_attribute_read_only, 0u);
}

// `pattern` is joined to the scratch folder's path, so it may name a folder below it. `found` is a
// set because the order of a listing is not part of what is tested.
struct ListingCase {
  const char *name;
  const char *pattern;
  std::set<std::string> found;
};

void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.name; }

class Listing : public Files, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, GivesTheEntriesThatMatchWithTheirAttributes) {
  // The three files differ in size, 1, 2 and 3 bytes, so a size reported for the wrong entry
  // shows.
  put("a.korbix-temp", "1");
  put("b.korbix-temp", "22");
  put("c.txt", "333");
  fs::create_directories(folder / "d.korbix-temp");
  OsFolderSearch search;
  std::set<std::string> found;
  std::u16string const pattern = at(GetParam().pattern);
  // A successful first call has already filled `search` with an entry, hence the do-while. A
  // failed one leaves `found` empty, as the rows "none" and "missing_folder" expect, and there is
  // then no search to end.
  if (os_folder_first(&search, pattern.c_str())) {
    do {
      std::string const name = fs::path(std::u16string(search.name)).string();
      found.insert(name);
      bool const is_folder = (search.attributes & os_attribute_folder) != 0;
      EXPECT_EQ(is_folder, name == "d.korbix-temp") << name;
      // A folder's size is left out, as it depends on the file system.
      if (!is_folder) {
        EXPECT_EQ(search.size, fs::file_size(folder / name)) << name;
      }
      EXPECT_NE(search.write_time, 0u);
    } while (os_folder_next(&search));
    os_folder_end(&search);
  }
  // An exact match, so "everything" also proves that the entries "." and ".." are not handed out.
  EXPECT_EQ(found, GetParam().found);
}

// "either_case" is expected on every system, even where file names themselves differ by case.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Listing,
    ::testing::Values(ListingCase{"everything", "*", {"a.korbix-temp", "b.korbix-temp", "c.txt", "d.korbix-temp"}},
                      ListingCase{"by_suffix", "*.korbix-temp", {"a.korbix-temp", "b.korbix-temp", "d.korbix-temp"}},
                      ListingCase{"either_case", "*.KORBIX-TEMP", {"a.korbix-temp", "b.korbix-temp", "d.korbix-temp"}},
                      ListingCase{"one_name", "c.txt", {"c.txt"}},
                      ListingCase{"none", "*.none", {}},
                      ListingCase{"missing_folder", "missing/*", {}}),
    [](const ::testing::TestParamInfo<ListingCase> &each) { return std::string(each.param.name); });

TEST_F(Files, AFullPathJoinsARelativeOneToTheCurrentFolder) {
  char16_t full[4096];
  std::u16string const absolute = folder.u16string();
  // The length returned leaves out the closing null, and a path that is already absolute comes
  // back unchanged.
  EXPECT_EQ(os_full_path(absolute.c_str(), full, 4096), absolute.size());
  EXPECT_EQ(std::u16string(full), absolute);
  size_t const length = os_full_path(u"relative-name", full, 4096);
  ASSERT_GT(length, 13u);
  EXPECT_EQ(std::u16string(full + length - 13), u"relative-name");
  // A result no smaller than the room given is how a caller learns that the path did not fit.
  EXPECT_GE(os_full_path(absolute.c_str(), full, 4), 4u) << "too long for the room given";
}

TEST_F(Files, NamesCompareAndFoldAsTheSystemTakesThem) {
  EXPECT_TRUE(os_same_name(u"Same", u"Same", 4));
  EXPECT_FALSE(os_same_name(u"Same", u"Sama", 4));
  char16_t text[] = u"abc-\u00e9z";
  // The count is of characters without the closing null. The `z` after the accented letter shows
  // that folding carries on past a character it leaves alone.
  os_fold_case(text, 6);
#ifdef _WIN32
  EXPECT_EQ(std::u16string(text), u"ABC-\u00c9Z");
  EXPECT_TRUE(os_same_name(u"MAIN.exe", u"main.EXE", 8)) << "Windows' names ignore case";
#else
  EXPECT_EQ(std::u16string(text), u"ABC-\u00e9Z");
#endif
}

TEST_F(Files, UnpredictableNumbersDiffer) {
  std::set<uint64_t> numbers;
  // The set drops repeats, so one number given twice would leave fewer than 64.
  for (int i = 0; i < 64; ++i) numbers.insert(os_unpredictable_number());
  EXPECT_EQ(numbers.size(), 64u);
}

TEST_F(Files, TheLastErrorTellsWhatFailed) {
  EXPECT_EQ(os_path_attributes(at("missing").c_str()), os_no_attributes);
  EXPECT_EQ(os_error_kind(os_last_error()), os_error_no_file);
  // A second failure of another kind, to show that the last error follows the latest failure and
  // does not stay at the first.
  EXPECT_FALSE(os_make_folder(folder.u16string().c_str()));
  EXPECT_EQ(os_error_kind(os_last_error()), os_error_exists);
}

// The named lock: a second taker that does not wait is refused while the
// first holds it, and one that waits has it once the first lets go.
TEST_F(Files, ANamedLockIsHeldByOneAtATime) {
  // The folder's own name is part of the lock's, so that test runs going on at the same time do
  // not hold up each other.
  std::u16string name = u"Local\\korbix-files-test-" + std::u16string(folder.filename().u16string());
  OsNamedLock const first = os_named_lock_take(name.c_str(), true);
  ASSERT_NE(first.value, 0u);
  std::atomic<bool> refused{false};
  // Tried from another thread because a lock owned by a thread, as a Windows mutex is, can be
  // taken again by its holder. The release is reached with a value of 0 too, so it has to accept a
  // lock that was not taken.
  std::thread([&] {
    OsNamedLock const second = os_named_lock_take(name.c_str(), false);
    refused = second.value == 0;
    os_named_lock_release(second);
  }).join();
  EXPECT_TRUE(refused);
  std::atomic<bool> released{false};
  std::atomic<bool> had_it_after_release{false};
  std::thread waiter([&] {
    OsNamedLock const third = os_named_lock_take(name.c_str(), true);
    // `released` is read once the lock is held; finding it still false would mean that two held
    // the lock at once.
    had_it_after_release = third.value != 0 && released;
    os_named_lock_release(third);
  });
  // Gives the waiter time to start and block. If it starts later the test still passes, only
  // without having waited.
  os_sleep_ms(50);
  // Set before the release, not after: the waiter may run the moment the lock is free and must
  // already see it true.
  released = true;
  os_named_lock_release(first);
  waiter.join();
  EXPECT_TRUE(had_it_after_release);
}

}  // namespace
