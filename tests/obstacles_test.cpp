// Obstacles that a start meets in the tree it unpacks: read-only files,
// a directory where a file goes and a file where a directory goes, files
// that another process holds open or mapped, and a company level that
// cannot be made (a file in its place, a read-only drive, an immutable
// parent). Each blocked start must give one "Error, " line and exit code 2
// and leave what was in place as it was, unless what is in place is already
// right; the next start, once the obstacle is lifted, must make the tree
// whole.
//
// Some obstacles need the Linux side of Wine: a read-only tmpfs and the
// immutable attribute (which stops root, who ignores mode bits). Those
// cases skip, saying why, where that is not possible.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/held_file.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"
#include "tests/support/wine_host.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// ------------------------------------------------ obstacles in the target tree

/// What a case put in the way, and how its user would lift it.
struct Obstacle {
  std::string skip;  // why the case cannot be made here; empty when it is
  std::unique_ptr<FileHolder> holder;
  std::function<void()> lift;
};

/// How the start that meets an obstacle ends. The fillers are missing
/// then, so that a listed start has enough files to write to start its
/// writer threads.
enum class Meets {
  /// The start goes on and writes the fillers.
  goes_on,
  /// With the open-for-writing message when the stream comes to the file:
  /// the fillers, after it, are not written.
  stops_in_stream_order,
  /// With the open-for-writing message before anything is written.
  stops_before_writing,
  /// With the open-for-writing message from a writer thread: the fillers,
  /// written at the same time, are each whole, cut short where the start
  /// ended, or not there.
  stops_on_a_writer,
  /// With the message for a file in use, before anything is written.
  stops_in_use,
  /// With the message for a verified file that could not be renamed over
  /// the one in place, from a writer thread: the fillers are each whole or
  /// not there.
  stops_placing_on_a_writer,
};

struct InPlaceCase {
  const char *label;
  /// Puts the obstacle in the whole tree at `target`; the record that
  /// meets it is "data\\file.txt".
  Obstacle (*make)(const fs::path &target);
  Meets plain;
  Meets listed;
};

void PrintTo(const InPlaceCase &c, std::ostream *os) { *os << c.label; }

Bytes const new_content = bytes_of("the content of this version");
Bytes const old_content = bytes_of("what an earlier version left");

Obstacle held(const fs::path &target, const Bytes &content, const wchar_t *how) {
  fs::path const file = target / L"data\\file.txt";
  write_file(file, content);
  Obstacle obstacle;
  obstacle.holder = std::make_unique<FileHolder>(file, how);
  if (!obstacle.holder->holding()) obstacle.skip = "the probe could not hold the file";
  FileHolder *const holder = obstacle.holder.get();
  obstacle.lift = [holder] { holder->release(); };
  return obstacle;
}

InPlaceCase const in_place_cases[] = {
    {"read_only_file_with_other_content",
     [](const fs::path &target) {
       fs::path const file = target / L"data\\file.txt";
       write_file(file, old_content);
       SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
       Obstacle obstacle;
       obstacle.lift = [file] { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL); };
       // Wine keeps the attribute as mode bits, which root writes through;
       // the immutable attribute makes the file as unwritable as Windows
       // makes a read-only one.
       HANDLE const probe = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
       if (probe != INVALID_HANDLE_VALUE) {
         CloseHandle(probe);
         if (!set_immutable(file, true)) {
           obstacle.skip = "a read-only file is writable here (root under Wine) and chattr +i is not available";
           return obstacle;
         }
         obstacle.lift = [file] {
           set_immutable(file, false);
           SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
         };
       }
       return obstacle;
     },
     Meets::stops_in_stream_order, Meets::stops_before_writing},
    {"directory_where_the_file_goes",
     [](const fs::path &target) {
       fs::path const directory = target / L"data\\file.txt";
       fs::remove(directory);
       write_file(directory / L"inner\\kept.txt", bytes_of("in a directory of the user's"));
       Obstacle obstacle;
       obstacle.lift = [directory] { fs::remove_all(directory); };
       return obstacle;
     },
     Meets::stops_in_stream_order, Meets::stops_before_writing},
    {"file_where_a_directory_goes",
     [](const fs::path &target) {
       fs::remove_all(target / L"data");
       write_file(target / L"data", bytes_of("a file of the user's named like the directory"));
       Obstacle obstacle;
       obstacle.lift = [target] { fs::remove(target / L"data"); };
       return obstacle;
     },
     Meets::stops_in_stream_order, Meets::stops_before_writing},
    {"other_content_held_open_without_write_sharing",
     [](const fs::path &target) { return held(target, old_content, L"open"); }, Meets::stops_in_stream_order,
     Meets::stops_in_use},
    // Mapped with no handle left, as a loaded library is: the listed
    // start's check opens it for writing without truncating, which the
    // mapping allows, and only the rename over it fails (under Wine), after
    // other files were written. The README promises the in-use message
    // and no change for a running program's libraries.
    {"other_content_held_mapped", [](const fs::path &target) { return held(target, old_content, L"map"); },
     Meets::stops_in_stream_order, Meets::stops_placing_on_a_writer},
    {"right_content_held_open_without_write_sharing",
     [](const fs::path &target) { return held(target, new_content, L"open"); }, Meets::goes_on, Meets::goes_on},
    {"right_content_held_mapped", [](const fs::path &target) { return held(target, new_content, L"map"); },
     Meets::goes_on, Meets::goes_on},
};

