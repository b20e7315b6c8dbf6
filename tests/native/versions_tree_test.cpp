// The versions of one app side by side, through versions/ and extract/
// over the POSIX adapter: each start runs as a process of its own (a
// forked child, as a launcher is one process) and goes the launcher's way
// (check the tree, seed it from the family's other versions, write what is
// still missing, record it, mark it running; then, while its "child" runs,
// retire the old versions). Real folders, real hard links, real symbolic
// links, the running mark held by a live process. The Windows tree holds
// the same rules through real launchers under Wine (tests/versions_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/unpack_lock.h"
#include "os/files.h"
#include "payload/payload_header.h"
#include "payload/payload_list.h"
#include "payload/payload_stream.h"
#include "payload/payload_writer.h"
#include "rules/config_format.h"
#include "rules/payload_format.h"
#include "tests/support/content.h"
#include "tests/support/scratch_folder.h"
#include "versions/retire.h"
#include "versions/versions.h"

namespace fs = std::filesystem;
using payload_writer::Record;
using test_support::Bytes;
using test_support::pseudo_random;

namespace {

constexpr char16_t family_template[] = u"{TEMP}\\Rocket\\{VERSION}";

/// One start of a version: its payload, where it unpacks, the family's
/// company and product, how many other versions it keeps, and what its
/// "child" does: live until `release` exists (when it is named), else for
/// `child_ms`.
struct Start {
  Bytes resource;
  fs::path root;  // the folder of the family's versions
  std::string version;
  std::u16string product = u"Rocket";
  unsigned keep = 1;
  int child_ms = 200;
  fs::path release;
};

/// The target as the launcher's expansion gives it: '\' before the
/// version's folder, which the POSIX adapter takes for '/'.
std::u16string target_of(const fs::path &root, const std::string &version) {
  return root.u16string() + u"\\" + fs::path(version).u16string();
}

void live_as_the_child(const Start &start) {
  if (start.release.empty()) {
    os_sleep_ms(static_cast<uint32_t>(start.child_ms));
    return;
  }
  for (int i = 0; i < 6000 && !fs::exists(start.release); ++i) os_sleep_ms(10);
}

/// The launcher's way for a listed payload, in this process; ends it.
[[noreturn]] void start_in_this_process(const Start &start) {
  std::u16string const target = target_of(start.root, start.version);
  payload_check_header(start.resource.data(), start.resource.size());
  const unsigned char *const data = start.resource.data() + payload_format::magic_size;
  size_t const length = start.resource.size() - payload_format::magic_size;
  record_list::Found const list = payload_find_list(data, length);
  if (list.status != record_list::sound) std::exit(3);
  payload_open(data, length);
  unpack_lock_take(target.c_str());
  const ListedTree *const tree = extract_listed_check(target.c_str(), list, data, length, listed_check_stamp);
  if (tree == nullptr) std::exit(4);
  bool const family = versions_find_family(target.c_str(), family_template, u"Korbix", start.product.c_str());
  size_t const seeded = family && tree->stale > 0 ? versions_seed(target.c_str(), *tree) : 0;
  extract_listed_write(target.c_str());
  if (family) {
    versions_record(target.c_str(), *tree, data, list.list_bytes, length);
    versions_mark_running(target.c_str());
  }
  extract_listed_end();
  payload_close();
  unpack_lock_release();
  std::ofstream(start.root / (start.version + ".seeded")) << seeded;
  bool const retiring = versions_retiring(target.c_str(), start.keep);
  if (retiring) versions_retire_start();
  live_as_the_child(start);
  if (retiring) versions_retire_stop();
  std::exit(0);
}

pid_t start_in_background(const Start &start) {
  pid_t const child = fork();
  if (child == 0) start_in_this_process(start);
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Starts and waits; gives the exit code.
int run(const Start &start) { return wait_for(start_in_background(start)); }

std::string text_of(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string name_of(const Record &record) {
  std::string name = fs::path(record.name).string();
  for (char &c : name)
    if (c == '\\') c = '/';
  return name;
}

ino_t inode_of(const fs::path &file) {
  struct stat status;
  return lstat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

/// Each regular file below `folder` (relative, '/' between levels) and its bytes.
std::map<std::string, std::string> files_in(const fs::path &folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), folder).generic_string()] = text_of(entry.path());
  return files;
}

std::map<std::string, std::string> expected(const std::vector<Record> &records) {
  std::map<std::string, std::string> files;
  for (const Record &record : records) files[name_of(record)] = std::string(record.content.begin(), record.content.end());
  return files;
}

/// Version 1 of the app, and version 2: one library changed, one file new.
std::vector<Record> version_one() {
  return {{u"app.bin", pseudo_random(3000, 1)},
          {u"lib\\core.so", pseudo_random(40000, 2)},
          {u"lib\\changed.so", pseudo_random(20000, 3)},
          {u"data\\table.bin", pseudo_random(9000, 4)},
          {u"readme.txt", Bytes{'r', 'e', 'a', 'd'}}};
}
std::vector<Record> version_two() {
  std::vector<Record> two = version_one();
  two[2].content = pseudo_random(20000, 13);
  two.push_back({u"data\\new.bin", pseudo_random(5000, 14)});
  return two;
}
std::vector<Record> version_three() {
  std::vector<Record> three = version_two();
  three[3].content = pseudo_random(9000, 24);
  return three;
}

/// A fresh folder of the family's versions, removed afterwards.
class Versions : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  Start start_of(const std::vector<Record> &records, const std::string &version) const {
    Start start;
    start.resource = payload_writer::write_listed_payload(records);
    start.root = root;
    start.version = version;
    return start;
  }
  /// Starts `start` again until the version at `old` has no record, at most
  /// `most` times: a retired version's names of files that other trees
  /// share go at the ends of starts, a few milliseconds' worth at each.
  void start_until_retired(const Start &start, const std::string &old, int most = 20) const {
    for (int i = 0; i < most && fs::exists(root / (old + ".korbix-version")); ++i) ASSERT_EQ(run(start), 0);
  }
  test_support::ScratchFolder scratch{"korbix-versions-"};
  fs::path const &base = scratch.path;
  fs::path const root = base / "Rocket";
};

