// Unpacking a tree through extract/'s entry points over the POSIX adapter:
// each start runs as a process of its own (a death test's child, as a
// launcher is one process), unpacks a payload built in memory into a real
// temporary folder, and is held to what it leaves: the files and their
// bytes, a second start that writes nothing, a stale or missing file put
// right, a file in the way and a damaged record ending the start with
// their one line and exit code 2 while the tree stays as it was, and the
// stamp that lets a warm start read nothing. The Windows tree runs the
// same rules through real launchers under Wine (tests/extract_test.cpp,
// exact_tree_test.cpp, stamp_test.cpp, obstacles_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <map>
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
#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "tests/support/content.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::pseudo_random;

namespace {

/// How a start unpacks: the plain stream, or the listed one (by its stamp,
/// or by reading every file).
enum Kind { plain, listed_by_stamp, listed_by_content };

struct Tree {
  std::vector<payload_writer::Record> records;
};

Bytes resource_of(const Tree &tree, Kind kind) {
  return kind == plain ? payload_writer::write_payload(tree.records)
                       : payload_writer::write_listed_payload(tree.records);
}

/// What a start ended with: its exit code and what it wrote to standard
/// output and standard error, and the main program's path it found.
struct Ended {
  int code;
  std::string output;
  std::string error;
  std::string main_program;
};

/// A start of its own process: unpacks `resource` into `target` as the
/// launcher does, between taking and releasing the unpack lock.
[[noreturn]] void start_in_this_process(const Bytes &resource, const fs::path &target, ListedCheck check,
                                        const fs::path &main_file) {
  std::u16string const target_text = target.u16string();
  payload_check_header(resource.data(), resource.size());
  const unsigned char *const data = resource.data() + payload_format::magic_size;
  size_t const length = resource.size() - payload_format::magic_size;
  record_list::Found const list = payload_find_list(data, length);
  payload_open(data, length);
  unpack_lock_take(target_text.c_str());
  const char16_t *const main_program = list.status == record_list::sound
                                           ? extract_listed_payload(target_text.c_str(), list, data, length, check)
                                           : extract_payload(target_text.c_str());
  payload_close();
  unpack_lock_release();
  std::ofstream(main_file, std::ios::binary) << fs::path(std::u16string(main_program)).string();
  std::exit(0);
}

/// A start begun in a child process, its output going to files named
/// after `tag` beside the target.
struct Started {
  pid_t child;
  fs::path out;
  fs::path err;
  fs::path main_file;
};

Started begin(const Bytes &resource, const fs::path &target, ListedCheck check, const std::string &tag) {
  Started started{-1, target.parent_path() / ("start." + tag + ".out"), target.parent_path() / ("start." + tag + ".err"),
                  target.parent_path() / ("start." + tag + ".main")};
  fs::remove(started.main_file);
  started.child = fork();
  if (started.child == 0) {
    dup2(open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    dup2(open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    start_in_this_process(resource, target, check, started.main_file);
  }
  return started;
}

Ended finish(const Started &started) {
  int status = 0;
  waitpid(started.child, &status, 0);
  int const code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, test_support::bytes_of_file(started.out), test_support::bytes_of_file(started.err),
          fs::exists(started.main_file) ? test_support::bytes_of_file(started.main_file) : ""};
}

Ended start(const Bytes &resource, const fs::path &target, ListedCheck check = listed_check_stamp) {
  return finish(begin(resource, target, check, "one"));
}

ListedCheck check_of(Kind kind) { return kind == listed_by_content ? listed_check_content : listed_check_stamp; }

/// Each file below `folder` (its path relative to it, '/' between levels)
/// and what identifies that very file: its inode, its change time and its
/// bytes. A start that writes nothing leaves every entry as it was.
struct Seen {
  ino_t inode;
  int64_t change_ns;
  std::string bytes;
  bool operator==(const Seen &) const = default;
};
std::map<std::string, Seen> look_at(const fs::path &folder) {
  std::map<std::string, Seen> seen;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat status;
    stat(entry.path().c_str(), &status);
    seen[fs::relative(entry.path(), folder).generic_string()] = {
        status.st_ino, status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec, test_support::bytes_of_file(entry.path())};
  }
  return seen;
}

/// The tree that `records` describe, as look_at names its files.
std::map<std::string, std::string> expected_files(const Tree &tree) {
  std::map<std::string, std::string> files;
  for (const payload_writer::Record &record : tree.records) {
    std::string name = fs::path(record.name).string();
    for (char &c : name)
      if (c == '\\') c = '/';
    files[name] = std::string(record.content.begin(), record.content.end());
  }
  return files;
}

std::map<std::string, std::string> files_in(const fs::path &folder) {
  std::map<std::string, std::string> files;
  for (const auto &[name, seen] : look_at(folder)) files[name] = seen.bytes;
  return files;
}

Tree sample_tree() {
  Bytes const text = {'m', 'a', 'i', 'n'};
  return Tree{{{u"app.bin", text},
               {u"lib\\one.dat", pseudo_random(5000, 1)},
               {u"lib\\deep\\two.dat", pseudo_random(70000, 2)},
               {u"empty.txt", {}},
               {u"docs\\read me.txt", Bytes{'h', 'i'}}}};
}

/// A fresh folder that holds the target (not made: a first start makes it)
/// and what the starts leave beside it.
class Unpacking : public ::testing::TestWithParam<Kind> {
 protected:
  test_support::ScratchFolder scratch{"korbix-extract-"};
  fs::path const &base = scratch.path;
  fs::path const target = base / "app";
};

const char *const kind_names[] = {"plain", "listed_by_stamp", "listed_by_content"};

std::string kind_name(const ::testing::TestParamInfo<Kind> &each) { return kind_names[each.param]; }

TEST_P(Unpacking, AFirstStartWritesEveryFileAndNamesTheFirstAsTheMainProgram) {
  Tree const tree = sample_tree();
  Ended const ended = start(resource_of(tree, GetParam()), target, check_of(GetParam()));
  ASSERT_EQ(ended.code, 0) << ended.output << ended.error;
  EXPECT_EQ(ended.main_program, target.string() + "\\app.bin");
  EXPECT_EQ(files_in(target), expected_files(tree));
  // Nothing of the launcher's own is left beside the tree but the stamp.
  std::vector<std::string> beside;
  for (const fs::directory_entry &entry : fs::directory_iterator(base))
    if (entry.path().filename().string().rfind("start.", 0) != 0) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  if (GetParam() == listed_by_stamp)
    EXPECT_EQ(beside, (std::vector<std::string>{"app", "app.korbix-stamp"}));
  else
    EXPECT_EQ(beside, (std::vector<std::string>{"app"}));
}

/// The entries of `seen` but those of the starts' own output, and the
/// stamp's, and for a plain payload its empty files, which its rule never
/// finds current (an empty record stores 1, an empty file gives 0): each
/// start writes them again.
std::map<std::string, Seen> tree_part(std::map<std::string, Seen> seen, Kind kind) {
  std::erase_if(seen, [kind](const auto &entry) {
    return entry.first.rfind("start.", 0) == 0 || entry.first == "app.korbix-stamp" ||
           (kind == plain && entry.second.bytes.empty());
  });
  return seen;
}

TEST_P(Unpacking, ASecondStartWritesNothing) {
  Tree const tree = sample_tree();
  Bytes const resource = resource_of(tree, GetParam());
  ASSERT_EQ(start(resource, target, check_of(GetParam())).code, 0);
  auto const before = look_at(base);
  Ended const again = start(resource, target, check_of(GetParam()));
  ASSERT_EQ(again.code, 0) << again.output << again.error;
  EXPECT_EQ(again.main_program, target.string() + "\\app.bin");
  EXPECT_EQ(tree_part(look_at(base), GetParam()), tree_part(before, GetParam()));
  EXPECT_FALSE(fs::exists(base / "app.korbix-temp"));
}

/// Sets every file's last-write time below `folder` an hour back: a stamp
/// taken afterwards holds no entry that is racy.
void age_files(const fs::path &folder) {
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(1));
}

