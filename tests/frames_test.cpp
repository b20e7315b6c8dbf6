// A listed start that must write decodes only the frames that hold bytes
// of the files still to be written: a frame of current files only is never
// decoded, so damage in it cannot fail the start, while damage in a frame
// that a file to be written needs still ends the start with its message.
// Nothing else at a start reads the whole data (the stamp names the
// payload by its list and its length, and the loader checks no checksum of
// the exe), so a start that succeeds over a damaged frame never decoded it.
// The payloads are cut into frames by hand, at known places: a frame of
// the main program, one of many small files, a file split over three
// frames whose last one it shares with another file, and a last frame
// with the end record. Each case starts a good launcher once, then makes
// one file stale and starts a launcher of the same target whose payload
// has one frame damaged. A new version seeded from the old one decodes
// only what changed.
#include <gtest/gtest.h>

#include <map>

#include "payload/payload_writer.h"
#include "rules/config_format.h"
#include "rules/payload_format.h"
#include "tests/support/files.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/stored_config.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// The records in stream order, and the frames they are cut into.
constexpr std::size_t small_file_count = 12;
constexpr std::size_t first_small = 1;
constexpr std::size_t split_file = first_small + small_file_count;
constexpr std::size_t shares_with_split = split_file + 1;
constexpr std::size_t tail_file = shares_with_split + 1;

enum FrameIndex { main_frame, small_files_frame, split_head_frame, split_middle_frame, shared_frame, last_frame };
constexpr const char *frame_names[] = {"the main program's",
                                       "the small files'",
                                       "the split file's head",
                                       "the split file's middle",
                                       "the split file's tail and another file's",
                                       "the last, with the end record"};

// Incompressible content: zstd stores it in raw blocks, so a byte changed
// in the middle of a frame is content, which the frame's checksum catches.
std::vector<Record> frames_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (std::size_t i = 0; i < small_file_count; ++i)
    records.push_back(
        {u"small\\" + u16(std::to_wstring(i)) + u".txt", pseudo_random(2000 + 13 * i, 300 + i, incompressible)});
  records.push_back({u"split.bin", pseudo_random(144u << 10, 400, incompressible)});
  records.push_back({u"shares.txt", pseudo_random(6000, 401, incompressible)});
  records.push_back({u"tail.txt", pseudo_random(4000, 402, incompressible)});
  add_verify_list(&records);
  return records;
}

/// Where record `i` begins in the record stream of `records`.
std::uint64_t record_start(const std::vector<Record> &records, std::size_t i) {
  std::uint64_t at = 0;
  for (std::size_t r = 0; r < i; ++r)
    at += payload_format::record_header_size(records[r].name.size()) + records[r].content.size();
  return at;
}

/// The stream positions where frames 1 … 5 begin: each frame below 128 KiB
/// but the main program's, the split file cut twice inside its content.
std::vector<std::uint64_t> frame_cuts(const std::vector<Record> &records) {
  std::uint64_t const split_content =
      record_start(records, split_file) + payload_format::record_header_size(records[split_file].name.size());
  return {record_start(records, first_small), record_start(records, split_file), split_content + (40u << 10),
          split_content + (88u << 10), record_start(records, tail_file)};
}

struct FramedPayload {
  Bytes payload;
  std::vector<std::size_t> frame_at;    // where each data frame begins in `payload`
  std::vector<std::size_t> frame_size;  // its compressed bytes
};

/// The listed payload of `records` in frames cut at `cuts`.
FramedPayload framed_payload(const std::vector<Record> &records, const std::vector<std::uint64_t> &cuts) {
  Bytes const stream = payload_writer::encode_records(records);
  payload_writer::FrameOptions options;
  options.level = 3;
  std::vector<Bytes> frames;
  std::uint64_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::uint64_t const to = k < cuts.size() ? cuts[k] : stream.size();
    frames.push_back(payload_writer::compress_frame(
        std::span<const std::uint8_t>(stream.data() + from, static_cast<std::size_t>(to - from)), options));
    from = to;
  }
  std::vector<payload_writer::ListedRecord> list;
  for (const Record &record : records)
    list.push_back({record.name, record.content.size(), payload_writer::stored_checksum(record.content)});
  Bytes data = payload_writer::encode_record_list(list, payload_writer::data_frames(frames));
  FramedPayload framed;
  for (const Bytes &frame : frames) {
    framed.frame_at.push_back(payload_format::magic_size + data.size());
    framed.frame_size.push_back(frame.size());
    append(&data, frame);
  }
  framed.payload = payload_writer::wrap_container(data);
  return framed;
}

/// `framed`'s payload with one byte in the middle of each of `frames` changed.
Bytes damaged(const FramedPayload &framed, std::initializer_list<FrameIndex> frames) {
  Bytes payload = framed.payload;
  for (FrameIndex k : frames) payload[framed.frame_at[k] + framed.frame_size[k] / 2] ^= 0x40;
  return payload;
}

enum class Staleness { removed, changed };

/// Makes the file at `path` stale: gone, or one byte of it changed.
void make_stale(const fs::path &path, Staleness how) {
  if (how == Staleness::removed) {
    fs::remove(path);
    return;
  }
  Bytes content = read_file(path);
  content[content.size() / 2] ^= 0x01;
  write_file(path, content);
}

const std::string undecodable = "Error, couldn't decode attached data.\r\n";

struct NeededFrameCase {
  const char *label;
  std::size_t stale_record;
  Staleness how;
  FrameIndex damaged_frame;
  bool needs_damaged_frame;  // the start must fail with the frame's message
};