// ------------------------------------------------------------ siblings

/// What the folder beside the new version is, as version 1 left it.
enum class Sibling {
  version_of_the_family,
  same_files_without_a_record,
  version_of_another_product,
  file_changed_since_its_stamp,
  marked_as_retiring,
  link_to_a_version,
  link_inside_the_version,
};

struct SiblingCase {
  const char *name;
  Sibling sibling;
  /// The files of version 2 that are version 1's own (linked to it).
  std::set<std::string> linked;
};

void PrintTo(const SiblingCase &c, std::ostream *os) { *os << c.name; }

class Siblings : public Versions, public ::testing::WithParamInterface<SiblingCase> {};

// Only a real folder with a record of the family, current by its stamp, is
// a version to seed from: its unchanged files become the new version's by
// hard link; nothing is taken through a link, and the new version is
// exact whatever it took.
TEST_P(Siblings, OnlyCurrentVersionsOfTheFamilyAreTaken) {
  SiblingCase const &c = GetParam();
  Start first = start_of(version_one(), "1.0");
  if (c.sibling == Sibling::version_of_another_product) first.product = u"Other";
  ASSERT_EQ(run(first), 0);
  fs::path const v1 = root / "1.0";
  fs::path const elsewhere = base / "elsewhere";
  // Where version 1's files are, whatever is at its name.
  fs::path real = v1;
  switch (c.sibling) {
    case Sibling::same_files_without_a_record:
      fs::remove(root / "1.0.korbix-version");
      break;
    case Sibling::file_changed_since_its_stamp:
      std::ofstream(v1 / "lib" / "core.so", std::ios::binary | std::ios::in | std::ios::out) << "X";
      break;
    case Sibling::marked_as_retiring:
      std::ofstream(root / "1.0.korbix-retiring") << "";
      break;
    case Sibling::link_to_a_version:
      fs::rename(v1, elsewhere);
      fs::create_directory_symlink(elsewhere, v1);
      real = elsewhere;
      break;
    case Sibling::link_inside_the_version:
      fs::rename(v1 / "lib", elsewhere);
      fs::create_directory_symlink(elsewhere, v1 / "lib");
      break;
    default:
      break;
  }
  std::map<std::string, ino_t> before;
  for (const Record &record : version_one()) {
    std::string const name = name_of(record);
    fs::path const file = name.rfind("lib/", 0) == 0 && c.sibling == Sibling::link_inside_the_version
                              ? elsewhere / name.substr(4)
                              : real / name;
    before[name] = inode_of(file);
  }

  ASSERT_EQ(run(start_of(version_two(), "2.0")), 0);
  fs::path const v2 = root / "2.0";
  EXPECT_EQ(files_in(v2), expected(version_two()));
  std::set<std::string> linked;
  for (const Record &record : version_two()) {
    std::string const name = name_of(record);
    if (before.count(name) != 0 && before[name] != 0 && inode_of(v2 / name) == before[name]) linked.insert(name);
  }
  EXPECT_EQ(linked, c.linked);
  EXPECT_EQ(text_of(root / "2.0.seeded"), std::to_string(c.linked.size()));
}

const std::set<std::string> unchanged = {"app.bin", "lib/core.so", "data/table.bin", "readme.txt"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Siblings,
    testing::Values(SiblingCase{"version_of_the_family", Sibling::version_of_the_family, unchanged},
                    SiblingCase{"same_files_without_a_record", Sibling::same_files_without_a_record, {}},
                    SiblingCase{"version_of_another_product", Sibling::version_of_another_product, {}},
                    SiblingCase{"file_changed_since_its_stamp", Sibling::file_changed_since_its_stamp,
                                {"app.bin", "data/table.bin", "readme.txt"}},
                    SiblingCase{"marked_as_retiring", Sibling::marked_as_retiring, {}},
                    SiblingCase{"link_to_a_version", Sibling::link_to_a_version, {}},
                    SiblingCase{"link_inside_the_version", Sibling::link_inside_the_version,
                                {"app.bin", "data/table.bin", "readme.txt"}}),
    [](const ::testing::TestParamInfo<SiblingCase> &each) { return std::string(each.param.name); });

