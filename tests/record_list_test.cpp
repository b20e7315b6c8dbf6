// Payloads with a record list in front of their data: a start over an
// intact tree checks the files and decodes nothing, a start that must write
// decodes only what it needs, and a list that disagrees with the records, or
// names what may not be unpacked, ends the start before the child.
#include <gtest/gtest.h>

#include <functional>

#include "payload/payload_writer.h"
#include "rules/record_list.h"
#include "tests/support/files.h"
#include "tests/support/held_file.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"
#include "tests/support/small_frames.h"

using namespace test_support;
using payload_writer::ListedRecord;
using payload_writer::Record;

namespace {

std::vector<Record> listed_tree() {
  return {{u"app.exe", sample_app()},
          {u"readme.txt", bytes_of("read me\r\n")},
          {u"data\\big.bin", pseudo_random(700000, 1)},  // past what the writer threads take
          {u"data\\deep\\leaf.txt", bytes_of("leaf")},
          {u"data\\empty.dat", {}}};
}

std::vector<ListedRecord> list_of(const std::vector<Record> &records) {
  std::vector<ListedRecord> listed;
  for (const Record &record : records)
    listed.push_back({record.name, record.content.size(), payload_writer::stored_checksum(record.content)});
  return listed;
}

/// A payload whose list is `list` and whose data frame is `data` (the record
/// list of `records`, unless given).
Bytes payload_with_list(const std::vector<ListedRecord> &list, const Bytes &data) {
  Bytes frames = payload_writer::encode_record_list_v1(list);
  append(&frames, data);
  return payload_writer::wrap_container(frames);
}

Bytes data_frame(const std::vector<Record> &records) {
  return payload_writer::compress_frame(payload_writer::encode_records(records));
}

const std::string mismatch = "Error, attached data's record list does not match its records.\r\n";

TEST(RecordList, WarmStartChecksTheFilesAndDecodesNothing) {
  std::vector<Record> const records = listed_tree();
  TestLauncher const launcher = make_test_launcher(L"list_warm", payload_writer::write_listed_payload(records));
  RunResult const first = run_launcher(launcher);
  ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records));

  // The same list over a data frame that cannot be decoded: a start that
  // decoded anything would fail.
  Bytes garbage(4096, 0x5a);
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, payload_with_list(list_of(records), garbage));
  age_tree(launcher.target);
  WriteTimes const before = write_times(launcher.target, Entries::files_and_directories);
  RunResult const warm = run_launcher(launcher);
  EXPECT_EQ(warm.exit_code, 0u) << warm.out << warm.err;
  EXPECT_NE(warm.out.find("argument 0: "), std::string::npos) << "the main program was started";
  // An empty file in place is current: nothing is made again.
  EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), before);

  // Once a file with content must be written, the data is needed.
  fs::remove(launcher.target / L"data\\deep\\leaf.txt");
  RunResult const repair = run_launcher(launcher);
  EXPECT_EQ(repair.exit_code, 2u);
  EXPECT_EQ(repair.out, "Error, couldn't decode attached data.\r\n");
}

struct Disagreement {
  const char *label;
  std::function<void(std::vector<ListedRecord> &)> change;
};

void PrintTo(const Disagreement &d, std::ostream *os) { *os << d.label; }

class ListAgainstRecords : public testing::TestWithParam<Disagreement> {};

TEST_P(ListAgainstRecords, ADisagreementEndsTheStartBeforeTheChild) {
  std::vector<Record> const records = listed_tree();
  std::vector<ListedRecord> list = list_of(records);
  GetParam().change(list);
  TestLauncher const launcher =
      make_test_launcher(wide(std::string("list_") + GetParam().label), payload_with_list(list, data_frame(records)));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u) << result.out << result.err;
  EXPECT_EQ(result.out, mismatch);
  EXPECT_EQ(result.out.find("argument 0: "), std::string::npos) << "no child";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListAgainstRecords,
    testing::Values(Disagreement{"name", [](auto &l) { l[1].name = u"readme.TXT"; }},
                    Disagreement{"longer_name", [](auto &l) { l[3].name += u"x"; }},
                    Disagreement{"size", [](auto &l) { l[2].size += 1; }},
                    Disagreement{"huge_size", [](auto &l) { l[2].size = ~0ull; }},
                    Disagreement{"checksum", [](auto &l) { l[1].stored_crc ^= 1; }},
                    Disagreement{"one_more", [](auto &l) { l.push_back({u"more.txt", 1, 7}); }},
                    Disagreement{"one_less_inside", [](auto &l) { l.erase(l.begin() + 3); }},
                    Disagreement{"one_less_at_the_end", [](auto &l) { l.pop_back(); }}),
    [](const testing::TestParamInfo<Disagreement> &param) { return std::string(param.param.label); });

TEST(RecordList, EveryListedNameIsCheckedBeforeAnyFile) {
  std::vector<Record> const records = listed_tree();
  std::vector<ListedRecord> list = list_of(records);
  list[3].name = u"data\\nul";
  TestLauncher const launcher = make_test_launcher(L"list_unsafe", payload_with_list(list, data_frame(records)));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.err, "Error, attached data holds an unsafe file name 'data\\nul'.\r\n");
  EXPECT_FALSE(fs::exists(launcher.target)) << "nothing written, not even the main program";
}

