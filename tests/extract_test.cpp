// The extraction loop, run for real: launchers with payloads from the
// payload writer unpack into a directory of their own under Wine, and the
// tests look at the files, their write times and the launcher's output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// ---------------------------------------------------------------- helpers

std::uint32_t crc(const Bytes &content) {
  return static_cast<std::uint32_t>(crc32_z(0, content.data(), content.size()));
}

/// The one 4-byte content whose CRC-32 is 0 (CRC-32 is affine over four
/// bytes, so there is exactly one); checked by CrcZeroContentIsRight.
Bytes const crc_zero_content = {0x9d, 0x0a, 0xd9, 0x6d};

std::wstring full_path(const TestLauncher &launcher, const std::wstring &name) {
  return launcher.target.wstring() + L"\\" + name;
}

/// An open handle, closed when the holder goes.
class Held {
 public:
  Held() = default;
  explicit Held(HANDLE handle) : handle_(handle) {}
  Held(Held &&other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Held &operator=(Held &&other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Held() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// Opens `path` for reading as another program would, with `share` as its
/// sharing mode: without FILE_SHARE_WRITE, any open for writing fails.
Held hold_open(const fs::path &path, DWORD share) {
  HANDLE const handle = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path.string());
  return Held(handle);
}

/// A tree with nested directories and the chunk sizes of the copy loop:
/// 32768 bytes (one chunk), 32769 (one and one byte), 100000. It holds no
/// empty file, since an empty file in place is written at every start. The
/// content compresses poorly, so that large records really take several
/// decoder outputs.
std::vector<Record> tree_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
          {u"readme.txt", bytes_of("read me\r\n")},
          {u"data\\chunk.bin", pseudo_random(32768, 1, incompressible)},
          {u"data\\chunk_and_one.bin", pseudo_random(32769, 2, incompressible)},
          {u"data\\deep\\big.bin", pseudo_random(100000, 3, incompressible)},
          {u"data\\deep\\er\\still\\leaf.txt", bytes_of("leaf")}};
  // Enough files that a listed first start writes on its writer threads.
  add_fillers(&records);
  return records;
}

/// A launcher with `tree_records()` that has run once, successfully.
TestLauncher unpacked_tree(const std::wstring &name, Form form) {
  TestLauncher launcher = make_test_launcher(name + L"_" + wide(form_name(form)), payload_of(tree_records(), form));
  RunResult const first = run_launcher(launcher);
  if (first.exit_code != 0) throw std::runtime_error("first start failed: " + first.out + first.err);
  return launcher;
}

// ------------------------------------------------------ first and later starts

TEST(Extract, CrcZeroContentIsRight) { EXPECT_EQ(crc(crc_zero_content), 0u); }

class Starts : public testing::TestWithParam<Form> {};

TEST_P(Starts, FirstStartUnpacksEveryFileByteForByteAndMakesItsDirectories) {
  std::vector<Record> records = tree_records();
  records.push_back({u"empty.dat", {}});  // copied in no chunk at all
  TestLauncher const launcher =
      make_test_launcher(wide("first_start_" + form_name(GetParam())), payload_of(records, GetParam()));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("argument 0: "), std::string::npos) << "the first record was started";
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records));
  for (const wchar_t *directory : {L"data", L"data\\deep", L"data\\deep\\er", L"data\\deep\\er\\still"})
    EXPECT_TRUE(fs::is_directory(launcher.target / directory)) << utf8(directory);
}

TEST_P(Starts, StartOverAnIntactTreeOpensNothingForWritingAndMakesNoDirectory) {
  TestLauncher const launcher = unpacked_tree(L"intact_tree", GetParam());
  age_tree(launcher.target);
  auto const times_before = write_times(launcher.target, Entries::files_and_directories);
  // Every file is held open without write sharing: any open for writing
  // during this start would fail and end it with exit code 2.
  std::vector<Held> held;
  for (const auto &entry : fs::recursive_directory_iterator(launcher.target))
    if (entry.is_regular_file()) held.push_back(hold_open(entry.path(), FILE_SHARE_READ));

  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("argument 0: "), std::string::npos) << "the first record was started";
  held.clear();
  EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), times_before) << "no file written, no directory made";
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(tree_records()));
}