/// Changes one byte of a file, keeping its length and last-write time.
void change_byte_keeping_time(const fs::path &file) {
  fs::file_time_type const time = fs::last_write_time(file);
  std::string bytes = test_support::bytes_of_file(file);
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  std::ofstream(file, std::ios::binary) << bytes;
  fs::last_write_time(file, time);
}

struct StampCase {
  const char *name;
  void (*apply)(const fs::path &base);
  bool stamp_rewritten;
  const char *file_rewritten;  // below the target; null: none
};

void leave_as_it_is(const fs::path &) {}
void damage_stamp(const fs::path &base) {
  std::string bytes = test_support::bytes_of_file(base / "app.korbix-stamp");
  bytes[40] = static_cast<char>(bytes[40] ^ 1);
  std::ofstream(base / "app.korbix-stamp", std::ios::binary) << bytes;
}
void remove_stamp(const fs::path &base) { fs::remove(base / "app.korbix-stamp"); }
void change_a_file_behind_its_stamp(const fs::path &base) { change_byte_keeping_time(base / "app" / "lib" / "one.dat"); }
void cut_the_stamp(const fs::path &base) { fs::resize_file(base / "app.korbix-stamp", 100); }

class Stamping : public Unpacking {};

// A stamp whose entries are not racy is what a warm start goes by: with it
// sound and matching, nothing is written, not even the stamp; a damaged,
// cut or missing one is made again from the files, which are read and
// kept; a file changed behind it (its length and write time kept) shows
// in its change time, and is written again.
TEST_P(Stamping, AWarmStartGoesByASoundStamp) {
  static const StampCase cases[] = {
      {"untouched", leave_as_it_is, false, nullptr},
      {"stamp_damaged", damage_stamp, true, nullptr},
      {"stamp_cut", cut_the_stamp, true, nullptr},
      {"stamp_removed", remove_stamp, true, nullptr},
      {"file_changed_behind_it", change_a_file_behind_its_stamp, true, "app/lib/one.dat"},
  };
  Tree const tree = sample_tree();
  Bytes const resource = resource_of(tree, listed_by_stamp);
  for (const StampCase &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    ASSERT_EQ(start(resource, target).code, 0);
    age_files(target);
    // This start finds the files changed since the stamp, reads them and
    // stamps them as they are now.
    ASSERT_EQ(start(resource, target).code, 0);
    c.apply(base);
    auto const before = look_at(base);
    Ended const ended = start(resource, target);
    ASSERT_EQ(ended.code, 0) << ended.output << ended.error;
    auto const after = look_at(base);
    EXPECT_EQ(files_in(target), expected_files(tree));
    if (!c.stamp_rewritten) {
      EXPECT_EQ(after.at("app.korbix-stamp"), before.at("app.korbix-stamp"));
    } else {
      ASSERT_TRUE(after.count("app.korbix-stamp"));
      EXPECT_NE(after.at("app.korbix-stamp"), before.count("app.korbix-stamp") ? before.at("app.korbix-stamp") : Seen{});
    }
    for (const auto &[name, seen] : before) {
      if (name.rfind("app/", 0) != 0) continue;
      bool const rewritten = c.file_rewritten != nullptr && name == c.file_rewritten;
      EXPECT_EQ(after.at(name).inode != seen.inode, rewritten) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Listed, Stamping, ::testing::Values(listed_by_stamp), kind_name);

/// What is done to the unpacked tree between two starts, and the file it
/// concerns.
struct Change {
  const char *name;
  void (*apply)(const fs::path &target);
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

void change_bytes_keeping_length(const fs::path &target) {
  fs::path const file = target / "lib" / "one.dat";
  std::string bytes = test_support::bytes_of_file(file);
  bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
  std::ofstream(file, std::ios::binary) << bytes;
}
void cut_short(const fs::path &target) { fs::resize_file(target / "lib" / "deep" / "two.dat", 10); }
void remove_file(const fs::path &target) { fs::remove(target / "app.bin"); }
void remove_folder(const fs::path &target) { fs::remove_all(target / "lib"); }
void fill_empty_file(const fs::path &target) { std::ofstream(target / "empty.txt") << "not empty"; }

class Repairing : public ::testing::TestWithParam<std::tuple<Kind, Change>> {
 protected:
  test_support::ScratchFolder scratch{"korbix-repair-"};
  fs::path const &base = scratch.path;
  fs::path const target = base / "app";
};

TEST_P(Repairing, AStartPutsAChangedTreeRight) {
  auto const [kind, change] = GetParam();
  Tree const tree = sample_tree();
  Bytes const resource = resource_of(tree, kind);
  ASSERT_EQ(start(resource, target, check_of(kind)).code, 0);
  change.apply(target);
  ASSERT_NE(files_in(target), expected_files(tree)) << "the change shows";
  Ended const again = start(resource, target, check_of(kind));
  ASSERT_EQ(again.code, 0) << again.output << again.error;
  EXPECT_EQ(files_in(target), expected_files(tree));
}

const Change changes[] = {{"bytes_changed", change_bytes_keeping_length},
                          {"cut_short", cut_short},
                          {"file_removed", remove_file},
                          {"folder_removed", remove_folder},
                          {"empty_file_filled", fill_empty_file}};

using KindAndChange = std::tuple<Kind, Change>;
std::string kind_and_change_name(const ::testing::TestParamInfo<KindAndChange> &each) {
  return std::string(kind_names[std::get<0>(each.param)]) + "_" + std::get<1>(each.param).name;
}

INSTANTIATE_TEST_SUITE_P(Changes, Repairing,
                         ::testing::Combine(::testing::Values(plain, listed_by_stamp, listed_by_content),
                                            ::testing::ValuesIn(changes)),
                         kind_and_change_name);

TEST_P(Unpacking, AFileWhereAFolderGoesEndsTheStartWithTheTreeAsItWas) {
  Tree const tree = sample_tree();
  fs::create_directories(target);
  std::ofstream(target / "lib") << "in the way";
  auto const before = look_at(target);
  Ended const ended = start(resource_of(tree, GetParam()), target, check_of(GetParam()));
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(ended.error, "Error, failed to open '" + target.string() + "\\lib\\one.dat' for writing.\n");
  if (GetParam() != plain) {
    // A listed start looks at every folder before it writes anything.
    EXPECT_EQ(look_at(target), before);
  }
}

/// A record stream written by hand: each record's name, size, the stored
/// checksum given and its content, then the end record.
Bytes stream_of(const std::vector<std::pair<payload_writer::Record, uint32_t>> &records) {
  Bytes stream;
  auto put = [&stream](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) stream.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (const auto &[record, stored_crc] : records) {
    for (char16_t unit : record.name) put(unit, 2);
    put(0, 2);
    put(record.content.size(), 8);
    put(stored_crc, 4);
    stream.insert(stream.end(), record.content.begin(), record.content.end());
  }
  put(0, 2);
  return stream;
}

/// A tree whose second record stores a checksum its bytes do not give.
Bytes damaged_resource(Kind kind) {
  Tree const tree = sample_tree();
  std::vector<std::pair<payload_writer::Record, uint32_t>> records;
  std::vector<payload_writer::ListedRecord> listed;
  for (size_t i = 0; i < tree.records.size(); ++i) {
    uint32_t crc = payload_writer::stored_checksum(tree.records[i].content);
    if (i == 1) crc ^= 0x10;
    records.push_back({tree.records[i], crc});
    listed.push_back({tree.records[i].name, tree.records[i].content.size(), crc});
  }
  Bytes const frame = payload_writer::compress_frame(stream_of(records), {.level = 1});
  if (kind == plain) return payload_writer::wrap_container(frame);
  Bytes data = payload_writer::encode_record_list(listed, payload_writer::data_frames({frame}));
  data.insert(data.end(), frame.begin(), frame.end());
  return payload_writer::wrap_container(data);
}

TEST_P(Unpacking, ARecordWhoseBytesDoNotGiveItsChecksumEndsTheStart) {
  Ended const ended = start(damaged_resource(GetParam()), target, check_of(GetParam()));
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(ended.error,
            "Error, the data for '" + target.string() + "\\lib\\one.dat' does not give its record's checksum.\n");
  if (GetParam() != plain) {
    // A listed file is put in place only once verified, and its temporary
    // is not left beside the tree.
    EXPECT_FALSE(fs::exists(target / "lib" / "one.dat"));
    EXPECT_TRUE(fs::is_empty(base / "app.korbix-temp"));
  }
}

// The unpack lock keeps two starts at once from writing one tree together:
// each ends well, and the tree is exact.
TEST_P(Unpacking, StartsAtOnceAllEndWithAnExactTree) {
  Tree const tree = sample_tree();
  Bytes const resource = resource_of(tree, GetParam());
  std::vector<Started> started;
  for (int i = 0; i < 4; ++i) started.push_back(begin(resource, target, check_of(GetParam()), std::to_string(i)));
  for (const Started &each : started) {
    Ended const ended = finish(each);
    EXPECT_EQ(ended.code, 0) << ended.output << ended.error;
    EXPECT_EQ(ended.main_program, target.string() + "\\app.bin");
  }
  EXPECT_EQ(files_in(target), expected_files(tree));
  EXPECT_FALSE(fs::exists(base / "app.korbix-temp"));
}

// While another holds the target's lock, a start waits before it looks at
// anything: it writes nothing until the lock is let go, then unpacks. (A
// start that does not wait shows as one that has ended, or has written,
// within the pause; one that waits never does, however slow the machine.)
TEST_P(Unpacking, AStartWaitsWhileAnotherHoldsTheTargetsLock) {
  Tree const tree = sample_tree();
  std::u16string const target_text = target.u16string();
  unpack_lock_take(target_text.c_str());
  Started const waiting = begin(resource_of(tree, GetParam()), target, check_of(GetParam()), "waiting");
  os_sleep_ms(300);
  int status = 0;
  EXPECT_EQ(waitpid(waiting.child, &status, WNOHANG), 0) << "the start did not wait";
  EXPECT_FALSE(fs::exists(target));
  unpack_lock_release();
  Ended const ended = finish(waiting);
  EXPECT_EQ(ended.code, 0) << ended.output << ended.error;
  EXPECT_EQ(files_in(target), expected_files(tree));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Unpacking, ::testing::Values(plain, listed_by_stamp, listed_by_content), kind_name);

}  // namespace