TEST(RecordList, ADamagedListIsPassedOverAndTheDataDecides) {
  std::vector<Record> const records = listed_tree();
  Bytes payload = payload_writer::write_listed_payload(records);
  payload[3 + 8 + 10] ^= 0x01;  // inside the list: its checksum no longer holds
  TestLauncher const launcher = make_test_launcher(L"list_damaged", payload);
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records));
}

// --- Independent frames ---------------------------------------------------

/// The data of `records` in small frames, and the table that says where
/// they lie, to be put together with a list, changed or not.
struct Framed {
  std::vector<ListedRecord> list;
  std::vector<Bytes> frames;
  std::vector<payload_writer::DataFrame> table;
};

Framed framed(const std::vector<Record> &records) {
  Bytes const stream = payload_writer::encode_records(records);
  payload_writer::FramesCompressor compressor(stream.size(), small_frames());
  compressor.add(stream);
  Framed out{list_of(records), compressor.finish(), {}};
  out.table = payload_writer::data_frames(out.frames);
  return out;
}

Bytes payload_of(const Framed &f) {
  Bytes frames = payload_writer::encode_record_list(f.list, f.table);
  for (const Bytes &frame : f.frames) append(&frames, frame);
  return payload_writer::wrap_container(frames);
}

struct FramedCase {
  const char *label;
  std::function<void(Framed &)> change;
  std::function<void(Bytes &)> damage;  // on the whole payload
  std::string out;                      // empty: unpacks exactly and starts the child
};

void PrintTo(const FramedCase &c, std::ostream *os) { *os << c.label; }

class FramedPayload : public testing::TestWithParam<FramedCase> {};

TEST_P(FramedPayload, UnpacksExactlyOrEndsTheStartBeforeTheChild) {
  std::vector<Record> const records = listed_tree();
  Framed f = framed(records);
  ASSERT_GE(f.frames.size(), 10u) << "data\\big.bin spans frames";
  if (GetParam().change) GetParam().change(f);
  Bytes payload = payload_of(f);
  if (GetParam().damage) GetParam().damage(payload);
  TestLauncher const launcher = make_test_launcher(wide(std::string("frames_") + GetParam().label), payload);
  RunResult const result = run_launcher(launcher);
  if (GetParam().out.empty()) {
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_TRUE(tree_contents(launcher.target) == expected_tree(records)) << "unpacked tree differs";
    // A warm start after it finds every file in place.
    EXPECT_EQ(run_launcher(launcher).exit_code, 0u);
  } else {
    EXPECT_EQ(result.exit_code, 2u) << result.out << result.err;
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.out.find("argument 0: "), std::string::npos) << "no child";
  }
}

const std::string undecodable = "Error, couldn't decode attached data.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FramedPayload,
    testing::Values(
        // Decoded on several threads, as the packer writes it.
        FramedCase{"as_packed", {}, {}, ""},
        // A damaged list is passed over: the stream decodes one frame after another.
        FramedCase{"list_damaged", {}, [](Bytes &p) { p[3 + 8 + 30] ^= 0x10; }, ""},
        // A table that disagrees with its own entries is a damaged list too.
        FramedCase{"table_damaged", [](Framed &f) { f.table[0].content += 1; }, {}, ""},
        // Sound tables that disagree with the data.
        FramedCase{"content_moved",
                   [](Framed &f) {
                     f.table[2].content += 1;
                     f.table[3].content -= 1;
                   },
                   {}, mismatch},
        FramedCase{"compressed_moved",
                   [](Framed &f) {
                     f.table[4].compressed += 1;
                     f.table[5].compressed -= 1;
                   },
                   {}, mismatch},
        FramedCase{"past_the_data", [](Framed &f) { f.table.back().compressed += 100; }, {}, mismatch},
        FramedCase{"listed_size_and_table_agree_data_not",
                   [](Framed &f) {
                     f.list[2].size += 1;
                     f.table[5].content += 1;
                   },
                   {}, mismatch},
        // A frame that lies where the table says but cannot be decoded.
        FramedCase{"frame_damaged", {},
                   [](Bytes &p) {
                     record_list::Found const found = record_list::find(p.data() + 3, p.size() - 3);
                     Bytes entries(found.entries_bytes);
                     record_list::Found const list =
                         found.status == record_list::packed ? record_list::unpack(found, entries.data()) : found;
                     record_list::Frame const frame = record_list::read_frame(list, 6);
                     p[3 + list.list_bytes + frame.offset + frame.compressed / 2] ^= 0x55;
                   },
                   undecodable}),
    [](const testing::TestParamInfo<FramedCase> &param) { return std::string(param.param.label); });