class InPlace : public testing::TestWithParam<std::tuple<InPlaceCase, Form>> {};

TEST_P(InPlace, EndsWithTheOpenOrInUseMessageAndLosesNothingOrGoesOnWhenTheContentIsRight) {
  auto const &[c, form] = GetParam();
  Meets const meets = form == Form::listed ? c.listed : c.plain;
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"data\\file.txt", new_content},
                                 {u"zz_after.txt", bytes_of("after")}};
  add_fillers(&records);
  TestLauncher const launcher =
      make_test_launcher(wide(std::string(c.label) + "_" + form_name(form)), payload_of(records, form));
  ASSERT_EQ(run_launcher(launcher, {}, bounded()).exit_code, 0u);
  write_file(launcher.target / L"user\\notes.txt", bytes_of("the user's own notes"));
  fs::remove_all(launcher.target / L"fill");
  Obstacle obstacle = c.make(launcher.target);
  if (!obstacle.skip.empty()) {
    if (obstacle.lift) obstacle.lift();
    GTEST_SKIP() << obstacle.skip;
  }
  age_tree(launcher.target);
  Tree const before = tree_contents(launcher.target);
  auto const times_before = write_times(launcher.target, Entries::files);

  RunResult const result = run_launcher(launcher, {}, bounded());
  EXPECT_FALSE(result.timed_out);
  fs::path const blocked = launcher.target / L"data\\file.txt";
  if (meets == Meets::goes_on) {
    EXPECT_EQ(result.exit_code, 0u) << result.err << result.out;
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, meets == Meets::stops_in_use                ? in_use_error(blocked)
                          : meets == Meets::stops_placing_on_a_writer ? place_error(blocked, ERROR_ACCESS_DENIED)
                                                                      : open_for_writing_error(blocked));
  }
  // What was in place is as it was; of the missing fillers, the start wrote
  // all, none or (on the writer threads) some, each whole or cut short.
  Tree after = tree_contents(launcher.target);
  Tree fillers;
  std::erase_if(after, [&](const auto &file) {
    if (!is_filler(file.first)) return false;
    fillers.push_back(file);
    return true;
  });
  EXPECT_EQ(after, before) << "nothing in place changed";
  WriteTimes times_after = write_times(launcher.target, Entries::files);
  std::erase_if(times_after, [](const auto &entry) { return is_filler(entry.first); });
  EXPECT_EQ(times_after, times_before) << "nothing in place was written";
  Tree const all_fillers = expected_tree({records.begin() + 3, records.end()});
  if (meets == Meets::goes_on) {
    EXPECT_EQ(fillers, all_fillers);
  } else if (meets == Meets::stops_on_a_writer || meets == Meets::stops_placing_on_a_writer) {
    for (const auto &[name, content] : fillers) {
      auto const listed = std::find_if(all_fillers.begin(), all_fillers.end(),
                                       [&](const auto &expected) { return expected.first == name; });
      ASSERT_NE(listed, all_fillers.end()) << utf8(name);
      // A listed start puts only verified files in place: none is cut.
      if (form == Form::listed)
        EXPECT_EQ(content, listed->second) << utf8(name);
      else
        EXPECT_TRUE(is_beginning_of(content, listed->second)) << utf8(name);
    }
  } else {
    EXPECT_EQ(fillers, Tree{}) << "no filler written";
  }

  obstacle.lift();
  obstacle.holder.reset();
  RunResult const next = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(next.exit_code, 0u) << next.err << next.out;
  EXPECT_EQ(read_file(launcher.target / L"data\\file.txt"), new_content);
  EXPECT_EQ(read_file(launcher.target / L"user\\notes.txt"), bytes_of("the user's own notes"));
  EXPECT_EQ(tree_contents(launcher.target),
            expected_tree(records, {{L"user\\notes.txt", bytes_of("the user's own notes")}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlace, testing::Combine(testing::ValuesIn(in_place_cases), testing::ValuesIn(both_forms)),
                         [](const testing::TestParamInfo<std::tuple<InPlaceCase, Form>> &param_info) {
                           return std::string(std::get<0>(param_info.param).label) + "_" +
                                  form_name(std::get<1>(param_info.param));
                         });

// ----------------------------------------------- a company level that cannot be made

/// The test launcher's target is {TEMP}\korbix-launcher-tests\{PID}\tree:
/// its "company" level is korbix-launcher-tests below the TEMP that a case
/// sets.
struct CompanyCase {
  const char *label;
  /// Prepares a TEMP below which that level cannot be made; gives the
  /// TEMP, and a skip reason or the way to lift the obstacle.
  fs::path (*make)(const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *drive);
};

void PrintTo(const CompanyCase &c, std::ostream *os) { *os << c.label; }

CompanyCase const company_cases[] = {
    {"file_in_its_place",
     [](const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *) {
       write_file(scratch / L"korbix-launcher-tests", bytes_of("a file of the user's"));
       obstacle->lift = [scratch] { fs::remove(scratch / L"korbix-launcher-tests"); };
       return scratch;
     }},
    {"read_only_drive",
     [](const fs::path &, Obstacle *obstacle, std::unique_ptr<Tmpfs> *drive) {
       *drive = Tmpfs::mount("ro,size=4m", &obstacle->skip);
       if (!*drive) return fs::path();
       std::string const point = (*drive)->unix;
       obstacle->lift = [point] { run_linux_shell("mount -o remount,rw " + point); };
       return (*drive)->windows;
     }},
    {"immutable_parent_directory",
     [](const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *) {
       fs::path const parent = scratch / L"locked";
       fs::create_directories(parent);
       write_file(parent / L"kept.txt", bytes_of("kept"));
       if (!set_immutable(parent, true)) obstacle->skip = "chattr +i is not available here (needs root under Wine)";
       obstacle->lift = [parent] { set_immutable(parent, false); };
       return parent;
     }},
};

class CompanyLevel : public testing::TestWithParam<std::tuple<CompanyCase, Form>> {};

TEST_P(CompanyLevel, EndsWithTheOpenMessageAndLosesNothing) {
  auto const &[c, form] = GetParam();
  std::vector<Record> records = {{u"app.exe", sample_app()}, {u"data\\file.txt", new_content}};
  add_fillers(&records);
  std::wstring const name = wide(std::string(c.label) + "_" + form_name(form));
  TestLauncher const launcher = make_test_launcher(name, payload_of(records, form));
  fs::path const scratch = fresh_directory(name + L"-temp");
  Obstacle obstacle;
  std::unique_ptr<Tmpfs> drive;
  fs::path const temp = c.make(scratch, &obstacle, &drive);
  if (!obstacle.skip.empty()) {
    if (obstacle.lift) obstacle.lift();
    GTEST_SKIP() << obstacle.skip;
  }
  Tree const before = tree_contents(temp);

  RunResult const result = run_launcher(launcher, {}, with_temp(temp));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  fs::path const target = target_below(temp, launcher);
  if (form == Form::plain) {
    EXPECT_EQ(result.err, open_for_writing_error(target / L"app.exe")) << "the main program comes first";
  } else {
    // Every file fails on a writer thread, and the first failure is
    // reported: the main program's, unless a writer was quicker.
    std::vector<std::string> messages;
    for (const Record &record : records) messages.push_back(open_for_writing_error(target / wstr(record.name)));
    EXPECT_NE(std::find(messages.begin(), messages.end(), result.err), messages.end()) << result.err;
  }
  EXPECT_EQ(tree_contents(temp), before) << "nothing in place changed";

  obstacle.lift();
  RunResult const next = run_launcher(launcher, {}, with_temp(temp));
  EXPECT_EQ(next.exit_code, 0u) << next.err << next.out;
  EXPECT_EQ(tree_contents(target_below(temp, launcher)), expected_tree(records));
}

INSTANTIATE_TEST_SUITE_P(Cases, CompanyLevel,
                         testing::Combine(testing::ValuesIn(company_cases), testing::ValuesIn(both_forms)),
                         [](const testing::TestParamInfo<std::tuple<CompanyCase, Form>> &param_info) {
                           return std::string(std::get<0>(param_info.param).label) + "_" +
                                  form_name(std::get<1>(param_info.param));
                         });

}  // namespace