INSTANTIATE_TEST_SUITE_P(Forms, Starts, testing::ValuesIn(both_forms),
                         [](const testing::TestParamInfo<Form> &param_info) { return form_name(param_info.param); });

struct Damage {
  const char *label;
  const wchar_t *file;  // the one file that the damage touches
  void (*apply)(const fs::path &file);
};

void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.label; }

void change_byte(const fs::path &file, size_t index) {
  Bytes content = read_file(file);
  content.at(index) ^= 0x5a;
  write_file(file, content);
}

void change_length(const fs::path &file, std::ptrdiff_t change) {
  Bytes content = read_file(file);
  content.resize(static_cast<size_t>(static_cast<std::ptrdiff_t>(content.size()) + change), 'x');
  write_file(file, content);
}

class DamagedTree : public testing::TestWithParam<std::tuple<Damage, Form>> {};

TEST_P(DamagedTree, NextStartWritesThatFileAloneAndRemakesItsDirectories) {
  Damage const damage = std::get<0>(GetParam());
  TestLauncher const launcher = unpacked_tree(wide(damage.label), std::get<1>(GetParam()));
  fs::path const damaged = launcher.target / damage.file;
  damage.apply(damaged);
  age_tree(launcher.target);
  auto const times_before = write_times(launcher.target, Entries::files_and_directories);

  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(tree_records()));
  EXPECT_NE(write_time(damaged), old_time) << "the damaged file is written";
  for (const auto &[name, time] : times_before) {
    if (name == damage.file || !fs::is_regular_file(launcher.target / name)) continue;
    EXPECT_EQ(write_time(launcher.target / name), time) << utf8(name) << " is left alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedTree,
    testing::Combine(testing::Values(
        Damage{"deleted", L"readme.txt", [](const fs::path &f) { fs::remove(f); }},
        Damage{"deleted_with_its_directories", L"data\\deep\\er\\still\\leaf.txt",
               [](const fs::path &f) { fs::remove_all(f.parent_path().parent_path()); }},
        Damage{"one_byte_changed", L"data\\chunk_and_one.bin",
               [](const fs::path &f) { change_byte(f, 32768); }},
        Damage{"main_program_changed", L"app.exe", [](const fs::path &f) { change_byte(f, 200); }},
        Damage{"one_byte_longer", L"readme.txt", [](const fs::path &f) { change_length(f, 1); }},
        Damage{"one_byte_shorter", L"data\\chunk.bin", [](const fs::path &f) { change_length(f, -1); }},
        Damage{"emptied", L"data\\deep\\big.bin", [](const fs::path &f) { change_length(f, -100000); }}),
    testing::ValuesIn(both_forms)),
    [](const testing::TestParamInfo<std::tuple<Damage, Form>> &param_info) {
      return std::string(std::get<0>(param_info.param).label) + "_" + form_name(std::get<1>(param_info.param));
    });

// ------------------------------------------------------------- checksum rule

/// One record, `file.bin`, between the main program and `after.txt` (and
/// the fillers), over a file in place (or none). Without the list the
/// stored checksum alone decides: a missing or empty file counts as 0, and
/// the record's size is not compared. With the list a file of another
/// length is never current and an empty one is when the list calls it
/// empty, whatever its checksum. A record whose content does not give its
/// stored checksum ends every start that writes it before the child
/// starts: without the list the file is written in place, with it the
/// file in place is kept.
struct ChecksumCase {
  const char *label;
  std::optional<Bytes> in_place;
  Bytes content;
  std::uint32_t stored;
  bool written_plain;
  bool written_listed;
  bool content_gives_stored;
};

void PrintTo(const ChecksumCase &checksum_case, std::ostream *os) { *os << checksum_case.label; }

class ChecksumRule : public testing::TestWithParam<std::tuple<ChecksumCase, Form>> {};