TEST(RecordList, AStartWritesNoFileThatTheDataDidNotConfirm) {
  std::vector<Record> const records = listed_tree();
  TestLauncher const launcher = make_test_launcher(L"list_unconfirmed", payload_writer::write_listed_payload(records));
  ASSERT_EQ(run_launcher(launcher).exit_code, 0u);
  // Over the same data, a list that calls a file empty and names one more
  // empty file: only empty files to write, and neither is what the data holds.
  std::vector<ListedRecord> list = list_of(records);
  list[1].size = 0;
  list[1].stored_crc = payload_writer::stored_checksum({});
  list.push_back({u"ghost.txt", 0, payload_writer::stored_checksum({})});
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, payload_with_list(list, data_frame(records)));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u) << result.out << result.err;
  EXPECT_EQ(result.out, mismatch);
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(records)) << "the good copy kept, no file made";
}

struct FoldedNames {
  const char *label;
  std::u16string first, second;
};

void PrintTo(const FoldedNames &f, std::ostream *os) { *os << f.label; }

class NamesWindowsTakesForOne : public testing::TestWithParam<FoldedNames> {};

TEST_P(NamesWindowsTakesForOne, EndTheStartBeforeAnyFileIsWritten) {
  FoldedNames const &names = GetParam();
  std::vector<Record> records = {{u"app.exe", sample_app()}, {names.first, bytes_of("one")}, {names.second, bytes_of("two")}};
  if (names.first == u"main.exe") records.erase(records.begin());  // the main program itself
  TestLauncher const launcher =
      make_test_launcher(wide(std::string("list_folded_") + names.label), payload_writer::write_listed_payload(records));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u) << result.out << result.err;
  EXPECT_EQ(result.err, as_written("Error, attached data holds two file names that Windows takes for one: '" +
                                   utf8(wstr(names.first)) + "' and '" + utf8(wstr(names.second)) + "'.\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(launcher.target)) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesWindowsTakesForOne,
    testing::Values(FoldedNames{"main_program", u"main.exe", u"MAIN.EXE"},
                    FoldedNames{"data_file", u"big1.bin", u"BIG1.BIN"},
                    FoldedNames{"directory", u"lib\\a.dll", u"LIB\\a.dll"},
                    FoldedNames{"separators", u"lib/a.dll", u"LIB\\A.dll"},
                    FoldedNames{"accented", u"caf\u00e9.txt", u"CAF\u00c9.TXT"},
                    FoldedNames{"same", u"twice.txt", u"twice.txt"}),
    [](const testing::TestParamInfo<FoldedNames> &param) { return std::string(param.param.label); });

// The check is a lookup of each name among those before it: a clash of the
// first data file with the last of thousands is found, named in list order.
TEST(RecordList, NamesWindowsTakesForOneFarApartInALongListEndTheStart) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (int i = 0; i < 3000; ++i) {
    std::string const name = "data/f" + std::to_string(i) + ".txt";
    records.push_back({std::u16string(name.begin(), name.end()), bytes_of("x")});
  }
  records.push_back({u"DATA\\F0.TXT", bytes_of("y")});
  TestLauncher const launcher = make_test_launcher(L"list_folded_far_apart", payload_writer::write_listed_payload(records));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u) << result.out << result.err;
  EXPECT_EQ(result.err, as_written("Error, attached data holds two file names that Windows takes for one: "
                                   "'data/f0.txt' and 'DATA\\F0.TXT'.\n"));
  EXPECT_FALSE(fs::exists(launcher.target)) << "nothing written";
}

TEST(RecordList, AnUpdateThatAFileInUseBlocksChangesNothing) {
  auto version = [](const char *text) {
    return std::vector<Record>{{u"app.exe", sample_app()},
                               {u"a_changed.txt", bytes_of(std::string("changed file of ") + text)},
                               {u"z_held.dll", bytes_of(std::string("library of ") + text)}};
  };
  TestLauncher const launcher = make_test_launcher(L"list_in_use", payload_writer::write_listed_payload(version("1.0")));
  ASSERT_EQ(run_launcher(launcher).exit_code, 0u);
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe,
                payload_writer::write_listed_payload(version("2.0")));
  age_tree(launcher.target);
  WriteTimes const before = write_times(launcher.target, Entries::files_and_directories);
  {
    // The running old version holds its library; the file that sorts
    // before it would be written first.
    FileHolder const held(launcher.target / L"z_held.dll", L"open");
    ASSERT_TRUE(held.holding());
    RunResult const blocked = run_launcher(launcher);
    EXPECT_EQ(blocked.exit_code, 2u) << blocked.out << blocked.err;
    EXPECT_EQ(blocked.err, as_written("Error, '" + utf8(launcher.target.wstring()) +
                                      "\\z_held.dll' is in use, the application may still be running: nothing "
                                      "was changed.\n"));
    EXPECT_EQ(blocked.out.find("argument 0: "), std::string::npos) << "no child";
    EXPECT_EQ(tree_contents(launcher.target), expected_tree(version("1.0")));
    EXPECT_EQ(write_times(launcher.target, Entries::files_and_directories), before);
  }
  RunResult const updated = run_launcher(launcher);
  EXPECT_EQ(updated.exit_code, 0u) << updated.out << updated.err;
  EXPECT_EQ(tree_contents(launcher.target), expected_tree(version("2.0")));
}

}  // namespace
