// The payload stream: exact reads of the decoded record list. Successful
// reads are checked in this process over payloads in memory; the failures
// end the process, so they are checked through real launchers whose
// payload resource is damaged on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "payload/payload_stream.h"
#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// --- Building payloads ---------------------------------------------------

Bytes slice(const Bytes &bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

/// A frame from the payload writer; a low level keeps the tests quick.
Bytes frame_of(const Bytes &content) {
  payload_writer::FrameOptions options;
  options.level = 3;
  return payload_writer::compress_frame(content, options);
}

// Window descriptors for the frames made by hand (tests/support/frames.h),
// for the shapes the compressor never writes.
constexpr std::uint8_t window_128k = 0x38;      // exponent 7: 2^17 bytes
constexpr std::uint8_t window_at_limit = 0x88;  // exponent 17: 2^27 bytes

/// A frame that decodes to nothing: its header and one empty last block.
Bytes empty_frame() { return hand_frame(window_128k, {raw_block({}, true)}); }

// --- Reads in this process -----------------------------------------------

struct Stream {
  Bytes compressed;  // what follows the magic in the launcher: frames, zero bytes, trailer
  Bytes content;     // the bytes the reads must give
};

struct ReadCase {
  const char *label;
  Stream (*make)();
  /// Sizes of consecutive reads, repeated until the content is used up;
  /// the last read takes what is left.
  std::vector<size_t> reads;
};

void PrintTo(const ReadCase &read_case, std::ostream *os) { *os << read_case.label; }

Bytes big_content() { return pseudo_random(300000, 1); }

Stream in_container(const Bytes &frames, const Bytes &content) {
  Bytes const container = payload_writer::wrap_container(frames);
  return {slice(container, 3, container.size()), content};
}

Stream one_frame() { return in_container(frame_of(big_content()), big_content()); }

Stream ten_bytes_then_the_rest() {
  Bytes const content = big_content();
  return in_container(concat({frame_of(slice(content, 0, 10)), frame_of(slice(content, 10, content.size()))}),
                      content);
}

Stream two_frames() {
  Bytes const content = big_content();
  size_t const split = 140001;  // inside the fifth 32 KiB read
  return in_container(
      concat({frame_of(slice(content, 0, split)), frame_of(slice(content, split, content.size()))}), content);
}

Stream empty_frames_before_and_between() {
  Bytes const content = big_content();
  return in_container(concat({empty_frame(), frame_of(slice(content, 0, 5)), empty_frame(), empty_frame(),
                              frame_of(slice(content, 5, content.size()))}),
                      content);
}

Stream skippable_frame_first() {
  Bytes const content = big_content();
  return in_container(concat({skippable_frame(bytes_of("not part of the records")), frame_of(content)}),
                      content);
}

Stream empty_and_rle_blocks() {
  Bytes const a = pseudo_random(1000, 2);
  Bytes const b = pseudo_random(3, 3);
  Bytes const frame = hand_frame(window_128k, {raw_block({}), raw_block(a), raw_block({}), rle_block('x', 70000),
                                               raw_block({}), raw_block(b, true)});
  return in_container(frame, concat({a, Bytes(70000, 'x'), b}));
}

Stream window_at_the_limit() {
  Bytes const content = pseudo_random(200000, 4);
  return in_container(raw_frame(window_at_limit, content), content);
}

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, DeliverTheDecodedBytesInOrder) {
  Stream const stream = GetParam().make();
  const std::vector<size_t> &reads = GetParam().reads;
  payload_open(stream.compressed.data(), stream.compressed.size());
  Bytes got(stream.content.size());
  size_t done = 0;
  for (size_t i = 0; done < got.size(); ++i) {
    size_t const n = std::min(reads[i % reads.size()], got.size() - done);
    payload_read(got.data() + done, n);
    done += n;
  }
  payload_close();
  // Compared whole: one message on a mismatch, not one per byte.
  auto const differ = std::mismatch(got.begin(), got.end(), stream.content.begin()).first;
  EXPECT_TRUE(differ == got.end()) << "decoded bytes differ from offset " << (differ - got.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, Reads,
    testing::Values(
        // The first decoder call fills the 131072-byte buffer: 3 bytes are
        // left for the 8-byte read, the other 5 come from the next call.
        ReadCase{"refill_inside_an_8_byte_read", one_frame, {131069, 8, 32768}},
        ReadCase{"buffer_used_up_exactly", one_frame, {131072, 1, 32768}},
        ReadCase{"three_byte_reads", one_frame, {3}},
        ReadCase{"record_field_reads", one_frame, {2, 2, 8, 4, 32768}},
        // The first frame ends after 10 bytes, so the decoder call stops
        // there: again 3 bytes left for an 8-byte read.
        ReadCase{"refill_at_a_frame_end", ten_bytes_then_the_rest, {7, 8, 32768}},
        ReadCase{"two_frames_as_one_stream", two_frames, {32768}},
        ReadCase{"empty_frames_before_and_between", empty_frames_before_and_between, {2, 8, 4, 32768}},
        ReadCase{"skippable_frame_first", skippable_frame_first, {2, 8, 4, 32768}},
        ReadCase{"empty_and_rle_blocks", empty_and_rle_blocks, {2, 8, 4, 32768}},
        ReadCase{"window_at_the_limit", window_at_the_limit, {32768}}),
    [](const testing::TestParamInfo<ReadCase> &param_info) { return std::string(param_info.param.label); });

// --- Through the launcher ------------------------------------------------

/// A payload whose main program is the sample application, so that a
/// successful unpack shows in the exit code the child was asked for.
std::vector<Record> runnable_records() {
  return {{u"app.exe", sample_app()},
          {u"data\\one.txt", bytes_of("one\r\n")},
          {u"two.bin", pseudo_random(70000, 5)}};
}

/// Records for payloads that fail before any child would start.
std::vector<Record> small_records() {
  return {{u"first.txt", bytes_of("hello")}, {u"data\\second.bin", pseudo_random(5000, 6)}};
}

Bytes records_without_end(const std::vector<Record> &records) {
  Bytes list = payload_writer::encode_records(records);
  list.resize(list.size() - 2);
  return list;
}

struct LauncherCase {
  const char *label;
  Bytes (*resource)();
};

void PrintTo(const LauncherCase &launcher_case, std::ostream *os) { *os << launcher_case.label; }

// Payloads that unpack in full.

Bytes records_split_across_two_frames() {
  std::vector<Record> const records = runnable_records();
  Bytes const list = payload_writer::encode_records(records);
  // Inside the second record's first name code unit.
  size_t const split =
      payload_writer::encode_record_header(records[0].name, 0, 0).size() + records[0].content.size() + 1;
  return payload_writer::wrap_container(
      concat({frame_of(slice(list, 0, split)), frame_of(slice(list, split, list.size()))}));
}

Bytes records_after_the_end_record() {
  // More than a buffer's worth behind the end record, in the same frame.
  std::vector<Record> const behind = {{u"behind.txt", pseudo_random(200000, 7)}};
  return payload_writer::wrap_container(frame_of(
      concat({payload_writer::encode_records(runnable_records()), payload_writer::encode_records(behind)})));
}

Bytes damaged_frame_behind_the_end_record() {
  // The first frame ends with the end record, and a decoder call stops at a
  // frame's end; one more call would meet the damaged magic and fail.
  Bytes behind = frame_of(bytes_of("never decoded"));
  behind[0] = 0x27;
  return payload_writer::wrap_container(concat({frame_of(payload_writer::encode_records(runnable_records())), behind}));
}

Bytes trailer_changed() {
  Bytes resource = payload_writer::write_payload(runnable_records());
  std::fill(resource.end() - 8, resource.end(), std::uint8_t{0xEE});
  return resource;
}

Bytes zero_bytes_changed() {
  Bytes resource = payload_writer::write_payload(runnable_records());
  std::fill(resource.end() - 12, resource.end() - 8, std::uint8_t{0xAB});
  return resource;
}

Bytes no_zero_bytes_nor_trailer() {
  return concat({bytes_of("KAY"), frame_of(payload_writer::encode_records(runnable_records()))});
}

Bytes raw_frame_window_at_the_limit() {
  return payload_writer::wrap_container(
      raw_frame(window_at_limit, payload_writer::encode_records(runnable_records())));
}

class GoodPayload : public testing::TestWithParam<LauncherCase> {};

TEST_P(GoodPayload, UnpacksEveryRecordInFrontOfTheEndRecordAndStartsTheChild) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), GetParam().resource());
  RunResult const result = run_launcher(launcher, {L"--exit-code=7"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 7u);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find("Error, "), std::string::npos) << result.out;
  ASSERT_TRUE(fs::exists(launcher.target));
  EXPECT_TRUE(tree_contents(launcher.target) == expected_tree(runnable_records())) << "unpacked tree differs";
}

