// Versions of one app side by side: launchers whose stored target is
// "{TEMP}\Rocket\{VERSION}" unpack each version into a folder of its own,
// with a record beside it. A listed start of a new version puts every file
// that an older, current version holds (under any name) in place as a hard
// link to it, and decodes only what is still missing; a file later written
// into the new tree replaces the link, so that no version changes another.
// Folders without a record, and links inside an old tree, are never taken.
// A target of {PID} or {TIME} gives a tree per run, a family of its own
// whose ended runs' trees all retire; on FAT, which has no hard links, the
// seeding copies.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <ostream>
#include <set>

#include <windows.h>

#include "payload/payload_writer.h"
#include "rules/config_format.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/held_file.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/stored_config.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"
#include "tests/support/wine_host.h"

using namespace test_support;
using payload_writer::Record;

namespace {

/// Who a file is: its volume, its index there and how many names it has.
struct Identity {
  DWORD volume = 0;
  std::uint64_t index = 0;
  DWORD links = 0;
};

Identity identity_of(const fs::path &path) {
  Identity identity;
  HANDLE const file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    identity.links = info.nNumberOfLinks;
  }
  CloseHandle(file);
  return identity;
}

bool same_file(const fs::path &a, const fs::path &b) {
  Identity const x = identity_of(a);
  Identity const y = identity_of(b);
  return x.links > 0 && x.volume == y.volume && x.index == y.index;
}

/// Opens `paths` in turn, again and again, as a program opens its own
/// files (reading, shared with readers and writers, not with deleters),
/// until `stop` or for `ms` milliseconds; counts the opens that another's
/// handle refused.
struct OpeningLoop {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> opened{0};
  std::thread thread;
  OpeningLoop(std::vector<fs::path> paths, DWORD ms = INFINITE)
      : thread([this, paths, ms] {
          ULONGLONG const until = ms == INFINITE ? ~0ull : GetTickCount64() + ms;
          for (size_t i = 0; !stop && GetTickCount64() < until; i = (i + 1) % paths.size()) {
            HANDLE const file = CreateFileW(paths[i].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
              ++opened;
              CloseHandle(file);
            } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
              ++refused;
            }
          }
        }) {}
  /// Ends the loop; gives the refused opens.
  int finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    return refused;
  }
  ~OpeningLoop() { finish(); }
};

constexpr char16_t version_template[] = u"{TEMP}\\Rocket\\{VERSION}";

/// A launcher of `records` that stores `template_text`, the company and
/// product of the family, `version` and `options`.
TestLauncher stored_launcher(const std::wstring &name, const std::vector<Record> &records, Form form,
                             const std::u16string &template_text, const std::u16string &version,
                             const std::u16string &options) {
  TestLauncher launcher = make_test_launcher(name, payload_of(records, form));
  std::map<int, std::u16string> fields = {{config_format::target_field, template_text},
                                          {config_format::company_field, u"Quillory"},
                                          {config_format::product_field, u"Rocket"},
                                          {config_format::version_field, version}};
  if (!options.empty()) fields[config_format::options_field] = options;
  put_stored_config(launcher.exe, stored_fields_config(fields));
  return launcher;
}

/// A launcher of `records` that stores the version template and `version`.
TestLauncher version_launcher(const std::wstring &name, const std::vector<Record> &records, Form form,
                              const std::u16string &version, const std::u16string &options = u"") {
  return stored_launcher(name, records, form, version_template, version, options);
}

/// The files of version 1: the sample application, libraries, data.
std::vector<Record> version_one() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"lib\\core.dll", pseudo_random(300000, 1)},
                                 {u"lib\\changed.dll", pseudo_random(200000, 2)},
                                 {u"data\\old.bin", pseudo_random(90000, 3)},
                                 {u"data\\empty.txt", {}},
                                 {u"readme.txt", bytes_of("version one")}};
  return records;
}

/// Version 2: one library changed, one data file renamed, one file new.
std::vector<Record> version_two() {
  std::vector<Record> records = version_one();
  records[2].content = pseudo_random(200000, 22);
  records[3].name = u"data\\new.bin";
  records.push_back({u"data\\added.bin", pseudo_random(5000, 4)});
  return records;
}

std::vector<Record> with_list(std::vector<Record> records) {
  add_verify_list(&records);
  return records;
}

struct Family {
  fs::path temp;
  fs::path root;  // {TEMP}\Rocket
};

Family fresh_family(const std::wstring &name) {
  Family family;
  family.temp = fresh_directory(name);
  family.root = family.temp / L"Rocket";
  return family;
}

/// Starts `launcher` in `family`; its child checks its tree, then lives
/// `child_ms` more, for the old versions to retire meanwhile.
RunResult start(const TestLauncher &launcher, const Family &family, int child_ms = 0) {
  return run_launcher(launcher, {L"--verify=list.txt", L"--sleep-ms=" + std::to_wstring(child_ms)},
                      with_temp(family.temp));
}

/// A start that must succeed, with what it wrote when it does not.
#define ASSERT_STARTS(launcher, family)                          \
  do {                                                            \
    RunResult const started = start(launcher, family);            \
    ASSERT_EQ(started.exit_code, 0u) << started.out << started.err; \
  } while (false)

/// Starts `launcher` again (its child living `child_ms`) until the version
/// at `old` has no record, at most `most` times: a retired version's names
/// of files that other trees share go at the ends of starts, a few
/// milliseconds' worth at each, which a loaded machine makes few.
void start_until_retired(const TestLauncher &launcher, const Family &family, const fs::path &old, int most = 12,
                         int child_ms = 300) {
  std::wstring const record = old.wstring() + L".korbix-version";
  for (int later = 0; later < most && fs::exists(record); ++later) {
    RunResult const result = start(launcher, family, child_ms);
    ASSERT_EQ(result.exit_code, 0u) << result.err << result.out;
  }
}

class VersionsTest : public testing::TestWithParam<Form> {};

