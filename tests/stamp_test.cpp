// The stamp of a listed tree: a start over a tree whose files answer one
// attribute query as the stamp recorded them reads none of them, a file
// that answers otherwise (or that was written too close to the stamp to
// tell) gets its content checked and, if it fails, is written again, and a
// stamp that is missing, damaged or another's only costs the full check.
// Under `--check content` every start reads every file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/stored_config.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

std::vector<Record> stamped_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"readme.txt", bytes_of("read me\r\n")},
                                 {u"data\\big.bin", pseudo_random(700000, 1)},
                                 {u"data\\deep\\leaf.txt", bytes_of("leaf")},
                                 {u"data\\empty.dat", {}}};
  for (int i = 0; i < 12; ++i)
    records.push_back({u16(wide("lib\\file" + std::to_string(i) + ".dat")),
                       pseudo_random(3000 + static_cast<std::size_t>(i) * 17, static_cast<std::uint64_t>(10 + i))});
  add_verify_list(&records);
  return records;
}

fs::path stamp_of(const TestLauncher &launcher) { return fs::path(launcher.target.wstring() + L".korbix-stamp"); }

/// The folder of the launcher's own temporaries beside the target.
fs::path temporaries_of(const TestLauncher &launcher) {
  return fs::path(launcher.target.wstring() + L".korbix-temp");
}

/// Where a start that was killed while it wrote a new stamp left it.
fs::path killed_new_stamp(const TestLauncher &launcher) { return temporaries_of(launcher) / L"00c0ffee5ca1ab1e"; }

void set_write_time(const fs::path &path, std::uint64_t time) {
  FILETIME const at = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  HANDLE const handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE || !SetFileTime(handle, nullptr, nullptr, &at))
    throw std::runtime_error("cannot set the time of " + path.string());
  CloseHandle(handle);
}

/// Other bytes of the same length, the write time put back: a change that
/// only the content shows.
void change_content_behind_the_stamp(const fs::path &file) {
  std::uint64_t const time = write_time(file);
  Bytes content = read_file(file);
  for (auto &byte : content) byte ^= 0x5a;
  write_file(file, content);
  set_write_time(file, time);
}

RunResult start(const TestLauncher &launcher) { return run_launcher(launcher, {L"--verify=list.txt"}, bounded()); }

void started_on_an_exact_tree(const TestLauncher &launcher, const RunResult &result, const std::string &label) {
  EXPECT_EQ(result.exit_code, 0u) << label << ": " << result.out << result.err;
  EXPECT_TRUE(child_found_an_exact_tree(result)) << label << ": " << result.out;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(stamped_records())) << label;
}

/// A launcher whose tree is whole and stamped with no racy file: aged after
/// the first start, so that the second checks every file and stamps them
/// with their old times. With `check_content`, the launcher is then
/// replaced by one of the same payload packed with `--check content`, and
/// the sound stamp stays beside the tree.
TestLauncher stamped_launcher(const std::wstring &name, bool check_content = false) {
  Bytes const payload = payload_writer::write_listed_payload(stamped_records());
  TestLauncher launcher = make_test_launcher(name, payload);
  fs::remove(stamp_of(launcher));
  for (int run = 0; run < 2; ++run) {
    RunResult const result = start(launcher);
    if (!child_found_an_exact_tree(result)) throw std::runtime_error("a start failed: " + result.out + result.err);
    if (run == 0) age_tree(launcher.target);
  }
  if (!fs::is_regular_file(stamp_of(launcher))) throw std::runtime_error("no stamp was written");
  if (check_content) {
    make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, payload);
    put_stored_config(launcher.exe, stored_options_config(u"check-content"));
  }
  return launcher;
}

Bytes content_of(const wchar_t *name) {
  for (const Record &record : stamped_records())
    if (wstr(record.name) == name) return record.content;
  throw std::runtime_error("no such record");
}

fs::path file_in(const TestLauncher &launcher, const wchar_t *name) { return launcher.target / name; }

// ------------------------------------------------------------------ table

struct StampCase {
  const char *label;
  std::function<void(const TestLauncher &)> change;
  /// The file that holds other content and is kept by a start that trusts
  /// the stamp; null when every start must repair the tree.
  const wchar_t *kept_by_the_stamp;
};

