// The payload stream through real launchers: the payloads that unpack in
// full, and the failures, which end the process, with payload resources
// damaged on purpose. Its reads in this process are
// tests/native/payload_reads_test.cpp, in both trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/payloads.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// --- Through the launcher ------------------------------------------------

/// A payload whose main program is the sample application, so that a
/// successful unpack shows in the exit code the child was asked for.
std::vector<Record> runnable_records() {
  return {{u"app.exe", sample_app()},
          {u"data\\one.txt", bytes_of("one\r\n")},
          {u"two.bin", pseudo_random(70000, 5)}};
}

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

class GoodPayload : public testing::TestWithParam<PayloadCase> {};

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
    testing::Values(PayloadCase{"records_split_across_two_frames", records_split_across_two_frames},
                    PayloadCase{"records_after_the_end_record", records_after_the_end_record},
                    PayloadCase{"damaged_frame_behind_the_end_record", damaged_frame_behind_the_end_record},
                    PayloadCase{"trailer_changed", trailer_changed},
                    PayloadCase{"zero_bytes_changed", zero_bytes_changed},
                    PayloadCase{"no_zero_bytes_nor_trailer", no_zero_bytes_nor_trailer},
                    PayloadCase{"raw_frame_window_at_the_limit", raw_frame_window_at_the_limit}),
    [](const testing::TestParamInfo<PayloadCase> &param_info) { return std::string(param_info.param.label); });

// Payloads that the stream cannot decode to the end record (tests/support/payloads.h).

class BadPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(BadPayload, GivesTheDecodeMessageOnStandardOutputAndExitCode2) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), GetParam().resource());
  RunResult const result = run_launcher(launcher);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Resources, BadPayload, testing::ValuesIn(undecodable_payloads()),
    [](const testing::TestParamInfo<PayloadCase> &param_info) { return std::string(param_info.param.label); });

}  // namespace