TEST_P(ChecksumRule, StoredChecksumAndTheFormDecideWhetherTheFileIsWritten) {
  auto const &[c, form] = GetParam();
  bool const written = form == Form::listed ? c.written_listed : c.written_plain;
  std::vector<RawRecord> records = {raw(u"app.exe", sample_app()), {u"file.bin", c.content, c.stored},
                                    raw(u"after.txt", bytes_of("after"))};
  std::vector<Record> fillers;
  add_fillers(&fillers);
  for (const Record &filler : fillers) records.push_back(raw(filler.name, filler.content));
  TestLauncher const launcher = make_test_launcher(wide(std::string(c.label) + "_" + form_name(form)),
                                                   raw_payload(records, form));
  fs::path const file = launcher.target / L"file.bin";
  if (c.in_place) write_file(file, *c.in_place);

  {
    // Held without write sharing, the file in place shows whether this
    // start opens it for writing: without the list when it comes to it,
    // with the list before anything is written.
    Held const held = c.in_place ? hold_open(file, FILE_SHARE_READ) : Held();
    RunResult const result = run_launcher(launcher);
    if (written && c.in_place) {
      EXPECT_EQ(result.exit_code, 2u);
      if (form == Form::listed) {
        EXPECT_EQ(result.err, in_use_error(file));
        EXPECT_EQ(tree_contents(launcher.target), (Tree{{L"file.bin", *c.in_place}})) << "nothing was changed";
      } else {
        EXPECT_EQ(result.err, open_for_writing_error(file.wstring()));
      }
    } else if (written && !c.content_gives_stored) {
      EXPECT_EQ(result.exit_code, 2u);
      EXPECT_EQ(result.err, checksum_error(file));
    } else {
      EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
      EXPECT_EQ(result.err, "");
    }
  }
  RunResult const again = run_launcher(launcher);
  if (written && !c.content_gives_stored) {
    EXPECT_EQ(again.exit_code, 2u) << again.out << again.err;
    EXPECT_EQ(again.out, "") << "no child started";
    EXPECT_EQ(again.err, checksum_error(file));
    if (form == Form::plain)
      EXPECT_EQ(read_file(file), c.content);
    else if (c.in_place)
      EXPECT_EQ(read_file(file), *c.in_place) << "the file in place is kept";
    else
      EXPECT_FALSE(fs::exists(file));
    return;
  }
  EXPECT_EQ(again.exit_code, 0u) << again.out << again.err;
  if (written)
    EXPECT_EQ(read_file(file), c.content);
  else if (c.in_place)
    EXPECT_EQ(read_file(file), *c.in_place);
  else
    EXPECT_FALSE(fs::exists(file));
  // A record passed over leaves the stream at the next record.
  EXPECT_EQ(read_file(launcher.target / L"after.txt"), bytes_of("after"));
  for (const Record &filler : fillers) EXPECT_EQ(read_file(launcher.target / wstr(filler.name)), filler.content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksumRule,
    testing::Combine(
        testing::Values(
            ChecksumCase{"empty_in_place_stored_1", Bytes{}, Bytes{}, 1, true, false, true},
            ChecksumCase{"empty_in_place_stored_0", Bytes{}, bytes_of("new"), 0, false, true, false},
            ChecksumCase{"missing_stored_0", std::nullopt, bytes_of("new"), 0, false, true, false},
            ChecksumCase{"content_in_place_stored_0", bytes_of("old"), bytes_of("new"), 0, true, true, false},
            ChecksumCase{"crc_zero_in_place_stored_1", crc_zero_content, crc_zero_content, 1, false, false, true},
            // The stored form of a CRC-32 of 0 is 1: no content gives 0.
            ChecksumCase{"crc_zero_in_place_stored_0", crc_zero_content, crc_zero_content, 0, true, true, false},
            ChecksumCase{"right_content_wrong_checksum", bytes_of("same"), bytes_of("same"),
                         crc(bytes_of("same")) ^ 1u, true, true, false},
            ChecksumCase{"same_length_other_content", bytes_of("abcd"), bytes_of("abce"),
                         crc(bytes_of("abce")), true, true, true},
            // Without the list the stored size is not compared: a checksum
            // that matches the file in place keeps it, whatever the record
            // holds. With the list the length differs, so it is written,
            // and its content does not give that checksum.
            ChecksumCase{"checksum_of_the_file_in_place", bytes_of("in place, longer"), bytes_of("new"),
                         crc(bytes_of("in place, longer")), false, true, false}),
        testing::ValuesIn(both_forms)),
    [](const testing::TestParamInfo<std::tuple<ChecksumCase, Form>> &param_info) {
      return std::string(std::get<0>(param_info.param).label) + "_" + form_name(std::get<1>(param_info.param));
    });

// ------------------------------------------------- files that cannot be written

/// How a start that meets a file it cannot write ends.
enum class Blocked {
  /// With the open-for-writing message when it comes to that file: the
  /// files before it in the stream are written, none after it.
  in_stream_order,
  /// With the open-for-writing message from a writer thread: the other
  /// files, written at the same time, are each whole, cut short where the
  /// start ended, or not there.
  on_a_writer,
  /// Before anything is written, with the open-for-writing message.
  before_writing,
  /// Before anything is written, with the message for a file in use.
  in_use,
};

struct BlockedCase {
  const char *label;
  const wchar_t *name;  // the record after the main program, content "new"
  Held (*block)(const fs::path &file);
  Blocked plain;
  Blocked listed;
};

void PrintTo(const BlockedCase &blocked_case, std::ostream *os) { *os << blocked_case.label; }

class BlockedFile : public testing::TestWithParam<std::tuple<BlockedCase, Form>> {};

TEST_P(BlockedFile, EndsTheStartWithTheOpenForWritingOrTheInUseMessage) {
  auto const &[c, form] = GetParam();
  Blocked const expected = form == Form::listed ? c.listed : c.plain;
  std::vector<Record> records = {
      {u"app.exe", sample_app()}, {u16(c.name), bytes_of("new")}, {u"after.txt", bytes_of("after")}};
  add_fillers(&records);
  TestLauncher const launcher =
      make_test_launcher(wide(std::string(c.label) + "_" + form_name(form)), payload_of(records, form));
  Held const held = c.block(launcher.target / c.name);
  // A file held without any sharing cannot be read: the entries and their
  // write times show what a start changed.
  age_tree(launcher.target);
  WriteTimes const before = write_times(launcher.target, Entries::files_and_directories);
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  fs::path const blocked = full_path(launcher, c.name);
  EXPECT_EQ(result.err, expected == Blocked::in_use ? in_use_error(blocked) : open_for_writing_error(blocked));
  switch (expected) {
    case Blocked::in_stream_order:
      EXPECT_EQ(read_file(launcher.target / L"app.exe"), sample_app()) << "files written before stay";
      for (size_t i = 2; i < records.size(); ++i)
        EXPECT_FALSE(fs::exists(launcher.target / wstr(records[i].name))) << utf8(wstr(records[i].name));
      break;
    case Blocked::on_a_writer:
      for (size_t i = 0; i < records.size(); ++i) {
        if (i == 1) continue;
        fs::path const file = launcher.target / wstr(records[i].name);
        if (fs::exists(file)) {
          EXPECT_TRUE(is_beginning_of(read_file(file), records[i].content)) << utf8(wstr(records[i].name));
        }
      }
      break;
    case Blocked::before_writing:
    case Blocked::in_use:
      EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), before) << "nothing was written";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedFile,
    testing::Combine(
        testing::Values(
            BlockedCase{"other_content_held_without_write_sharing", L"data\\file.txt",
                        [](const fs::path &f) {
                          write_file(f, bytes_of("old"));
                          return hold_open(f, FILE_SHARE_READ | FILE_SHARE_DELETE);
                        },
                        Blocked::in_stream_order, Blocked::in_use},
            // Held with no sharing at all, even the right content cannot be
            // read for its checksum, so the file counts as missing, or with
            // the list as not current.
            BlockedCase{"right_content_held_without_any_sharing", L"file.txt",
                        [](const fs::path &f) {
                          write_file(f, bytes_of("new"));
                          return hold_open(f, 0);
                        },
                        Blocked::in_stream_order, Blocked::in_use},
            // The file in place cannot be there: a listed start finds the
            // file where its folder goes before it writes anything.
            BlockedCase{"file_where_a_directory_goes", L"blocker\\file.txt",
                        [](const fs::path &f) {
                          write_file(f.parent_path(), bytes_of("a file"));
                          return Held();
                        },
                        Blocked::in_stream_order, Blocked::before_writing},
            BlockedCase{"directory_with_the_file_name", L"taken",
                        [](const fs::path &f) {
                          fs::create_directories(f / L"inner");
                          return Held();
                        },
                        Blocked::in_stream_order, Blocked::before_writing}),
        testing::ValuesIn(both_forms)),
    [](const testing::TestParamInfo<std::tuple<BlockedCase, Form>> &param_info) {
      return std::string(std::get<0>(param_info.param).label) + "_" + form_name(std::get<1>(param_info.param));
    });