INSTANTIATE_TEST_SUITE_P(
    Resources, GoodPayload,
    testing::Values(LauncherCase{"records_split_across_two_frames", records_split_across_two_frames},
                    LauncherCase{"records_after_the_end_record", records_after_the_end_record},
                    LauncherCase{"damaged_frame_behind_the_end_record", damaged_frame_behind_the_end_record},
                    LauncherCase{"trailer_changed", trailer_changed},
                    LauncherCase{"zero_bytes_changed", zero_bytes_changed},
                    LauncherCase{"no_zero_bytes_nor_trailer", no_zero_bytes_nor_trailer},
                    LauncherCase{"raw_frame_window_at_the_limit", raw_frame_window_at_the_limit}),
    [](const testing::TestParamInfo<LauncherCase> &param_info) { return std::string(param_info.param.label); });

// Payloads that the stream cannot decode to the end record.

Bytes small_frame() { return frame_of(payload_writer::encode_records(small_records())); }

// The frame magic and the descriptor, but not the fields that it announces.
Bytes cut_inside_the_frame_header() { return concat({bytes_of("KAY"), slice(small_frame(), 0, 5)}); }

Bytes cut_inside_the_frame() {
  Bytes const frame = small_frame();
  return concat({bytes_of("KAY"), slice(frame, 0, frame.size() / 2)});
}