// The update links every unchanged file, the renamed one by its content,
// and writes only the changed and the new file; a plain payload, which
// does not know its files before decoding, writes every file as before.
TEST_P(VersionsTest, AnUpdateLinksWhatDidNotChange) {
  Form const form = GetParam();
  Family const family = fresh_family(L"versions_update_" + wide(form_name(form)));
  auto const one = with_list(version_one());
  auto const two = with_list(version_two());
  RunResult const first = start(version_launcher(L"v1", one, form, u"1.0.0.0"), family);
  ASSERT_EQ(first.exit_code, 0u) << first.err;
  fs::path const v1 = family.root / L"1.0.0.0";
  fs::path const v2 = family.root / L"2.0.0.0";
  EXPECT_EQ(fs::exists(family.root / L"1.0.0.0.korbix-version"), form == Form::listed);

  RunResult const second = start(version_launcher(L"v2", two, form, u"2.0.0.0"), family);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  EXPECT_TRUE(child_found_an_exact_tree(second)) << second.out;
  EXPECT_EQ(tree_contents(v2), expected_tree(two));
  EXPECT_EQ(tree_contents(v1), expected_tree(one)) << "the old version is as it was";
  bool const links = form == Form::listed;
  for (const wchar_t *name : {L"app.exe", L"lib\\core.dll", L"data\\empty.txt", L"readme.txt"}) {
    EXPECT_EQ(same_file(v1 / name, v2 / name), links) << utf8(name);
    EXPECT_EQ(identity_of(v2 / name).links, links ? 2u : 1u) << utf8(name);
  }
  EXPECT_EQ(same_file(v1 / L"data\\old.bin", v2 / L"data\\new.bin"), links) << "reused by its content";
  EXPECT_FALSE(same_file(v1 / L"lib\\changed.dll", v2 / L"lib\\changed.dll"));
  EXPECT_EQ(identity_of(v2 / L"lib\\changed.dll").links, 1u);
  EXPECT_EQ(identity_of(v2 / L"data\\added.bin").links, 1u);
  EXPECT_FALSE(fs::exists(family.root / L"2.0.0.0.korbix-temp")) << "no temporaries left";
}

INSTANTIATE_TEST_SUITE_P(Forms, VersionsTest, testing::ValuesIn(both_forms),
                         [](const testing::TestParamInfo<Form> &param_info) { return form_name(param_info.param); });

/// The payload of `records` with a byte of its data changed, well past
/// the list: a start that decodes it ends with an error.
Bytes damaged_payload(const std::vector<Record> &records) {
  Bytes payload = payload_of(records, Form::listed);
  payload[payload.size() * 2 / 3] ^= 0x5a;
  return payload;
}

// When every file is found in another version, nothing is decoded: the
// same files under a new version start although their data is damaged.
TEST(Versions, NothingIsDecodedWhenEveryFileIsLinked) {
  Family const family = fresh_family(L"versions_no_decoding");
  auto const two = with_list(version_two());
  RunResult const first = start(version_launcher(L"v2", two, Form::listed, u"2.0.0.0"), family);
  ASSERT_EQ(first.exit_code, 0u) << first.err;

  TestLauncher damaged = make_test_launcher(L"v3-damaged", damaged_payload(two));
  put_stored_config(damaged.exe, stored_fields_config({{config_format::target_field, version_template},
                                                       {config_format::company_field, u"Quillory"},
                                                       {config_format::product_field, u"Rocket"},
                                                       {config_format::version_field, u"3.0.0.0"}}));
  // Alone, the damaged data ends the start: it must be decoded.
  Family const alone = fresh_family(L"versions_no_decoding_alone");
  RunResult const failed = start(damaged, alone);
  EXPECT_EQ(failed.exit_code, 2u) << failed.out;

  RunResult const third = start(damaged, family);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_TRUE(child_found_an_exact_tree(third)) << third.out;
  EXPECT_EQ(tree_contents(family.root / L"3.0.0.0"), expected_tree(two));
  EXPECT_TRUE(same_file(family.root / L"2.0.0.0\\lib\\core.dll", family.root / L"3.0.0.0\\lib\\core.dll"));
}

// Only a folder with a record of the family is a version: a folder of the
// same files without one, a version of another product, one whose files
// changed since its stamp, and a template that is no family give nothing.
TEST(Versions, OnlyCurrentVersionsOfTheFamilyAreTaken) {
  Family const family = fresh_family(L"versions_only_family");
  auto const one = with_list(version_one());
  auto const two = with_list(version_two());
  ASSERT_STARTS(version_launcher(L"v1", one, Form::listed, u"1.0.0.0"), family);
  // A copy of version 1 without its record.
  fs::copy(family.root / L"1.0.0.0", family.root / L"0.9.0.0", fs::copy_options::recursive);
  // Version 1's core library changed after its stamp was taken: not current.
  write_file(family.root / L"1.0.0.0\\lib\\core.dll", pseudo_random(300000, 99));

  RunResult const second = start(version_launcher(L"v2", two, Form::listed, u"2.0.0.0"), family);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  fs::path const v2 = family.root / L"2.0.0.0";
  EXPECT_EQ(tree_contents(v2), expected_tree(two));
  EXPECT_EQ(identity_of(v2 / L"lib\\core.dll").links, 1u) << "a changed file is not taken";
  EXPECT_FALSE(same_file(family.root / L"0.9.0.0\\app.exe", v2 / L"app.exe")) << "a folder without a record";
  EXPECT_TRUE(same_file(family.root / L"1.0.0.0\\app.exe", v2 / L"app.exe"));

  // Another product beside it is another family, and a template without a
  // varying part makes none.
  struct Case {
    std::u16string template_text;
    std::wstring folder;
  };
  for (const Case &c : {Case{u"{TEMP}\\Rocket\\other-{VERSION}", L"other-3.0.0.0"}}) {
    TestLauncher launcher = make_test_launcher(L"other", payload_of(two, Form::listed));
    put_stored_config(launcher.exe, stored_fields_config({{config_format::target_field, c.template_text},
                                                          {config_format::company_field, u"Quillory"},
                                                          {config_format::product_field, u"Rocket Lite"},
                                                          {config_format::version_field, u"3.0.0.0"}}));
    RunResult const other = start(launcher, family);
    ASSERT_EQ(other.exit_code, 0u) << other.err;
    EXPECT_EQ(identity_of(family.root / c.folder / L"app.exe").links, 1u) << utf8(c.folder);
  }
  TestLauncher fixed = make_test_launcher(L"fixed", payload_of(two, Form::listed));
  put_stored_config(fixed.exe, stored_fields_config({{config_format::target_field, u"{TEMP}\\Rocket\\fixed"},
                                                     {config_format::company_field, u"Quillory"},
                                                     {config_format::product_field, u"Rocket"}}));
  ASSERT_STARTS(fixed, family);
  EXPECT_EQ(identity_of(family.root / L"fixed\\app.exe").links, 1u);
  EXPECT_FALSE(fs::exists(family.root / L"fixed.korbix-version")) << "no family, no record";
}

