/*
 * Builds payload resources in memory, mostly broken ones, for tests of starts that fail. The
 * damaged payloads begin from one small record list, which is encoded, put into a compressed or
 * hand-made frame, and cut or altered at a chosen place. The two tables at the end hold function
 * pointers with labels, so a payload is made only when its entry is called.
 */
#include "tests/support/payloads.h"

#include <string>

#include "payload/payload_writer.h"
#include "tests/support/frames.h"

namespace test_support {

using payload_writer::Record;

// The caller keeps from <= to <= bytes.size(); slice(frame, 0, 5) gives the bytes at 0 to 4.
Bytes slice(const Bytes &bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

Bytes frame_of(const Bytes &content) {
  payload_writer::FrameOptions options;
  options.level = 3;
  return payload_writer::compress_frame(content, options);
}

Bytes empty_frame() { return hand_frame(window_128k, {raw_block({}, true)}); }

namespace {

Bytes text(const std::string &text) { return Bytes(text.begin(), text.end()); }

/// Records for payloads that fail before any child would start.
std::vector<Record> small_records() {
  return {{u"first.txt", text("hello")}, {u"data\\second.bin", pseudo_random(5000, 6)}};
}

// Takes the last two bytes off the encoded list, so that nothing marks its end. A frame made from
// the result is complete in itself: what fails is the record stream inside it.
Bytes records_without_end(const std::vector<Record> &records) {
  Bytes list = payload_writer::encode_records(records);
  list.resize(list.size() - 2);
  return list;
}

Bytes small_frame() { return frame_of(payload_writer::encode_records(small_records())); }

// The frame magic and the descriptor, but not the fields that it announces.
Bytes cut_inside_the_frame_header() { return concat({text("KAY"), slice(small_frame(), 0, 5)}); }

Bytes cut_inside_the_frame() {
  Bytes const frame = small_frame();
  return concat({text("KAY"), slice(frame, 0, frame.size() / 2)});
}

// The frame ends in zstd's 4-byte checksum of its content, which the stream
// does not need once it has the end record: the cut goes into the last byte
// of the content in front of it.
Bytes cut_before_the_last_frame_byte() {
  Bytes const frame = small_frame();
  return concat({text("KAY"), slice(frame, 0, frame.size() - 4 - 1)});
}

// The cut comes before the wrapping, so a complete container holds half a frame;
// cut_inside_the_frame puts only the magic in front of its half.
Bytes cut_frame_in_a_whole_container() {
  Bytes const frame = small_frame();
  return payload_writer::wrap_container(slice(frame, 0, frame.size() / 2));
}

Bytes no_end_record() { return payload_writer::wrap_container(frame_of(records_without_end(small_records()))); }

Bytes no_end_record_nor_trailer() { return concat({text("KAY"), frame_of(records_without_end(small_records()))}); }

// In zstd's window descriptor the upper five bits are an exponent above 2^10 and the lower three
// add eighths. 0x89 has exponent 17 and one eighth: 2^27 + 2^24 = 150994944 bytes. 0x90 has
// exponent 18 and no eighths.
Bytes raw_frame_window(std::uint8_t window_descriptor) {
  return payload_writer::wrap_container(raw_frame(window_descriptor, payload_writer::encode_records(small_records())));
}
// One eighth above 2^27, and 2^28.
Bytes window_just_above_the_limit() { return raw_frame_window(0x89); }
Bytes window_of_2_28() { return raw_frame_window(0x90); }

Bytes damaged_frame_magic() {
  Bytes resource = payload_writer::wrap_container(small_frame());
  // Index 6 is the fourth byte of the frame magic, behind the three bytes of KAY.
  resource[3 + 3] = 0xFC;  // 28 B5 2F FC
  return resource;
}

Bytes reserved_descriptor_bit() {
  Bytes resource = payload_writer::wrap_container(small_frame());
  // Index 7 is the frame header descriptor, behind KAY and the four magic bytes. zstd reserves bit
  // 3 of it, and a decoder must refuse a frame that sets it.
  resource[3 + 4] |= 0x08;
  return resource;
}

Bytes reserved_block_type() {
  Bytes const list = payload_writer::encode_records(small_records());
  // Type 3 is the block type that zstd reserves; size and content agree, so the type alone is at
  // fault.
  return payload_writer::wrap_container(
      hand_frame(window_128k, {block(3, true, static_cast<std::uint32_t>(list.size()), list)}));
}

}  // namespace

std::vector<PayloadCase> undecodable_payloads() {
  return {{"cut_inside_the_frame_header", cut_inside_the_frame_header},
          {"cut_inside_the_frame", cut_inside_the_frame},
          {"cut_before_the_last_frame_byte", cut_before_the_last_frame_byte},
          {"cut_frame_in_a_whole_container", cut_frame_in_a_whole_container},
          {"no_end_record", no_end_record},
          {"no_end_record_nor_trailer", no_end_record_nor_trailer},
          {"window_just_above_the_limit", window_just_above_the_limit},
          {"window_of_2_28", window_of_2_28},
          {"damaged_frame_magic", damaged_frame_magic},
          {"reserved_descriptor_bit", reserved_descriptor_bit},
          {"reserved_block_type", reserved_block_type}};
}

std::vector<PayloadCase> headerless_resources() {
  // The first two end before the three-byte magic does; the others spoil KAY but go on with a
  // correct zstd magic.
  return {{"one_byte", [] { return Bytes{'K'}; }},
          {"two_bytes", [] { return Bytes{'K', 'A'}; }},
          {"wrong_first", [] { return text("XAY\x28\xb5\x2f\xfd"); }},
          {"wrong_second", [] { return text("KXY\x28\xb5\x2f\xfd"); }},
          {"wrong_third", [] { return text("KAX\x28\xb5\x2f\xfd"); }},
          {"lower_case", [] { return text("kay\x28\xb5\x2f\xfd"); }}};
}

}  // namespace test_support