// The frame ends in zstd's 4-byte checksum of its content, which the stream
// does not need once it has the end record: the cut goes into the last byte
// of the content in front of it.
Bytes cut_before_the_last_frame_byte() {
  Bytes const frame = small_frame();
  return concat({bytes_of("KAY"), slice(frame, 0, frame.size() - 4 - 1)});
}

Bytes cut_frame_in_a_whole_container() {
  Bytes const frame = small_frame();
  return payload_writer::wrap_container(slice(frame, 0, frame.size() / 2));
}

Bytes no_end_record() { return payload_writer::wrap_container(frame_of(records_without_end(small_records()))); }

Bytes no_end_record_nor_trailer() {
  return concat({bytes_of("KAY"), frame_of(records_without_end(small_records()))});
}

Bytes raw_frame_window(std::uint8_t window_descriptor) {
  return payload_writer::wrap_container(
      raw_frame(window_descriptor, payload_writer::encode_records(small_records())));
}
// One eighth above 2^27, and 2^28.
Bytes window_just_above_the_limit() { return raw_frame_window(0x89); }
Bytes window_of_2_28() { return raw_frame_window(0x90); }

Bytes damaged_frame_magic() {
  Bytes resource = payload_writer::wrap_container(small_frame());
  resource[3 + 3] = 0xFC;  // 28 B5 2F FC
  return resource;
}

Bytes reserved_descriptor_bit() {
  Bytes resource = payload_writer::wrap_container(small_frame());
  resource[3 + 4] |= 0x08;
  return resource;
}

Bytes reserved_block_type() {
  Bytes const list = payload_writer::encode_records(small_records());
  return payload_writer::wrap_container(
      hand_frame(window_128k, {block(3, true, static_cast<std::uint32_t>(list.size()), list)}));
}

class BadPayload : public testing::TestWithParam<LauncherCase> {};

TEST_P(BadPayload, GivesTheDecodeMessageOnStandardOutputAndExitCode2) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), GetParam().resource());
  RunResult const result = run_launcher(launcher);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Resources, BadPayload,
    testing::Values(LauncherCase{"cut_inside_the_frame_header", cut_inside_the_frame_header},
                    LauncherCase{"cut_inside_the_frame", cut_inside_the_frame},
                    LauncherCase{"cut_before_the_last_frame_byte", cut_before_the_last_frame_byte},
                    LauncherCase{"cut_frame_in_a_whole_container", cut_frame_in_a_whole_container},
                    LauncherCase{"no_end_record", no_end_record},
                    LauncherCase{"no_end_record_nor_trailer", no_end_record_nor_trailer},
                    LauncherCase{"window_just_above_the_limit", window_just_above_the_limit},
                    LauncherCase{"window_of_2_28", window_of_2_28},
                    LauncherCase{"damaged_frame_magic", damaged_frame_magic},
                    LauncherCase{"reserved_descriptor_bit", reserved_descriptor_bit},
                    LauncherCase{"reserved_block_type", reserved_block_type}),
    [](const testing::TestParamInfo<LauncherCase> &param_info) { return std::string(param_info.param.label); });

}  // namespace
