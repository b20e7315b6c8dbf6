/*
 * Turns records into the bytes of a whole payload, in either form. payload_of and fast_payload
 * hand the records straight to the payload writer. raw_payload encodes them into one stream
 * itself, then has that compressed and wrapped in the container, so that a checksum chosen by the
 * test, right or wrong, goes into the record header as given.
 */
#include "tests/support/forms.h"

#include "tests/support/text.h"
#include "tests/support/small_frames.h"

namespace test_support {

namespace {

Bytes raw_stream(const std::vector<RawRecord> &records) {
  Bytes stream;
  for (const RawRecord &record : records) {
    append(&stream, payload_writer::encode_record_header(record.name, record.content.size(), record.stored));
    append(&stream, record.content);
  }
  append(&stream, payload_writer::encode_end_record());
  return stream;
}

Bytes raw_listed_payload(const std::vector<RawRecord> &records) {
  std::vector<payload_writer::ListedRecord> list;
  // List entry and stream header take name, size and checksum from the same record, in the same
  // order, so the two agree even where the checksum is wrong.
  for (const RawRecord &record : records) list.push_back({record.name, record.content.size(), record.stored});
  Bytes const stream = raw_stream(records);
  payload_writer::FramesCompressor compressor(stream.size(), small_frames());
  compressor.add(stream);
  std::vector<Bytes> const frames = compressor.finish();
  // The list stands in front of the frames but is encoded from them, so the compression has to
  // finish first.
  Bytes payload = payload_writer::encode_record_list(list, payload_writer::data_frames(frames));
  for (const Bytes &frame : frames) append(&payload, frame);
  return payload_writer::wrap_container(payload);
}

}  // namespace

std::string form_name(Form form) { return form == Form::listed ? "listed" : "plain"; }

void PrintTo(Form form, std::ostream *os) { *os << form_name(form); }

Bytes payload_of(const std::vector<payload_writer::Record> &records, Form form) {
  return form == Form::listed ? payload_writer::write_listed_payload(records, small_frames())
                              : payload_writer::write_payload(records);
}

Bytes fast_payload(const std::vector<payload_writer::Record> &records, Form form) {
  payload_writer::FrameOptions fast;
  fast.level = 1;
  return form == Form::listed ? payload_writer::write_listed_payload(records, fast)
                              : payload_writer::write_payload(records, fast);
}

RawRecord raw(std::u16string name, Bytes content) {
  // Has to be computed before `content` is moved into the record.
  std::uint32_t const stored = payload_writer::stored_checksum(content);
  return {std::move(name), std::move(content), stored};
}

Bytes raw_payload(const std::vector<RawRecord> &records, Form form) {
  if (form == Form::listed) return raw_listed_payload(records);
  return payload_writer::wrap_container(payload_writer::compress_frame(raw_stream(records)));
}

void add_fillers(std::vector<payload_writer::Record> *records) {
  // Size and seed both change with i: the first file has 300 bytes, the last 300 + 31 * 97 = 3307.
  for (std::size_t i = 0; i < writer_threads_from; ++i)
    records->push_back({u"fill\\" + u16(std::to_wstring(i)) + u".dat", pseudo_random(300 + i * 97, 7000 + i, incompressible)});
}

bool is_filler(const std::wstring &name) { return name.rfind(L"fill\\", 0) == 0; }

}  // namespace test_support
