// The launcher interrupted during a start: the disk full at chosen points
// of a first start or a repair, and the launcher killed at many points of a
// first start. Each failed start must leave what was in place as it was
// (a full disk: with one "Error, " line and exit code 2), and the next
// start must make the tree whole.
//
// A full disk needs a size-limited tmpfs on the Linux side of Wine; those
// cases skip, saying why, where that is not possible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include <windows.h>
#include <tlhelp32.h>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"
#include "tests/support/wine_host.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// ------------------------------------------------------------- disk full

/// What the disk-full cases unpack: the main program, then files whose
/// sizes put the point where space runs out at a chosen record.
std::vector<Record> disk_full_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"lib\\first.dat", pseudo_random(1u << 20, 1)},
                                 {u"data\\big.bin", pseudo_random(6u << 20, 2)},
                                 {u"lib\\last.dat", pseudo_random(512u << 10, 3)}};
  add_verify_list(&records);
  return records;
}

struct DiskFullCase {
  const char *label;
  std::size_t failing_record;  // index in disk_full_records(): space runs out half-way through it
  bool tree_in_place;          // a whole tree first, then failing_record damaged
};

/// The free space that lets the records before `failing` in (each takes
/// whole 4 KiB pages on a tmpfs) and half of the failing one.
std::uint64_t room_for(const std::vector<Record> &records, const DiskFullCase &c) {
  std::uint64_t room = records[c.failing_record].content.size() / 2;
  if (!c.tree_in_place)
    for (std::size_t i = 0; i < c.failing_record; ++i) room += (records[i].content.size() + 4095) / 4096 * 4096;
  return room;
}

void PrintTo(const DiskFullCase &c, std::ostream *os) { *os << c.label; }

class DiskFull : public testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, EndsWithTheSystemsCodeKeepsWhatWasInPlaceAndTheNextStartCompletes) {
  DiskFullCase const c = GetParam();
  std::string why;
  auto const drive = Tmpfs::mount("size=32m", &why);
  if (!drive) GTEST_SKIP() << "no size-limited drive for this case: " << why;

  std::vector<Record> const records = disk_full_records();
  TestLauncher const launcher = make_test_launcher(wide(c.label), fast_payload(records));
  fs::path const target = target_below(drive->windows, launcher);
  // A file of the user's in the target: no start may lose it.
  Tree const user_files = {{L"user\\notes.txt", bytes_of("the user's own notes")}};
  write_file(target / L"user\\notes.txt", user_files[0].second);
  Bytes const damaged = bytes_of("an older, shorter version");
  if (c.tree_in_place) {
    ASSERT_TRUE(child_found_an_exact_tree(run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows))));
    write_file(target / wstr(records[c.failing_record].name), damaged);
    age_tree(target);
  }
  auto const times_before = write_times(target, Entries::files);
  ASSERT_EQ(fill_leaving(drive->windows / L"filler.bin", room_for(records, c)), "");

  RunResult const failed = run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows));
  EXPECT_FALSE(failed.timed_out);
  EXPECT_EQ(failed.exit_code, 2u);
  EXPECT_EQ(failed.out, "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(failed.err, match,
                               std::regex(R"(Error, couldn't unpack file to target path\. \(\[Error (\d+)\] [\s\S]*\)\r\n)")))
      << failed.err;
  DWORD const code = static_cast<DWORD>(std::stoul(match[1]));
  EXPECT_TRUE(code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) << code;
  EXPECT_EQ(failed.err, as_written("Error, couldn't unpack file to target path. ([Error " + std::to_string(code) +
                                   "] " + system_text_line(code) + ")\n"));
  EXPECT_TRUE(is_one_line(failed.err)) << failed.err;

  // Records before the failing one are whole, the failing one holds a
  // beginning of its content, none after it was touched.
  for (std::size_t i = 0; i < records.size(); ++i) {
    fs::path const file = target / wstr(records[i].name);
    if (i < c.failing_record) {
      EXPECT_EQ(read_file(file), records[i].content) << utf8(file.wstring());
    } else if (i == c.failing_record) {
      Bytes const partial = read_file(file);
      EXPECT_LT(partial.size(), records[i].content.size());
      EXPECT_TRUE(std::equal(partial.begin(), partial.end(), records[i].content.begin()));
    } else {
      EXPECT_EQ(fs::exists(file), c.tree_in_place) << utf8(file.wstring());
    }
  }
  EXPECT_TRUE(kept_times(times_before, write_times(target, Entries::files), wstr(records[c.failing_record].name)))
      << "of the files in place, only the failing one was written";
  EXPECT_EQ(read_file(target / L"user\\notes.txt"), user_files[0].second);

  fs::remove(drive->windows / L"filler.bin");
  RunResult const next = run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows));
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.err << next.out;
  EXPECT_EQ(tree_contents(target), expected_tree(records, user_files));
}

INSTANTIATE_TEST_SUITE_P(
    Points, DiskFull,
    testing::Values(DiskFullCase{"in_the_main_program", 0, false}, DiskFullCase{"in_a_large_file", 2, false},
                    DiskFullCase{"in_the_last_file", 3, false},
                    DiskFullCase{"while_repairing_a_damaged_file", 2, true}),
    [](const testing::TestParamInfo<DiskFullCase> &param_info) { return std::string(param_info.param.label); });