TEST(Extract, RunningMainProgramDoesNotStopAStart) {
  TestLauncher const launcher = unpacked_tree(L"running_program", Form::plain);
  StartedProcess const running =
      start_process((launcher.target / L"app.exe").wstring(), {L"--sleep-ms=60000"});
  Sleep(500);  // let it get going; the check below shows it still runs
  age_tree(launcher.target);
  auto const times_before = write_times(launcher.target, Entries::files_and_directories);

  RunResult const result = run_launcher(launcher);
  bool const still_running = WaitForSingleObject(running.process, 0) == WAIT_TIMEOUT;
  TerminateProcess(running.process, 0);
  WaitForSingleObject(running.process, 10000);
  CloseHandle(running.process);

  EXPECT_TRUE(still_running) << "the program ran during the whole start";
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), times_before);
}

// ---------------------------------------------------------- empty payloads

TEST(Extract, PayloadWhoseFirstRecordIsTheEndRecordWritesNothing) {
  TestLauncher const launcher = make_test_launcher(L"end_record_only", payload_writer::write_payload({}));
  // With a record list as well: no record is no main program, whichever
  // way the data is read, and the message says so, not the launch.
  TestLauncher const listed =
      make_test_launcher(L"end_record_only_listed", fast_payload({}, Form::listed));
  for (const TestLauncher *each : {&launcher, &listed}) {
    RunResult const result = run_launcher(*each);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, attached data holds no files.\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(each->target));
  }
}

