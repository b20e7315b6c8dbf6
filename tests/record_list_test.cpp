// Payloads with a record list in front of their data: a start over an
// intact tree checks the files and decodes nothing, a start that must write
// decodes only what it needs, and a list that disagrees with the records, or
// names what may not be unpacked, ends the start before the child.
#include <gtest/gtest.h>

#include <functional>

#include "payload/payload_writer.h"
#include "rules/record_list.h"
#include "tests/support/launcher_files.h"
#include "tests/support/tree.h"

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
  // Only the empty file is made again, as at every start; without decoding.
  EXPECT_TRUE(kept_times(before, write_times(launcher.target, Entries::files_and_directories), L"data\\empty.dat"));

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

payload_writer::FrameOptions small_frames() {
  payload_writer::FrameOptions options;
  options.level = 3;
  options.max_frame_bytes = 64 << 10;
  options.min_frame_bytes = 16 << 10;
  return options;
}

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
                     p[3 + list.frame_bytes + frame.offset + frame.compressed / 2] ^= 0x55;
                   },
                   undecodable}),
    [](const testing::TestParamInfo<FramedCase> &param) { return std::string(param.param.label); });

}  // namespace