// A later start that must write a file of a tree where it is linked
// replaces the link: the other version keeps its own bytes.
TEST(Versions, AWriteIntoALinkedTreeReplacesTheLink) {
  Family const family = fresh_family(L"versions_write_replaces");
  auto const one = with_list(version_one());
  auto const two = with_list(version_two());
  ASSERT_STARTS(version_launcher(L"v1", one, Form::listed, u"1.0.0.0"), family);
  ASSERT_STARTS(version_launcher(L"v2", two, Form::listed, u"2.0.0.0"), family);
  fs::path const v2 = family.root / L"2.0.0.0";
  ASSERT_TRUE(same_file(family.root / L"1.0.0.0\\lib\\core.dll", v2 / L"lib\\core.dll"));
  // The same version repacked with another core library.
  auto three = two;
  three[1].content = pseudo_random(300000, 33);
  three = with_list(std::vector<Record>(three.begin(), three.end() - 1));
  RunResult const repacked = start(version_launcher(L"v2b", three, Form::listed, u"2.0.0.0"), family);
  ASSERT_EQ(repacked.exit_code, 0u) << repacked.err;
  EXPECT_EQ(tree_contents(v2), expected_tree(three));
  EXPECT_EQ(tree_contents(family.root / L"1.0.0.0"), expected_tree(one)) << "version 1 was not written through";
}

// A folder inside an old version that is a link (made on the Linux side,
// as a user's would be) is never gone through: the files it names are not
// taken, although they are the very files the old version's stamp names.
TEST(Versions, ALinkInsideAnOldVersionIsNotFollowed) {
  Family const family = fresh_family(L"versions_link_inside");
  auto const one = with_list(version_one());
  auto const two = with_list(version_two());
  ASSERT_STARTS(version_launcher(L"v1", one, Form::listed, u"1.0.0.0"), family);
  fs::path const v1 = family.root / L"1.0.0.0";
  fs::path const outside = family.temp / L"elsewhere";
  fs::rename(v1 / L"lib", outside);
  if (run_linux_shell("ln -s '" + unix_path(outside) + "' '" + unix_path(v1 / L"lib") + "'") != 0)
    GTEST_SKIP() << "no link can be made on the Linux side here";

  RunResult const second = start(version_launcher(L"v2", two, Form::listed, u"2.0.0.0"), family);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  fs::path const v2 = family.root / L"2.0.0.0";
  EXPECT_EQ(tree_contents(v2), expected_tree(two));
  EXPECT_FALSE(same_file(outside / L"core.dll", v2 / L"lib\\core.dll")) << "taken through the link";
  EXPECT_EQ(identity_of(outside / L"core.dll").links, 1u);
  EXPECT_TRUE(same_file(v1 / L"app.exe", v2 / L"app.exe"));
}

// ------------------------------------------------------------ retiring

/// Whether a listed file of `records` is still in `tree`.
std::size_t files_left(const fs::path &tree, const std::vector<Record> &records) {
  std::size_t left = 0;
  for (const Record &record : records) left += fs::exists(tree / wstr(record.name)) ? 1 : 0;
  return left;
}

/// The family's launchers of versions 1 to 3, one record changed in each.
struct ThreeVersions {
  std::vector<Record> records[3];
  TestLauncher launchers[3];
};

/// `many` small files more, so that seeding and retiring take long
/// enough for a kill to land amid them.
ThreeVersions three_versions(const std::wstring &name, const std::u16string &options = u"", int many = 0) {
  ThreeVersions v;
  auto one = version_one();
  auto two = version_two();
  for (int f = 0; f < many; ++f) {
    Record const small = {u"many\\f" + u16(std::to_wstring(f)) + u".bin", pseudo_random(1000, 1000 + f)};
    one.push_back(small);
    two.push_back(small);
  }
  v.records[0] = with_list(one);
  v.records[1] = with_list(two);
  auto three = two;
  three[2].content = pseudo_random(200000, 23);
  v.records[2] = with_list(three);
  for (int i = 0; i < 3; ++i) {
    std::u16string const version = u16(std::to_wstring(i + 1)) + u".0.0.0";
    v.launchers[i] =
        version_launcher(name + L"-v" + std::to_wstring(i + 1), v.records[i], Form::listed, version, options);
  }
  return v;
}

// The newest other version is kept; an older one that no one runs is
// retired while the child runs: its listed files that still match go, and
// the folders they leave empty; what the app wrote (a new file, a listed
// file it changed) stays, with its folders. Its record, stamp and marks go.
TEST(Retiring, TheOldestVersionGoesButWhatTheAppWroteStays) {
  Family const family = fresh_family(L"versions_retire");
  ThreeVersions const v = three_versions(L"retire");
  fs::path const v1 = family.root / L"1.0.0.0";
  fs::path const v2 = family.root / L"2.0.0.0";
  fs::path const v3 = family.root / L"3.0.0.0";
  ASSERT_STARTS(v.launchers[0], family);
  fs::create_directories(v1 / L"settings");
  write_file(v1 / L"settings\\user.ini", bytes_of("volume=3"));
  write_file(v1 / L"readme.txt", bytes_of("edited by the user"));

  RunResult const second = start(v.launchers[1], family, 1500);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  EXPECT_EQ(files_left(v1, v.records[0]), v.records[0].size()) << "one other version is kept";

  RunResult const third = start(v.launchers[2], family, 1500);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  start_until_retired(v.launchers[2], family, v1);
  EXPECT_EQ(tree_contents(v3), expected_tree(v.records[2]));
  EXPECT_EQ(tree_contents(v2), expected_tree(v.records[1])) << "the newest other version is kept";
  Tree const kept = {{L"readme.txt", bytes_of("edited by the user")}, {L"settings\\user.ini", bytes_of("volume=3")}};
  EXPECT_EQ(tree_contents(v1), kept);
  EXPECT_FALSE(fs::exists(v1 / L"lib")) << "a folder left empty goes";
  for (const wchar_t *suffix : {L".korbix-version", L".korbix-stamp", L".korbix-retiring", L".korbix-running"})
    EXPECT_FALSE(fs::exists(family.root / (std::wstring(L"1.0.0.0") + suffix))) << utf8(suffix);
  EXPECT_TRUE(same_file(v2 / L"app.exe", v3 / L"app.exe"));
  // The running child's image, linked, cannot be removed: version 1's
  // name of it was moved aside, and goes when the child has ended (at
  // the latest at the next start's end, should the system release the
  // image a moment late).
  if (fs::exists(family.root / L"1.0.0.0.korbix-temp")) {
    ASSERT_STARTS(v.launchers[1], family);
  }
  EXPECT_FALSE(fs::exists(family.root / L"1.0.0.0.korbix-temp"));
  EXPECT_EQ(identity_of(v3 / L"app.exe").links, 2u) << "version 1's name of it is gone";

  // Started again, the retired version is seeded back from the others.
  RunResult const again = start(v.launchers[0], family);
  ASSERT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_TRUE(child_found_an_exact_tree(again)) << again.out;
  EXPECT_TRUE(same_file(v1 / L"app.exe", v3 / L"app.exe"));
  EXPECT_EQ(read_file(v1 / L"settings\\user.ini"), bytes_of("volume=3"));
}