// ------------------------------------------------------ killed mid-extraction

/// A large first start with landmarks: part N begins with a 1 MiB file, and
/// its appearance tells the test that the launcher got that far.
std::vector<Record> landmark_records(int parts) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (int part = 0; part < parts; ++part) {
    std::string const directory = "part" + std::to_string(part) + "\\";
    records.push_back({u16(wide(directory + "big.bin")), pseudo_random(1u << 20, static_cast<std::uint64_t>(part))});
    for (int i = 0; i < 8; ++i)
      records.push_back({u16(wide(directory + "small" + std::to_string(i) + ".dat")),
                         pseudo_random(700 + static_cast<std::size_t>(i * 331), static_cast<std::uint64_t>(part * 100 + i))});
  }
  // Work left after the last landmark too, so that a kill soon after it
  // still finds the start mid-way.
  records.push_back({u"tail.bin", pseudo_random(24u << 20, 999)});
  add_verify_list(&records);
  return records;
}

/// Ends the children of a killed victim. A victim killed while it was
/// creating the child can leave that child half-made under Wine: it never
/// runs, keeps the main program open and holds the test's output pipes, so
/// neither the next point nor the test run could end.
void terminate_children(DWORD parent) {
  HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent) continue;
    HANDLE const child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (child == nullptr) continue;
    TerminateProcess(child, 9);
    WaitForSingleObject(child, 10000);
    CloseHandle(child);
  }
  CloseHandle(snapshot);
}

/// The payload's form: a listed start checks and writes on threads of its
/// own, and must leave as sound a tree when killed.
class Killed : public testing::TestWithParam<Form> {};

TEST_P(Killed, AtEveryPointOfAFirstStartTheNextStartRepairsAndTheChildSeesAnExactTree) {
  int const parts = 22;
  std::vector<Record> const records = landmark_records(parts);
  bool const listed = GetParam() == Form::listed;
  TestLauncher const launcher =
      make_test_launcher(listed ? L"killed_points_listed" : L"killed_points", fast_payload(records, GetParam()));
  Tree const expected = expected_tree(records);
  std::uint32_t seed = 20240611;  // fixed: a failing point can be replayed
  int mid_way = 0;
  // Point 0 kills while the main program itself is written; point N while
  // part N-1 is.
  for (int point = 0; point <= parts; ++point) {
    fs::remove_all(launcher.target);
    fs::path const landmark = point == 0 ? launcher.target / L"app.exe"
                                         : launcher.target / (L"part" + std::to_wstring(point - 1)) / L"big.bin";
    RunOptions options;
    options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
    StartedProcess const victim = start_process(launcher.exe.wstring(), {L"--verify=list.txt"}, options);
    for (int i = 0; i < 12000 && GetFileAttributesW(landmark.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(1);
    seed = seed * 1664525u + 1013904223u;
    Sleep((seed >> 16) % 12);  // a little further in, different at each point
    TerminateProcess(victim.process, 9);
    EXPECT_EQ(WaitForSingleObject(victim.process, 10000), WAIT_OBJECT_0) << "point " << point << ": still running";
    DWORD victim_code = 0;
    GetExitCodeProcess(victim.process, &victim_code);
    // While the victim's handle is open its id names no other process.
    terminate_children(victim.process_id);
    CloseHandle(victim.process);
    Tree const left = fs::exists(launcher.target) ? tree_contents(launcher.target) : Tree{};
    bool const killed_mid_way = victim_code == 9 && left != expected;
    mid_way += killed_mid_way ? 1 : 0;
    // A listed start puts each file in place only once it is whole.
    if (listed) {
      for (const auto &file : left)
        EXPECT_NE(std::find(expected.begin(), expected.end(), file), expected.end())
            << "point " << point << ": " << utf8(file.first) << " is cut or other";
    }
    if (!killed_mid_way) printf("point %d: exit code %lu, not mid-extraction\n", point, victim_code);

    RunResult const repair = run_launcher(launcher, {L"--verify=list.txt"}, bounded());
    EXPECT_TRUE(child_found_an_exact_tree(repair)) << "point " << point << ": " << repair.err << repair.out;
    EXPECT_EQ(tree_contents(launcher.target), expected) << "point " << point;
    EXPECT_FALSE(fs::exists(launcher.target.wstring() + L".korbix-temp")) << "point " << point << ": temporaries left";
    age_tree(launcher.target);
    auto const times = write_times(launcher.target, Entries::files);
    RunResult const again = run_launcher(launcher, {L"--verify=list.txt"}, bounded());
    EXPECT_TRUE(child_found_an_exact_tree(again)) << "point " << point;
    EXPECT_EQ(write_times(launcher.target, Entries::files), times) << "point " << point << ": a start over a whole tree wrote";
  }
  printf("killed at %d points, %d of them mid-extraction; every next start repaired\n", parts + 1, mid_way);
  // The writers of a listed start put files in place out of stream order,
  // so the landmark of a late part may appear when the rest is in place
  // too: fewer of its points fall mid-way.
  EXPECT_GE(mid_way, listed ? 15 : 20);
}

INSTANTIATE_TEST_SUITE_P(Payloads, Killed, testing::ValuesIn(both_forms),
                         [](const testing::TestParamInfo<Form> &param) { return form_name(param.param); });

}  // namespace