/// A change behind the stamp's back together with the stamp's own damage:
/// only a start that reads every file repairs it.
std::function<void(const TestLauncher &)> with_hidden_change(std::function<void(const TestLauncher &)> damage) {
  return [damage](const TestLauncher &launcher) {
    change_content_behind_the_stamp(file_in(launcher, L"lib\\file5.dat"));
    damage(launcher);
  };
}

void copy_over(const fs::path &from, const fs::path &to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) throw std::runtime_error("cannot copy " + from.string());
}

void flip_a_byte(const fs::path &file) {
  Bytes content = read_file(file);
  content[content.size() / 2] ^= 0x01;
  write_file(file, content);
}

/// The stamp that the same payload leaves in another target.
void stamp_of_another_target(const TestLauncher &launcher) {
  TestLauncher const other = stamped_launcher(L"stamp_other_target");
  copy_over(stamp_of(other), stamp_of(launcher));
}

/// The stamp that another payload leaves in this target.
void stamp_of_another_payload(const TestLauncher &launcher) {
  std::vector<Record> records = stamped_records();
  records[1].content = bytes_of("read me again\r\n");
  TestLauncher other = launcher;
  other.exe = launcher.exe.parent_path() / L"other.exe";
  make_launcher(build_directory() / L"test_launcher.exe", other.exe, payload_writer::write_listed_payload(records));
  fs::path const kept = launcher.exe.parent_path() / L"other.stamp";
  if (run_launcher(other, {}, bounded()).exit_code != 0) throw std::runtime_error("the other payload did not start");
  copy_over(stamp_of(launcher), kept);
  if (start(launcher).exit_code != 0) throw std::runtime_error("the tree was not restored");
  copy_over(kept, stamp_of(launcher));
}

std::vector<StampCase> stamp_cases() {
  return {
      {"file_edited", [](const TestLauncher &l) { write_file(file_in(l, L"readme.txt"), bytes_of("edited")); }, nullptr},
      {"file_deleted", [](const TestLauncher &l) { fs::remove(file_in(l, L"data\\deep\\leaf.txt")); }, nullptr},
      {"empty_file_deleted", [](const TestLauncher &l) { fs::remove(file_in(l, L"data\\empty.dat")); }, nullptr},
      {"same_size_other_time",
       [](const TestLauncher &l) {
         change_content_behind_the_stamp(file_in(l, L"lib\\file3.dat"));
         set_write_time(file_in(l, L"lib\\file3.dat"), old_time + 10000000);
       },
       nullptr},
      {"same_size_time_restored", [](const TestLauncher &l) { change_content_behind_the_stamp(file_in(l, L"lib\\file3.dat")); },
       L"lib\\file3.dat"},
      {"stamp_missing", with_hidden_change([](const TestLauncher &l) { fs::remove(stamp_of(l)); }), nullptr},
      {"stamp_cut",
       with_hidden_change([](const TestLauncher &l) { set_file_length(stamp_of(l), fs::file_size(stamp_of(l)) - 1); }),
       nullptr},
      {"stamp_flipped", with_hidden_change([](const TestLauncher &l) { flip_a_byte(stamp_of(l)); }), nullptr},
      {"stamp_of_another_payload", with_hidden_change(stamp_of_another_payload), nullptr},
      {"stamp_of_another_target", with_hidden_change(stamp_of_another_target), nullptr},
      {"stamp_a_directory",
       with_hidden_change([](const TestLauncher &l) {
         fs::remove(stamp_of(l));
         fs::create_directory(stamp_of(l));
       }),
       nullptr},
      {"stamp_read_only_and_damaged",
       with_hidden_change([](const TestLauncher &l) {
         flip_a_byte(stamp_of(l));
         SetFileAttributesW(stamp_of(l).c_str(), FILE_ATTRIBUTE_READONLY);
       }),
       nullptr},
      // What a kill while the stamp is written leaves: the rename replaces
      // the stamp whole, so a temporary cut short in the launcher's own
      // folder, beside the old stamp or beside none.
      {"killed_while_writing_the_stamp",
       with_hidden_change([](const TestLauncher &l) {
         Bytes const stamp = read_file(stamp_of(l));
         write_file(killed_new_stamp(l), Bytes(stamp.begin(), stamp.begin() + stamp.size() / 2));
         fs::remove(stamp_of(l));
       }),
       nullptr},
      {"killed_while_writing_a_new_stamp",
       [](const TestLauncher &l) {
         write_file(killed_new_stamp(l), bytes_of("KTS2 cut short"));
         change_content_behind_the_stamp(file_in(l, L"lib\\file3.dat"));
       },
       L"lib\\file3.dat"},
      {"target_deleted_stamp_kept", [](const TestLauncher &l) { remove_tree(l.target.wstring()); }, nullptr},
  };
}