// A retirement cut short leaves a version marked, some of its files gone;
// the start that finishes it removes the folders those files left empty
// too, and then the version's folder.
TEST(Retiring, ARetirementFinishedLaterLeavesNoEmptyFolder) {
  Family const family = fresh_family(L"versions_retire_later");
  ThreeVersions const v = three_versions(L"retire-later", u"keep-versions=0");
  fs::path const v1 = family.root / L"1.0.0.0";
  ASSERT_STARTS(v.launchers[0], family);
  // What an earlier retirement, stopped at the child's end, left.
  write_file(family.root / L"1.0.0.0.korbix-retiring", {});
  fs::remove(v1 / L"data\\old.bin");
  fs::remove(v1 / L"data\\empty.txt");

  RunResult const second = start(v.launchers[1], family, 1500);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  start_until_retired(v.launchers[1], family, v1);
  EXPECT_FALSE(fs::exists(family.root / L"1.0.0.0.korbix-version"));
  EXPECT_FALSE(fs::exists(v1 / L"data")) << "a folder emptied by the earlier retirement goes";
  EXPECT_FALSE(fs::exists(v1));
}

/// What keeps version 1 busy while versions 2 and 3 start.
enum class Busy { running_launcher, held_file };

class RetiringBusy : public testing::TestWithParam<Busy> {};

