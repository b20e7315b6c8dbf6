// The payload stream's reads in this process, in both trees: exact reads
// of the decoded record list over payloads in memory, across the decoder's
// buffer, frame ends, empty and skippable frames and hand-made blocks. Its
// failures end the process: tests/native/payload_failures_test.cpp here,
// tests/payload_stream_test.cpp through real launchers under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "payload/payload_stream.h"
#include "payload/payload_writer.h"
#include "tests/support/frames.h"
#include "tests/support/payloads.h"

using namespace test_support;

namespace {

Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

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
  return in_container(concat({skippable_frame(text_bytes("not part of the records")), frame_of(content)}),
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

}  // namespace