// ----------------------------------------------------------- refused names

struct RefusedCase {
  const char *label;
  const wchar_t *name;  // "{m}" stands for a file name unique to the case
};

void PrintTo(const RefusedCase &refused_case, std::ostream *os) { *os << refused_case.label; }

class RefusedName : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedName, EndsTheStartBeforeAnythingIsWrittenForIt) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), std::nullopt);
  std::wstring const marker = L"escaped-" + launcher.id;
  std::wstring name = GetParam().name;
  if (size_t const at = name.find(L"{m}"); at != std::wstring::npos) name.replace(at, 3, marker);
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe,
                payload_writer::write_payload({{u"app.exe", sample_app()},
                                               {u16(name), bytes_of("outside")},
                                               {u"after.txt", bytes_of("after")}}));
  fs::path const current = launcher.exe.parent_path() / L"current";
  fs::create_directories(current);

  RunOptions options;
  options.current_directory = current.wstring();
  RunResult const result = run_launcher(launcher, {}, options);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error, attached data holds an unsafe file name '" + utf8(name) + "'.\r\n");
  // Only the record before it was written, and nothing landed around the
  // target directory.
  EXPECT_EQ(tree_contents(launcher.target), expected_tree({{u"app.exe", sample_app()}}));
  EXPECT_TRUE(fs::is_empty(current));
  for (const fs::path &around : {launcher.target.parent_path(), launcher.target.parent_path().parent_path(),
                                 fs::path(L"C:\\")})
    EXPECT_FALSE(fs::exists(around / marker)) << around.string();
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedName,
    testing::Values(RefusedCase{"dot_dot", L".."}, RefusedCase{"dot_dot_then_file", L"..\\{m}"},
                    RefusedCase{"single_dot", L".\\{m}"}, RefusedCase{"dots_and_spaces", L". .\\..\\{m}"},
                    RefusedCase{"dot_dot_inside", L"a\\..\\..\\{m}"},
                    RefusedCase{"dot_dot_inside_slashes", L"a/../../{m}"},
                    RefusedCase{"trailing_dots_and_space", L"a\\.. \\{m}"},
                    RefusedCase{"empty_component", L"a\\\\{m}"}, RefusedCase{"trailing_backslash", L"{m}\\"},
                    RefusedCase{"leading_backslash", L"\\{m}"}, RefusedCase{"leading_slash", L"/{m}"},
                    RefusedCase{"unc_path", L"\\\\localhost\\C$\\{m}"},
                    RefusedCase{"drive_relative", L"C:{m}"}, RefusedCase{"drive_absolute", L"C:\\{m}"},
                    RefusedCase{"data_stream", L"app.exe:{m}"},
                    // Devices take the content and leave no file; trailing dots and
                    // spaces are stripped, so two names would share one file.
                    RefusedCase{"device_in_directory", L"data\\nul"}, RefusedCase{"device_aux", L"aux"},
                    RefusedCase{"device_with_extension", L"COM1.dll"},
                    RefusedCase{"device_superscript", L"com\u00b9.txt"},
                    RefusedCase{"device_space_before_dot", L"nul .txt"},
                    RefusedCase{"device_console", L"data\\con.txt"}, RefusedCase{"device_printer", L"lpt1"},
                    RefusedCase{"trailing_dot", L"data\\{m}."}, RefusedCase{"trailing_space", L"data\\{m} "}),
    [](const testing::TestParamInfo<RefusedCase> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------- control characters

/// A name with a control character, and how the message shows it: each as
/// "\xHH", so that the message stays one line and drives no terminal.
struct ControlCase {
  const char *label;
  std::u16string name;
  std::string shown;
};

void PrintTo(const ControlCase &c, std::ostream *os) { *os << c.label; }

class ControlCharacters : public testing::TestWithParam<std::tuple<ControlCase, Form>> {};

TEST_P(ControlCharacters, EndTheStartWithOneLineThatShowsThemEscaped) {
  auto const &[c, form] = GetParam();
  std::vector<Record> records = {{u"app.exe", sample_app()}, {c.name, bytes_of("named oddly")}};
  add_fillers(&records);
  TestLauncher const launcher =
      make_test_launcher(wide(std::string("control_") + c.label + "_" + form_name(form)), payload_of(records, form));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "") << "no child started";
  EXPECT_EQ(result.err, "Error, attached data holds an unsafe file name '" + c.shown + "'.\r\n");
  EXPECT_TRUE(is_one_line(result.err)) << result.err;
  // The listed names are all checked before anything is written; without
  // the list the records before it are.
  if (form == Form::listed)
    EXPECT_FALSE(fs::exists(launcher.target));
  else
    EXPECT_EQ(tree_contents(launcher.target), expected_tree({records[0]}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ControlCharacters,
    testing::Combine(testing::Values(ControlCase{"escape_sequence", u"a\x1b[2Jb.txt", "a\\x1b[2Jb.txt"},
                                     ControlCase{"line_break", u"lib\\line\nbreak.dll", "lib\\line\\x0abreak.dll"},
                                     ControlCase{"carriage_return", u"x\rError, forged.txt", "x\\x0dError, forged.txt"},
                                     ControlCase{"tab", u"tab\t.txt", "tab\\x09.txt"}),
                     testing::ValuesIn(both_forms)),
    [](const testing::TestParamInfo<std::tuple<ControlCase, Form>> &param_info) {
      return std::string(std::get<0>(param_info.param).label) + "_" + form_name(std::get<1>(param_info.param));
    });

// -------------------------------------------------------- lengths and depth

/// `length` code units: `unit` repeated, with a backslash after every
/// `component` units, ending in a component of at least one unit.
std::wstring nested_name(size_t length, size_t component, wchar_t unit = L'd') {
  std::wstring name;
  while (name.size() < length) {
    size_t const remaining = length - name.size();
    if (remaining > component + 1) name.append(component, unit).push_back(L'\\');
    else name.append(remaining, unit);
  }
  return name;
}

TEST(Extract, DeeplyNestedNameIsWrittenWithEveryLevel) {
  // 1023 code units, the longest name: 511 levels of one-letter directories.
  std::wstring const name = nested_name(1023, 1);
  std::vector<Record> const records = {{u"app.exe", sample_app()}, {u16(name), bytes_of("deep")}};
  TestLauncher const launcher = make_test_launcher(L"deep_tree", payload_writer::write_payload(records));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(read_file(full_path(launcher, name)), bytes_of("deep"));
  RunResult const again = run_launcher(launcher);
  EXPECT_EQ(again.exit_code, 0u) << again.out << again.err;
}

TEST(Extract, NameOf1024CodeUnitsEndsTheStart) {
  std::wstring const name(1024, L'n');
  TestLauncher const launcher = make_test_launcher(
      L"name_1024", raw_payload({raw(u"app.exe", sample_app()), raw(u16(name), bytes_of("long")),
                                 raw(u"after.txt", bytes_of("after"))}));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.err, "Error, attached data holds a file name longer than 1023 characters: '" +
                            std::string(1023, 'n') + "'.\r\n");
  EXPECT_EQ(tree_contents(launcher.target), expected_tree({{u"app.exe", sample_app()}}));
}

/// A first record whose full path is `path_length` code units long, under a
/// target directory of `target_length` (made long with a long {PID}).
struct LengthCase {
  const char *label;
  size_t target_length;  // 0: the test launcher's own
  size_t path_length;
  const char *message;   // "%s" stands for the name, "%p" for the path; null: success
};

void PrintTo(const LengthCase &length_case, std::ostream *os) { *os << length_case.label; }

class PathLength : public testing::TestWithParam<LengthCase> {};

TEST_P(PathLength, LongPathsEndTheStartBeforeAnythingIsWritten) {
  LengthCase const c = GetParam();
  TestLauncher launcher = make_test_launcher(wide(c.label), std::nullopt);
  if (c.target_length != 0) {
    // {PID} comes from KORBIX_ONEFILE_PARENT: any run of digits.
    fs::path const folder = launcher.target.parent_path().parent_path();
    size_t const base = folder.wstring().size() + 1;
    size_t const level = launcher.target.filename().wstring().size() + 1;
    launcher.id = L"1" + std::wstring(c.target_length - base - level - 1, L'0');
    launcher.target = folder / launcher.id / launcher.target.filename();
  }
  size_t const name_length = c.path_length - launcher.target.wstring().size() - 1;
  std::wstring const name = nested_name(name_length - 8, 200) + L"\\app.exe";
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe,
                payload_writer::write_payload({{u16(name), sample_app()}}));
  ASSERT_EQ(full_path(launcher, name).size(), c.path_length);

  RunResult const result = run_launcher(launcher);
  if (c.message == nullptr) {
    // The path is kept and the file written. Wine's CreateProcessW cannot
    // start a program by a path this long ("File not found"), so how the
    // run ends is not examined.
    EXPECT_EQ(result.err.find("longer than"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(full_path(launcher, name)), sample_app());
    return;
  }
  std::string expected = c.message;
  if (size_t const at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, utf8(name));
  if (size_t const at = expected.find("%p"); at != std::string::npos)
    expected.replace(at, 2, utf8(full_path(launcher, name)));
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.err, expected);
  EXPECT_FALSE(fs::exists(launcher.target));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PathLength,
    testing::Values(
        LengthCase{"main_program_path_1023", 0, 1023, nullptr},
        LengthCase{"main_program_path_1024", 0, 1024,
                   "Error, main program path '%p' is longer than 1023 characters.\r\n"},
        LengthCase{"file_path_4095", 3500, 4095,
                   "Error, main program path '%p' is longer than 1023 characters.\r\n"},
        LengthCase{"file_path_4096", 3500, 4096,
                   "Error, target path for '%s' is longer than 4095 characters.\r\n"}),
    [](const testing::TestParamInfo<LengthCase> &param_info) { return std::string(param_info.param.label); });

}  // namespace