// A version that its launcher still runs, or one of whose files another
// program holds, is left whole; it retires at a start after it ended.
TEST_P(RetiringBusy, ABusyVersionIsLeftWholeAndRetiresLater) {
  Busy const busy = GetParam();
  Family const family = fresh_family(busy == Busy::running_launcher ? L"versions_busy_run" : L"versions_busy_held");
  ThreeVersions const v = three_versions(busy == Busy::running_launcher ? L"busy-run" : L"busy-held");
  fs::path const v1 = family.root / L"1.0.0.0";
  StartedProcess running;
  std::unique_ptr<FileHolder> holder;
  if (busy == Busy::running_launcher) {
    RunOptions options = with_temp(family.temp);
    running = start_process(v.launchers[0].exe.wstring(), {L"--sleep-ms=6000"}, options);
    for (int i = 0; i < 200 && !fs::exists(family.root / L"1.0.0.0.korbix-running"); ++i) Sleep(50);
    Sleep(500);
  } else {
    ASSERT_STARTS(v.launchers[0], family);
  }
  ASSERT_STARTS(v.launchers[1], family);
  if (busy == Busy::held_file) {
    // A file of version 1 alone: no newer version shares it.
    holder = std::make_unique<FileHolder>(v1 / L"lib\\changed.dll", L"open");
    ASSERT_TRUE(holder->holding());
  }
  RunResult const third = start(v.launchers[2], family, 1500);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_EQ(tree_contents(v1), expected_tree(v.records[0])) << "a busy version is left whole";

  if (running.process != nullptr) {
    EXPECT_EQ(WaitForSingleObject(running.process, 30000), WAIT_OBJECT_0);
    CloseHandle(running.process);
  }
  if (holder) holder->release();
  RunResult const later = start(v.launchers[2], family, 1500);
  ASSERT_EQ(later.exit_code, 0u) << later.err;
  start_until_retired(v.launchers[2], family, v1);
  EXPECT_EQ(files_left(v1, v.records[0]), 0u) << "retired once it ended";
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_EQ(tree_contents(family.root / L"2.0.0.0"), expected_tree(v.records[1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, RetiringBusy, testing::Values(Busy::running_launcher, Busy::held_file),
                         [](const testing::TestParamInfo<Busy> &param_info) {
                           return param_info.param == Busy::running_launcher ? "running_launcher" : "held_file";
                         });

// A folder inside an old version that is a link is never entered: the
// files it names stay, and so does the link.
TEST(Retiring, ALinkInsideARetiredVersionIsNotFollowed) {
  Family const family = fresh_family(L"versions_retire_link");
  ThreeVersions const v = three_versions(L"retire-link");
  fs::path const v1 = family.root / L"1.0.0.0";
  ASSERT_STARTS(v.launchers[0], family);
  fs::path const outside = family.temp / L"elsewhere";
  fs::rename(v1 / L"lib", outside);
  if (run_linux_shell("ln -s '" + unix_path(outside) + "' '" + unix_path(v1 / L"lib") + "'") != 0)
    GTEST_SKIP() << "no link can be made on the Linux side here";
  ASSERT_STARTS(v.launchers[1], family);
  ASSERT_EQ(start(v.launchers[2], family, 1500).exit_code, 0u);
  start_until_retired(v.launchers[2], family, v1);
  EXPECT_FALSE(fs::exists(v1 / L"app.exe")) << "the version was retired";
  EXPECT_EQ(read_file(outside / L"core.dll"), v.records[0][1].content) << "nothing through the link";
  EXPECT_EQ(read_file(outside / L"changed.dll"), v.records[0][2].content);
  EXPECT_EQ(run_linux_shell("test -L '" + unix_path(v1 / L"lib") + "'"), 0) << "the link stays";
}

// The number of other versions kept is the packer's keep-versions option.
TEST(Retiring, TheStoredOptionSaysHowManyAreKept) {
  struct Case {
    std::u16string options;
    bool v1_kept;
    bool v2_kept;
  };
  for (const Case &c : {Case{u"keep-versions=all", true, true}, Case{u"keep-versions=0", false, false},
                        Case{u"error-box keep-versions=2", true, true}}) {
    std::wstring const label = L"versions_keep_" + std::to_wstring(c.options.size());
    Family const family = fresh_family(label);
    ThreeVersions const v = three_versions(label, c.options);
    ASSERT_STARTS(v.launchers[0], family);
    ASSERT_STARTS(v.launchers[1], family);
    RunResult const third = start(v.launchers[2], family, 1500);
    ASSERT_EQ(third.exit_code, 0u) << third.err;
    start_until_retired(v.launchers[2], family, family.root / L"1.0.0.0");
    start_until_retired(v.launchers[2], family, family.root / L"2.0.0.0");
    std::string const name(c.options.begin(), c.options.end());
    EXPECT_EQ(fs::exists(family.root / L"1.0.0.0\\lib\\core.dll"), c.v1_kept) << name;
    EXPECT_EQ(fs::exists(family.root / L"2.0.0.0\\lib\\core.dll"), c.v2_kept) << name;
    EXPECT_EQ(tree_contents(family.root / L"3.0.0.0"), expected_tree(v.records[2])) << name;
  }
}

// A program reads its own files while it runs (here its child, and four
// threads of the test beside it for most of the child's life); the files
// of its tree that an old version shares (its tree was seeded from it) are
// never opened for removal meanwhile, which would refuse the program those
// opens: the old version's names of them go once no launcher of the family
// runs.
TEST(Retiring, TheRunningProgramIsNeverRefusedItsOwnFiles) {
  Family const family = fresh_family(L"versions_retire_while_read");
  ThreeVersions const v = three_versions(L"retire-while-read", u"keep-versions=0", 300);
  fs::path const v1 = family.root / L"1.0.0.0";
  fs::path const v2 = family.root / L"2.0.0.0";
  ASSERT_STARTS(v.launchers[0], family);
  std::vector<fs::path> files;
  for (const Record &record : v.records[1]) files.push_back(v2 / wstr(record.name));
  std::vector<std::unique_ptr<OpeningLoop>> readers;
  for (int r = 0; r < 4; ++r) readers.push_back(std::make_unique<OpeningLoop>(files, 2000));
  RunResult const second = run_launcher(v.launchers[1], {L"--verify=list.txt", L"--verify-for-ms=2500"},
                                        with_temp(family.temp));
  int refused = 0;
  for (auto &reader : readers) refused += reader->finish();
  EXPECT_TRUE(child_found_an_exact_tree(second)) << second.out;
  EXPECT_EQ(refused, 0);
  // 300 names to unlink: the child lives long enough for each start's
  // retiring to look at them all, however loaded the machine.
  start_until_retired(v.launchers[1], family, v1, 40, 1500);
  EXPECT_EQ(files_left(v1, v.records[0]), 0u);
  EXPECT_FALSE(fs::exists(family.root / L"1.0.0.0.korbix-version"));
  EXPECT_EQ(tree_contents(v2), expected_tree(v.records[1]));
}

/// Sets the last-write time of the file at `path`.
bool set_write_time(const fs::path &path, FILETIME time) {
  HANDLE const file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool const set = SetFileTime(file, nullptr, nullptr, &time) != 0;
  CloseHandle(file);
  return set;
}

// Two versions last started at a time that cannot be told apart (as on
// FAT, which keeps a write time to 2 s) are both kept when one of them is
// the oldest that the number kept reaches: either may be the newer.
TEST(Retiring, VersionsStartedAtOneTimeAreKeptTogether) {
  Family const family = fresh_family(L"versions_same_time");
  ThreeVersions const v = three_versions(L"same-time");
  ASSERT_STARTS(v.launchers[0], family);
  ASSERT_STARTS(v.launchers[1], family);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (const wchar_t *version : {L"1.0.0.0", L"2.0.0.0"})
    ASSERT_TRUE(set_write_time(family.root / (std::wstring(version) + L".korbix-running"), now)) << utf8(version);
  RunResult const third = start(v.launchers[2], family, 1500);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_EQ(tree_contents(family.root / L"1.0.0.0"), expected_tree(v.records[0]));
  EXPECT_EQ(tree_contents(family.root / L"2.0.0.0"), expected_tree(v.records[1]));
}

// ------------------------------------------------------------ kills

/// Starts `launcher` in `family` and kills it `after_ms` later (its child,
/// if it got that far, lives on for `child_ms`).
void start_and_kill(const TestLauncher &launcher, const Family &family, DWORD after_ms, int child_ms) {
  RunOptions options = with_temp(family.temp);
  StartedProcess const started = start_process(
      launcher.exe.wstring(), {L"--verify=list.txt", L"--sleep-ms=" + std::to_wstring(child_ms)}, options);
  Sleep(after_ms);
  TerminateProcess(started.process, 9);
  WaitForSingleObject(started.process, 30000);
  CloseHandle(started.process);
}

/// Whether every file below `tree` is a whole record of `records` (or a
/// file of the app's own that `extra` names).
testing::AssertionResult only_whole_files(const fs::path &tree, const std::vector<Record> &records) {
  if (!fs::exists(tree)) return testing::AssertionSuccess();
  for (const auto &[name, content] : tree_contents(tree)) {
    bool found = false;
    for (const Record &record : records) found = found || (wstr(record.name) == name && record.content == content);
    if (!found) return testing::AssertionFailure() << utf8(name) << " is not a whole record";
  }
  return testing::AssertionSuccess();
}

// A launcher killed at any moment of seeding a new version leaves both
// versions with whole files only; the next start makes the new one exact.
TEST(Killed, DuringSeedingEveryTreeStaysWhole) {
  for (DWORD after_ms : {15u, 30u, 45u, 60u, 75u, 90u, 110u, 130u, 160u}) {
    std::wstring const label = L"versions_kill_seed_" + std::to_wstring(after_ms);
    Family const family = fresh_family(label);
    ThreeVersions const v = three_versions(label, u"", 600);
    ASSERT_STARTS(v.launchers[0], family);
    start_and_kill(v.launchers[1], family, after_ms, 0);
    fs::path const v1 = family.root / L"1.0.0.0";
    fs::path const v2 = family.root / L"2.0.0.0";
    EXPECT_EQ(tree_contents(v1), expected_tree(v.records[0])) << after_ms;
    EXPECT_TRUE(only_whole_files(v2, v.records[1])) << after_ms;
    RunResult const next = start(v.launchers[1], family);
    ASSERT_EQ(next.exit_code, 0u) << next.err;
    EXPECT_EQ(tree_contents(v2), expected_tree(v.records[1])) << after_ms;
    EXPECT_EQ(tree_contents(v1), expected_tree(v.records[0])) << after_ms;
  }
}

// A launcher killed at any moment of retiring leaves the old version
// whole, or marked as retiring, or retired; a later start finishes it.
TEST(Killed, DuringRetiringAnOldVersionIsWholeOrMarked) {
  // The start seeds its 600 files from version 2 (about 250 ms here),
  // and the retiring begins 100 ms after the child's launch.
  for (DWORD after_ms : {300u, 330u, 360u, 390u, 420u, 450u, 500u, 600u, 800u}) {
    std::wstring const label = L"versions_kill_retire_" + std::to_wstring(after_ms);
    Family const family = fresh_family(label);
    ThreeVersions const v = three_versions(label, u"", 600);
    fs::path const v1 = family.root / L"1.0.0.0";
    ASSERT_STARTS(v.launchers[0], family);
    ASSERT_STARTS(v.launchers[1], family);
    start_and_kill(v.launchers[2], family, after_ms, 300);
    bool const whole = fs::exists(v1) && tree_contents(v1) == expected_tree(v.records[0]);
    bool const marked = fs::exists(family.root / L"1.0.0.0.korbix-retiring");
    // Its files go together, then its marks and its record, one by one.
    bool const retired = files_left(v1, v.records[0]) == 0;
    EXPECT_TRUE(whole || marked || retired) << after_ms;
    EXPECT_TRUE(only_whole_files(v1, v.records[0])) << after_ms;
    EXPECT_EQ(tree_contents(family.root / L"2.0.0.0"), expected_tree(v.records[1])) << after_ms;
    Sleep(400);  // the killed launcher's child ends
    // Each later start goes on with the retiring while its child runs, long
    // enough for 600 files on a loaded machine, and removes the names its
    // tree shares with the old one at its child's end, a few milliseconds'
    // worth each; one whose child ended first leaves the rest to the next
    // (a killed child can linger under Wine).
    for (int later_start = 0; later_start == 0 || (later_start < 12 && files_left(v1, v.records[0]) != 0); ++later_start) {
      RunResult const later = start(v.launchers[2], family, 5000);
      ASSERT_EQ(later.exit_code, 0u) << later.err << later.out;
    }
    EXPECT_EQ(files_left(v1, v.records[0]), 0u) << after_ms;
    EXPECT_FALSE(fs::exists(family.root / L"1.0.0.0.korbix-version")) << after_ms;
    EXPECT_EQ(tree_contents(family.root / L"3.0.0.0"), expected_tree(v.records[2])) << after_ms;
  }
}

// Two new versions starting at once both start on exact trees, each
// seeded from the one before them.
TEST(Versions, TwoVersionsStartingAtOnceBothStartOnExactTrees) {
  Family const family = fresh_family(L"versions_two_at_once");
  ThreeVersions const v = three_versions(L"two-at-once");
  ASSERT_STARTS(v.launchers[0], family);
  RunOptions options = with_temp(family.temp);
  StartedProcess const second =
      start_process(v.launchers[1].exe.wstring(), {L"--verify=list.txt", L"--sleep-ms=300"}, options);
  RunResult const third = start(v.launchers[2], family, 300);
  ASSERT_EQ(WaitForSingleObject(second.process, 60000), WAIT_OBJECT_0);
  DWORD second_code = 99;
  GetExitCodeProcess(second.process, &second_code);
  CloseHandle(second.process);
  EXPECT_EQ(second_code, 0u);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_TRUE(child_found_an_exact_tree(third)) << third.out;
  EXPECT_EQ(tree_contents(family.root / L"2.0.0.0"), expected_tree(v.records[1]));
  EXPECT_EQ(tree_contents(family.root / L"3.0.0.0"), expected_tree(v.records[2]));
}

// Seeding reads an old version's files while its program may run: the
// program's own opens of them are never refused meanwhile, whether the
// seeding takes a file by its bytes (a racy stamp) or by its stamp.
TEST(Versions, SeedingNeverKeepsTheOldVersionsProgramFromItsFiles) {
  for (bool const settled : {false, true}) {
    Family const family = fresh_family(settled ? L"versions_open_settled" : L"versions_open_racy");
    auto one = version_one();
    one.push_back({u"data\\large.bin", pseudo_random(48u << 20, 7)});
    auto two = one;
    two[2].content = pseudo_random(200000, 22);
    TestLauncher const first = version_launcher(L"open-v1", with_list(one), Form::listed, u"1.0.0.0");
    ASSERT_STARTS(first, family);
    fs::path const v1 = family.root / L"1.0.0.0";
    if (settled) {
      age_tree(v1);
      ASSERT_STARTS(first, family);
    }
    OpeningLoop loop({v1 / L"data\\large.bin"});
    RunResult const second =
        start(version_launcher(L"open-v2", with_list(two), Form::listed, u"2.0.0.0"), family);
    int const refused = loop.finish();
    EXPECT_GT(loop.opened.load(), 0);
    ASSERT_EQ(second.exit_code, 0u) << second.err;
    EXPECT_TRUE(same_file(family.root / L"2.0.0.0\\data\\large.bin", v1 / L"data\\large.bin")) << settled;
    EXPECT_EQ(refused, 0) << (settled ? "by its stamp" : "by its bytes");
  }
}

// A version folder that is itself a link is neither seeded from nor
// retired: the folder it names is never entered.
TEST(Retiring, AVersionFolderThatIsALinkIsNeverEntered) {
  Family const family = fresh_family(L"versions_folder_link");
  ThreeVersions const v = three_versions(L"folder-link");
  fs::path const v1 = family.root / L"1.0.0.0";
  ASSERT_STARTS(v.launchers[0], family);
  fs::path const outside = family.temp / L"relocated";
  fs::rename(v1, outside);
  if (run_linux_shell("ln -s '" + unix_path(outside) + "' '" + unix_path(v1) + "'") != 0)
    GTEST_SKIP() << "no link can be made on the Linux side here";
  ASSERT_STARTS(v.launchers[1], family);
  fs::path const v2 = family.root / L"2.0.0.0";
  EXPECT_EQ(identity_of(v2 / L"app.exe").links, 1u) << "seeded through a linked version folder";
  ASSERT_EQ(start(v.launchers[2], family, 1500).exit_code, 0u);
  EXPECT_EQ(tree_contents(outside), expected_tree(v.records[0])) << "retired through a linked version folder";
  EXPECT_EQ(run_linux_shell("test -L '" + unix_path(v1) + "'"), 0) << "the link stays";
}

}  // namespace

// ------------------------------------------------------------ a tree per run

namespace runs {

/// A template of a tree per run, and the form of its payload.
struct RunCase {
  Form form;
  std::u16string template_text;
  const char *name;
};

std::ostream &operator<<(std::ostream &os, const RunCase &c) { return os << c.name; }

/// A launcher of `records` whose stored target is `template_text`.
TestLauncher run_launcher_of(const std::wstring &name, const std::vector<Record> &records, Form form,
                             const std::u16string &template_text, const std::u16string &options = u"") {
  return stored_launcher(name, records, form, template_text, u"1.0.0.0", options);
}

/// TMP and TEMP set to the family's folder, and no chain of launchers
/// above (run_launcher names one, for a tree of the test's own): each
/// run's {PID} and {TIME} are its own.
RunOptions own_run(const Family &family) {
  RunOptions options = with_temp(family.temp);
  options.environment.push_back({L"KORBIX_ONEFILE_PARENT", std::nullopt});
  options.environment.push_back({L"KORBIX_ONEFILE_START", std::nullopt});
  return options;
}

/// The folders below `root`, the launcher's own names beside them left out.
std::set<std::wstring> trees_below(const fs::path &root) {
  std::set<std::wstring> trees;
  std::error_code ignored;
  if (!fs::exists(root, ignored)) return trees;
  for (const auto &entry : fs::directory_iterator(root))
    if (entry.is_directory() && entry.path().wstring().find(L".korbix-") == std::wstring::npos)
      trees.insert(entry.path().filename().wstring());
  return trees;
}

/// The one tree below `root` that `before` does not name; empty if none
/// or more than one.
fs::path new_tree(const fs::path &root, const std::set<std::wstring> &before) {
  fs::path found;
  int count = 0;
  for (const std::wstring &name : trees_below(root))
    if (before.count(name) == 0) {
      found = root / name;
      ++count;
    }
  return count == 1 ? found : fs::path();
}

/// The handles of a test's ended runs, held to its end: the system gives
/// an id whose process is still open to no other, so that each run has a
/// tree of its own (a later run given an ended run's id takes its tree
/// again, as its own).
struct HeldRuns {
  std::vector<HANDLE> handles;
  HeldRuns() = default;
  HeldRuns(const HeldRuns &) = delete;
  HeldRuns &operator=(const HeldRuns &) = delete;
  ~HeldRuns() {
    for (HANDLE handle : handles) CloseHandle(handle);
  }
};

/// What the child of a run does with its tree: checks it, or only lives
/// on. One that reads its files while the start retires an ended run's
/// would hold some of them, linked to that tree, which then retires only
/// at a later start.
enum class Child { verifies, sleeps };

/// Runs `launcher` to its end (its child lives `child_ms`) and gives the
/// tree it made.
fs::path run_to_end(const TestLauncher &launcher, const Family &family, int child_ms, Child child, HeldRuns *held,
                    RunResult *result) {
  std::set<std::wstring> const before = trees_below(family.root);
  RunOptions options = own_run(family);
  options.keep_process_handle = true;
  std::vector<std::wstring> arguments = {L"--sleep-ms=" + std::to_wstring(child_ms)};
  if (child == Child::verifies) arguments.push_back(L"--verify=list.txt");
  *result = run_process(launcher.exe.wstring(), arguments, options);
  if (result->process != nullptr) held->handles.push_back(result->process);
  return new_tree(family.root, before);
}

class RunsTest : public testing::TestWithParam<RunCase> {};

// A run whose launcher ended leaves its tree; the next run's start retires
// it while its child runs (its listed files, its record and marks), and
// keeps what the app wrote there. A run still going is never touched, and
// its tree retires at a start after it ended. A plain payload, which gets
// no record, makes no family: every tree stays.
TEST_P(RunsTest, TheTreesOfEndedRunsRetireAndARunningOneIsLeft) {
  RunCase const c = GetParam();
  bool const listed = c.form == Form::listed;
  Family const family = fresh_family(L"runs_retire_" + wide(c.name));
  auto const records = with_list(version_one());
  TestLauncher const launcher = run_launcher_of(L"runs-" + wide(c.name), records, c.form, c.template_text);
  HeldRuns held;

  // A: runs on while the others start, however long a loaded machine
  // takes for them.
  std::set<std::wstring> const before_a = trees_below(family.root);
  StartedProcess const a =
      start_process(launcher.exe.wstring(), {L"--verify=list.txt", L"--sleep-ms=15000"}, own_run(family));
  fs::path tree_a;
  for (int i = 0; i < 400 && tree_a.empty(); ++i, Sleep(50)) tree_a = new_tree(family.root, before_a);
  ASSERT_FALSE(tree_a.empty()) << "run A made no tree";
  // Written last: the list, then (listed) the running mark.
  for (int i = 0; i < 400 && !(fs::exists(tree_a / L"list.txt") &&
                               (!listed || fs::exists(tree_a.wstring() + L".korbix-running")));
       ++i)
    Sleep(50);
  Sleep(500);
  if (c.template_text.find(u"{PID}") != std::u16string::npos) {
    EXPECT_EQ(tree_a.filename().wstring(), std::to_wstring(a.process_id)) << "the tree is named by the run's id";
  }

  // B: ends; the app writes a file of its own into its tree.
  RunResult b_run;
  fs::path const tree_b = run_to_end(launcher, family, 0, Child::verifies, &held, &b_run);
  ASSERT_EQ(b_run.exit_code, 0u) << b_run.err;
  ASSERT_FALSE(tree_b.empty());
  EXPECT_EQ(fs::exists(tree_b.wstring() + L".korbix-version"), listed) << "a record where there is a family";
  fs::create_directories(tree_b / L"settings");
  write_file(tree_b / L"settings\\user.ini", bytes_of("volume=3"));

  // C: retires B's tree while its child runs (long enough for its retiring
  // thread, at the lowest priority, to reach B on a loaded machine); A's is
  // running.
  RunResult c_run;
  fs::path const tree_c = run_to_end(launcher, family, 4000, Child::sleeps, &held, &c_run);
  ASSERT_EQ(c_run.exit_code, 0u) << c_run.err;
  EXPECT_EQ(tree_contents(tree_c), expected_tree(records));
  EXPECT_EQ(tree_contents(tree_a), expected_tree(records)) << "a running run's tree is left whole";
  Tree const b_whole = expected_tree(records, {{L"settings\\user.ini", bytes_of("volume=3")}});
  if (listed) {
    // Its files are the running trees' too: their names in B wait until no
    // launcher of the family runs.
    EXPECT_TRUE(fs::exists(tree_b.wstring() + L".korbix-retiring")) << "B is retiring";
    EXPECT_EQ(read_file(tree_b / L"settings\\user.ini"), bytes_of("volume=3"));
  } else {
    EXPECT_EQ(tree_contents(tree_b), b_whole) << "no family, nothing retired";
  }

  // A ends; the next start retires its tree too.
  EXPECT_EQ(WaitForSingleObject(a.process, 60000), WAIT_OBJECT_0);
  held.handles.push_back(a.process);
  RunResult d_run;
  fs::path const tree_d = run_to_end(launcher, family, 1500, Child::sleeps, &held, &d_run);
  ASSERT_EQ(d_run.exit_code, 0u) << d_run.err;
  EXPECT_EQ(tree_contents(tree_d), expected_tree(records));
  // The ends of starts remove, a few milliseconds' worth each, the names
  // that ended runs' trees share with the others.
  auto const named_left = [&] {
    return fs::exists(tree_a) || fs::exists(tree_c) || fs::exists(tree_d) || fs::exists(tree_b.wstring() + L".korbix-version");
  };
  // Each child lives long enough for its start's retiring to look at a
  // whole tree, however loaded the machine.
  for (int later = 0; listed && later < 24 && named_left(); ++later) {
    RunResult more;
    run_to_end(launcher, family, 1500, Child::sleeps, &held, &more);
    ASSERT_EQ(more.exit_code, 0u) << more.err;
  }
  if (listed) {
    Tree const kept = {{L"settings\\user.ini", bytes_of("volume=3")}};
    EXPECT_EQ(tree_contents(tree_b), kept) << "only what the app wrote stays";
    for (const wchar_t *suffix : {L".korbix-version", L".korbix-stamp", L".korbix-retiring", L".korbix-running"})
      EXPECT_FALSE(fs::exists(tree_b.wstring() + suffix)) << utf8(suffix);
  }
  EXPECT_EQ(fs::exists(tree_a), !listed) << "an ended run's tree retires";
  if (!listed) {
    EXPECT_EQ(tree_contents(tree_a), expected_tree(records));
  }
  EXPECT_EQ(fs::exists(tree_c), !listed) << "so does the one before";
  // The later runs' trees retire in turn, the oldest first, a few
  // milliseconds' worth at each start's end: how many are left at a time
  // depends on the machine's load, so only the plain form's count is held.
  if (!listed) {
    EXPECT_EQ(trees_below(family.root).size(), 4u) << "no family, nothing retired";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsTest,
                         testing::Values(RunCase{Form::plain, u"{TEMP}\\Rocket\\{PID}", "plain_pid"},
                                         RunCase{Form::listed, u"{TEMP}\\Rocket\\{PID}", "listed_pid"},
                                         RunCase{Form::listed, u"{TEMP}\\Rocket\\run-{TIME}", "listed_time"}),
                         [](const testing::TestParamInfo<RunCase> &param_info) { return param_info.param.name; });

// A new run's tree is seeded from an ended run's, as a new version is; with
// every tree kept, the ended run's stays, linked.
TEST(Runs, ANewRunIsSeededAndKeepAllKeepsEveryTree) {
  Family const family = fresh_family(L"runs_keep_all");
  auto const records = with_list(version_one());
  TestLauncher const launcher =
      run_launcher_of(L"runs-keep-all", records, Form::listed, u"{TEMP}\\Rocket\\{PID}", u"keep-versions=all");
  HeldRuns held;
  RunResult first;
  fs::path const one = run_to_end(launcher, family, 0, Child::verifies, &held, &first);
  ASSERT_EQ(first.exit_code, 0u) << first.err;
  RunResult second;
  fs::path const two = run_to_end(launcher, family, 1500, Child::verifies, &held, &second);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(tree_contents(one), expected_tree(records)) << "kept";
  EXPECT_EQ(tree_contents(two), expected_tree(records));
  for (const wchar_t *name : {L"app.exe", L"lib\\core.dll", L"readme.txt"})
    EXPECT_TRUE(same_file(one / name, two / name)) << utf8(name);
}

}  // namespace runs

// ------------------------------------------------------------ no hard links

// On a volume without hard links (FAT) the seeding copies: the new tree is
// exact, each seeded file is a file of its own (one name, another identity
// than the old version's), nothing of it needs decoding, and the oldest
// version still retires.
TEST(NoHardLinks, AFamilyOnFatIsSeededByCopiesAndStillRetires) {
  std::string why;
  auto const volume = FatVolume::mount(32, &why);
  if (!volume) GTEST_SKIP() << why;
  Family family;
  family.temp = volume->windows / L"temp";
  family.root = family.temp / L"Rocket";
  fs::create_directories(family.temp);
  auto const one = with_list(version_one());
  auto const two = with_list(version_two());
  fs::path const v1 = family.root / L"1.0.0.0";
  fs::path const v2 = family.root / L"2.0.0.0";
  fs::path const v3 = family.root / L"3.0.0.0";
  RunResult const first = start(version_launcher(L"fat-v1", one, Form::listed, u"1.0.0.0"), family);
  ASSERT_EQ(first.exit_code, 0u) << first.err;
  ASSERT_EQ(tree_contents(v1), expected_tree(one));
  ASSERT_EQ(CreateHardLinkW((family.temp / L"probe").c_str(), (v1 / L"readme.txt").c_str(), nullptr), 0)
      << "a hard link was made on FAT";
  write_file(v1 / L"user.ini", bytes_of("volume=3"));
  // FAT keeps write times to 2 s: the versions' last starts must be told apart.
  Sleep(2100);

  RunResult const second = start(version_launcher(L"fat-v2", two, Form::listed, u"2.0.0.0"), family);
  ASSERT_EQ(second.exit_code, 0u) << second.err;
  EXPECT_TRUE(child_found_an_exact_tree(second)) << second.out;
  EXPECT_EQ(tree_contents(v2), expected_tree(two));
  for (const wchar_t *name : {L"app.exe", L"lib\\core.dll", L"readme.txt"}) {
    EXPECT_EQ(identity_of(v2 / name).links, 1u) << utf8(name);
    EXPECT_FALSE(same_file(v1 / name, v2 / name)) << utf8(name);
  }
  EXPECT_FALSE(fs::exists(family.root / L"2.0.0.0.korbix-temp")) << "no temporaries left";

  // Version 3 holds version 2's files but damaged data: it starts only
  // when every file is copied from version 2. Version 1 retires meanwhile.
  TestLauncher damaged = make_test_launcher(L"fat-v3-damaged", damaged_payload(two));
  put_stored_config(damaged.exe, stored_fields_config({{config_format::target_field, version_template},
                                                       {config_format::company_field, u"Quillory"},
                                                       {config_format::product_field, u"Rocket"},
                                                       {config_format::version_field, u"3.0.0.0"}}));
  RunResult const third = start(damaged, family, 1500);
  ASSERT_EQ(third.exit_code, 0u) << third.err;
  EXPECT_TRUE(child_found_an_exact_tree(third)) << third.out;
  EXPECT_EQ(tree_contents(v3), expected_tree(two));
  EXPECT_EQ(identity_of(v3 / L"lib\\core.dll").links, 1u);
  EXPECT_EQ(tree_contents(v2), expected_tree(two)) << "the newest other version is kept";
  Tree const kept = {{L"user.ini", bytes_of("volume=3")}};
  EXPECT_EQ(tree_contents(v1), kept) << "retired, what the app wrote kept";
  EXPECT_FALSE(fs::exists(family.root / L"1.0.0.0.korbix-version"));
}