class StampTable : public testing::TestWithParam<bool> {};

TEST_P(StampTable, EveryChangeIsRepairedUnlessOnlyTheContentShowsItAndTheStampIsTrusted) {
  bool const check_content = GetParam();
  for (const StampCase &c : stamp_cases()) {
    TestLauncher const launcher =
        stamped_launcher(wide(std::string("stamp_") + c.label + (check_content ? "_c" : "")), check_content);
    c.change(launcher);
    RunResult const result = start(launcher);
    if (c.kept_by_the_stamp != nullptr && !check_content) {
      // The child's check of the tree fails on that file: no launcher error.
      EXPECT_EQ(result.err, "") << c.label;
      fs::path const kept = file_in(launcher, c.kept_by_the_stamp);
      EXPECT_NE(read_file(kept), content_of(c.kept_by_the_stamp)) << c.label << ": the stamp was trusted";
      EXPECT_EQ(read_file(kept).size(), content_of(c.kept_by_the_stamp).size()) << c.label;
    } else {
      started_on_an_exact_tree(launcher, result, c.label);
    }
    // Every listed start removes what a killed one left in its folder of
    // temporaries, and a start that wrote removes the folder.
    EXPECT_FALSE(fs::exists(killed_new_stamp(launcher))) << c.label << ": a new stamp left behind";
    EXPECT_FALSE(fs::exists(temporaries_of(launcher))) << c.label << ": temporaries left behind";
    SetFileAttributesW(stamp_of(launcher).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, StampTable, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) { return param.param ? "content" : "stamp"; });

// ------------------------------------------------------------ single cases

TEST(Stamp, AStartOverAStampedTreeWritesNothingNotEvenTheStamp) {
  TestLauncher const launcher = stamped_launcher(L"stamp_nothing_written");
  WriteTimes const times = write_times(launcher.target, Entries::files_and_directories);
  std::uint64_t const stamp_time = write_time(stamp_of(launcher));
  Bytes const stamp = read_file(stamp_of(launcher));
  started_on_an_exact_tree(launcher, start(launcher), "warm");
  EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), times);
  EXPECT_EQ(write_time(stamp_of(launcher)), stamp_time);
  EXPECT_EQ(read_file(stamp_of(launcher)), stamp);
  EXPECT_FALSE(fs::exists(temporaries_of(launcher)));
}

TEST(Stamp, AFileWrittenJustBeforeTheStampGetsItsContentChecked) {
  TestLauncher const launcher =
      make_test_launcher(L"stamp_racy", payload_writer::write_listed_payload(stamped_records()));
  fs::remove(stamp_of(launcher));
  started_on_an_exact_tree(launcher, start(launcher), "first");
  ASSERT_TRUE(fs::is_regular_file(stamp_of(launcher)));
  // Written within the racy window of the stamp: a change in the same tick
  // could have kept its time, so the time proves nothing.
  change_content_behind_the_stamp(file_in(launcher, L"lib\\file5.dat"));
  started_on_an_exact_tree(launcher, start(launcher), "racy");
}