// ------------------------------------------------------------ retiring

/// What version 1 is while versions 2 and 3 start (keeping one other).
enum class Old {
  run_by_none,
  run_by_its_launcher,
  all_kept,
  holding_a_link,
};

struct RetireCase {
  const char *name;
  Old old;
  bool retired_while_so;  // version 1 retires at version 3's starts
};

void PrintTo(const RetireCase &c, std::ostream *os) { *os << c.name; }

class Retiring : public Versions, public ::testing::WithParamInterface<RetireCase> {};

// The oldest version beyond the one kept goes, its listed files that still
// match and the folders they leave empty, its record, stamp and marks;
// what the app wrote stays. One that its launcher still runs is left whole
// and goes at a start after it ended; with every version kept, none goes;
// a folder inside it that is a link is never entered, and stays.
TEST_P(Retiring, TheOldestGoesUnlessItIsRunOrKept) {
  RetireCase const &c = GetParam();
  fs::path const v1 = root / "1.0";
  fs::path const elsewhere = base / "elsewhere";
  Start first = start_of(version_one(), "1.0");
  pid_t running = 0;
  if (c.old == Old::run_by_its_launcher) {
    first.release = base / "release";
    running = start_in_background(first);
    for (int i = 0; i < 3000 && !fs::exists(root / "1.0.seeded"); ++i) os_sleep_ms(10);
    ASSERT_TRUE(fs::exists(root / "1.0.seeded"));
  } else {
    ASSERT_EQ(run(first), 0);
  }
  fs::create_directories(v1 / "settings");
  std::ofstream(v1 / "settings" / "user.ini") << "volume=3";
  if (c.old == Old::holding_a_link) {
    fs::rename(v1 / "lib", elsewhere);
    fs::create_directory_symlink(elsewhere, v1 / "lib");
  }
  // A moment between the starts: the running marks' times tell the newest.
  os_sleep_ms(20);
  Start second = start_of(version_two(), "2.0");
  Start third = start_of(version_three(), "3.0");
  if (c.old == Old::all_kept) second.keep = third.keep = keep_all_versions;
  ASSERT_EQ(run(second), 0);
  os_sleep_ms(20);
  ASSERT_EQ(run(third), 0);
  if (c.retired_while_so) start_until_retired(third, "1.0");

  EXPECT_EQ(files_in(root / "3.0"), expected(version_three()));
  EXPECT_EQ(files_in(root / "2.0"), expected(version_two())) << "the newest other version is kept";
  if (!c.retired_while_so) {
    std::map<std::string, std::string> whole = expected(version_one());
    whole["settings/user.ini"] = "volume=3";
    if (c.old == Old::holding_a_link)
      for (auto at = whole.begin(); at != whole.end();) at = at->first.rfind("lib/", 0) == 0 ? whole.erase(at) : ++at;
    EXPECT_EQ(files_in(v1), whole) << "version 1 is left whole";
    EXPECT_TRUE(fs::exists(root / "1.0.korbix-version"));
  }
  if (running != 0) {
    std::ofstream(base / "release") << "";
    ASSERT_EQ(wait_for(running), 0);
    start_until_retired(third, "1.0");
  }
  if (c.old == Old::all_kept) return;
  std::map<std::string, std::string> const kept = {{"settings/user.ini", "volume=3"}};
  EXPECT_EQ(files_in(v1), kept) << "only what the app wrote stays";
  EXPECT_FALSE(fs::exists(v1 / "data")) << "a folder left empty goes";
  for (const char *suffix : {".korbix-version", ".korbix-stamp", ".korbix-retiring", ".korbix-running"})
    EXPECT_FALSE(fs::exists(root / (std::string("1.0") + suffix))) << suffix;
  // The link itself may go, as a junction's removal removes the junction
  // alone; what it names is never touched.
  if (c.old == Old::holding_a_link) {
    std::map<std::string, std::string> outside = expected(version_one());
    for (auto at = outside.begin(); at != outside.end();)
      at = at->first.rfind("lib/", 0) == 0 ? ++at : outside.erase(at);
    std::map<std::string, std::string> found;
    for (const auto &[name, bytes] : files_in(elsewhere)) found["lib/" + name] = bytes;
    EXPECT_EQ(found, outside) << "nothing through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Retiring,
                         testing::Values(RetireCase{"run_by_none", Old::run_by_none, true},
                                         RetireCase{"run_by_its_launcher", Old::run_by_its_launcher, false},
                                         RetireCase{"all_kept", Old::all_kept, false},
                                         RetireCase{"holding_a_link", Old::holding_a_link, true}),
                         [](const ::testing::TestParamInfo<RetireCase> &each) { return std::string(each.param.name); });

}  // namespace