void PrintTo(const NeededFrameCase &c, std::ostream *os) { *os << c.label; }

class NeededFrames : public testing::TestWithParam<NeededFrameCase> {};

TEST_P(NeededFrames, OnlyTheFramesOfTheFilesToWriteAreDecoded) {
  NeededFrameCase const &c = GetParam();
  std::vector<Record> const records = frames_records();
  FramedPayload const framed = framed_payload(records, frame_cuts(records));
  ASSERT_EQ(framed.frame_at.size(), 6u);
  TestLauncher const good = make_test_launcher(wide(std::string("needed_") + c.label + "_good"), framed.payload);
  RunResult const first = run_launcher(good, {L"--verify=list.txt"});
  ASSERT_TRUE(child_found_an_exact_tree(first)) << first.out << first.err;

  make_stale(good.target / wstr(records[c.stale_record].name), c.how);
  Tree const before = tree_contents(good.target);
  TestLauncher launcher =
      make_test_launcher(wide(std::string("needed_") + c.label), damaged(framed, {c.damaged_frame}));
  launcher.id = good.id;
  launcher.target = good.target;
  RunResult const result = run_launcher(launcher, {L"--verify=list.txt"});
  std::string const why = std::string("damaged: ") + frame_names[c.damaged_frame] + " frame";
  if (c.needs_damaged_frame) {
    EXPECT_EQ(result.exit_code, 2u) << why << ": " << result.out << result.err;
    EXPECT_EQ(result.out, undecodable) << why << ", no child started";
    EXPECT_EQ(tree_contents(good.target), before) << "nothing put in place";
  } else {
    EXPECT_TRUE(child_found_an_exact_tree(result)) << why << ": " << result.out << result.err;
    EXPECT_EQ(tree_contents(good.target), expected_tree(records));
  }
}

NeededFrameCase const needed_frame_cases[] = {
    // A frame of current files only is not decoded, however many it holds.
    {"small_files_damaged_tail_changed", tail_file, Staleness::changed, small_files_frame, false},
    {"main_program_damaged_shares_removed", shares_with_split, Staleness::removed, main_frame, false},
    // Nor is the frame with the end record when no file to write lies in it.
    {"last_damaged_small_file_removed", first_small + 5, Staleness::removed, last_frame, false},
    // A current file split over frames is passed over in every one of them,
    // even where its last frame is decoded for the file sharing it.
    {"split_head_damaged_shares_changed", shares_with_split, Staleness::changed, split_head_frame, false},
    {"split_middle_damaged_shares_removed", shares_with_split, Staleness::removed, split_middle_frame, false},
    // A frame that holds a file to write is decoded, and its damage tells.
    {"small_files_damaged_one_of_them_removed", first_small + 5, Staleness::removed, small_files_frame, true},
    {"split_middle_damaged_split_changed", split_file, Staleness::changed, split_middle_frame, true},
    {"split_head_damaged_split_removed", split_file, Staleness::removed, split_head_frame, true},
    // A frame shared by a current file and one to write is decoded.
    {"shared_damaged_split_changed", split_file, Staleness::changed, shared_frame, true},
    {"shared_damaged_shares_removed", shares_with_split, Staleness::removed, shared_frame, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NeededFrames, testing::ValuesIn(needed_frame_cases),
                         [](const testing::TestParamInfo<NeededFrameCase> &param) {
                           return std::string(param.param.label);
                         });

// A second version whose one changed file lies in the frame it shares with
// the split file: once the unchanged files are linked from the first
// version, the frames that hold only them are not decoded.
TEST(NeededFramesOfAnUpdate, AreOnlyThoseOfTheFilesNotSeeded) {
  std::vector<Record> one = frames_records();
  one.pop_back();
  std::vector<Record> two = one;
  two[shares_with_split].content = pseudo_random(6000, 501, incompressible);
  add_verify_list(&one);
  add_verify_list(&two);
  fs::path const temp = fresh_directory(L"needed_frames_update");
  auto const version_launcher = [&](const std::wstring &name, const Bytes &payload, const std::u16string &version) {
    TestLauncher launcher = make_test_launcher(name, payload);
    put_stored_config(launcher.exe, stored_fields_config({{config_format::target_field, u"{TEMP}\\Rocket\\{VERSION}"},
                                                          {config_format::company_field, u"Quillory"},
                                                          {config_format::product_field, u"Rocket"},
                                                          {config_format::version_field, version}}));
    return launcher;
  };
  RunResult const first =
      run_launcher(version_launcher(L"needed_update_v1", framed_payload(one, frame_cuts(one)).payload, u"1.0.0.0"),
                   {L"--verify=list.txt"}, with_temp(temp));
  ASSERT_TRUE(child_found_an_exact_tree(first)) << first.out << first.err;

  // The shared frame and the last one (the list the child checks changed
  // too) are needed; every other frame is damaged.
  FramedPayload const framed = framed_payload(two, frame_cuts(two));
  Bytes const payload = damaged(framed, {main_frame, small_files_frame, split_head_frame, split_middle_frame});
  RunResult const second =
      run_launcher(version_launcher(L"needed_update_v2", payload, u"2.0.0.0"), {L"--verify=list.txt"}, with_temp(temp));
  EXPECT_TRUE(child_found_an_exact_tree(second)) << second.out << second.err;
  EXPECT_EQ(tree_contents(temp / L"Rocket" / L"2.0.0.0"), expected_tree(two));
}

}  // namespace