TEST(Stamp, AFileChangedWhileALongStartWritesOthersIsRepairedByTheNext) {
  // A stamped tree; then a file that lies early in the stream and many
  // small ones after it are removed, so that the start finds the rest
  // current and then writes for seconds.
  std::vector<Record> records = stamped_records();
  records.pop_back();
  records.push_back({u"a_first.txt", bytes_of("written first")});
  for (int i = 0; i < 8000; ++i)
    records.push_back({u16(wide("many\\" + std::to_string(i) + ".dat")), pseudo_random(200, 100000u + i)});
  add_verify_list(&records);
  TestLauncher const launcher = make_test_launcher(L"stamp_long_start", fast_payload(records, Form::listed));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(child_found_an_exact_tree(start(launcher))) << "run " << run;
    if (run == 0) age_tree(launcher.target);
  }
  fs::remove(launcher.target / L"a_first.txt");
  remove_tree((launcher.target / L"many").wstring());

  RunOptions options = bounded();
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  StartedProcess const long_start = start_process(launcher.exe.wstring(), {L"--verify=list.txt"}, options);
  fs::path const first = launcher.target / L"a_first.txt";
  for (int i = 0; i < 60000 && GetFileAttributesW(first.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(1);
  // An ordinary write of the same size to a file that the start has found
  // current, while it still writes the others.
  fs::path const changed = file_in(launcher, L"lib\\file3.dat");
  Bytes other = content_of(L"lib\\file3.dat");
  for (auto &byte : other) byte ^= 0x33;
  write_file(changed, other);
  bool const still_running = WaitForSingleObject(long_start.process, 0) == WAIT_TIMEOUT;
  ULONGLONG const changed_at = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(long_start.process, 120000), WAIT_OBJECT_0);
  printf("the start went on for %llu ms after the change\n", GetTickCount64() - changed_at);
  CloseHandle(long_start.process);
  ASSERT_TRUE(still_running) << "the start had ended before the change";

  RunResult const next = start(launcher);
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.out << next.err;
  EXPECT_EQ(read_file(changed), content_of(L"lib\\file3.dat"));
}

/// Links that someone who can write beside the target plants at the names
/// of the stamp: a start writes no file that one of them names.
struct PlantedLink {
  const char *label;
  const wchar_t *suffix;  // the name beside the target
  bool symbolic;          // else a hard link
};

TEST(Stamp, ALinkPlantedAtAStampNameIsReplacedNeverWrittenThrough) {
  PlantedLink const links[] = {{"hard_link_at_the_old_new_name", L".korbix-stamp.new", false},
                               {"symbolic_link_at_the_old_new_name", L".korbix-stamp.new", true},
                               {"hard_link_at_the_stamp", L".korbix-stamp", false},
                               {"symbolic_link_at_the_stamp", L".korbix-stamp", true}};
  for (const PlantedLink &link : links) {
    TestLauncher const launcher = make_test_launcher(wide(std::string("stamp_") + link.label),
                                                     payload_writer::write_listed_payload(stamped_records()));
    fs::path const own = fresh_directory(wide(std::string("stamp_user_") + link.label));
    fs::path const thesis = own / L"thesis.txt";
    Bytes const words = bytes_of("someone's thesis, not the launcher's");
    write_file(thesis, words);
    fs::path const planted = launcher.target.wstring() + link.suffix;
    fs::remove(planted);
    bool const made = link.symbolic ? CreateSymbolicLinkW(planted.c_str(), thesis.c_str(), 0) != 0
                                    : CreateHardLinkW(planted.c_str(), thesis.c_str(), nullptr) != 0;
    if (!made) {
      printf("%s: no such link here (error %lu)\n", link.label, GetLastError());
      continue;
    }
    started_on_an_exact_tree(launcher, start(launcher), link.label);
    EXPECT_EQ(read_file(thesis), words) << link.label;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stamp_of(launcher)))) << link.label << ": a stamp of its own";
  }
}

TEST(Stamp, TwoStartsAtOnceOverADamagedStampedTreeBothStartOnAnExactTree) {
  TestLauncher const launcher = stamped_launcher(L"stamp_two_at_once");
  for (int round = 0; round < 6; ++round) {
    if (round % 2 == 0)
      fs::remove(file_in(launcher, L"data\big.bin"));
    else
      write_file(file_in(launcher, L"lib\\file7.dat"), bytes_of("damaged"));
    RunResult results[2];
    std::thread first([&] { results[0] = start(launcher); });
    std::thread second([&] { results[1] = start(launcher); });
    first.join();
    second.join();
    for (const RunResult &result : results) {
      EXPECT_EQ(result.exit_code, 0u) << "round " << round << ": " << result.out << result.err;
      EXPECT_TRUE(child_found_an_exact_tree(result)) << "round " << round;
    }
  }
  started_on_an_exact_tree(launcher, start(launcher), "after");
}

}  // namespace
