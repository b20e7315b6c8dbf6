// The one reader of the decoded record stream, fed the payload writer's
// records in pieces of every size, and cut short in each of its fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "rules/record_stream.h"

namespace {

using payload_writer::Bytes;
using payload_writer::Record;

/// What the reader gave, one line per record: name, size, CRC-32 and the
/// content put together from its pieces; then "end", or where it stopped
/// for want of bytes.
std::string read_in_pieces(const Bytes &stream, std::size_t piece) {
  record_stream::Reader reader;
  record_stream::start(&reader);
  std::string out;
  std::string content;
  // `given` counts the bytes the reader may see so far. `at` is the reader's own place in them,
  // passed by address and never moved here, so bytes left over from one piece are still there when
  // the next is added.
  std::size_t given = 0;
  const unsigned char *at = stream.data();
  for (;;) {
    record_stream::Event const event = record_stream::next(&reader, &at, stream.data() + given);
    switch (event) {
      case record_stream::needs_bytes:
        // Wanting more with the whole stream given means that it was cut. Otherwise the view grows
        // by one piece, so `piece` must be above zero or the loop would never end.
        if (given == stream.size()) return out + "cut short in part " + std::to_string(reader.part);
        given = std::min(stream.size(), given + piece);
        break;
      case record_stream::name_read:
      case record_stream::size_read: break;
      case record_stream::header_read:
        // Names are narrowed unit by unit, which keeps them readable only while the tests use
        // ASCII names.
        out += std::string(reader.name, reader.name + reader.name_units) + " " + std::to_string(reader.size) + " " +
               std::to_string(reader.stored_crc) + " ";
        break;
      case record_stream::content_read:
        // A record without content goes straight to `record_read`, so its line ends in ''.
        EXPECT_GT(reader.piece_bytes, 0u);
        content.append(reader.piece, reader.piece + reader.piece_bytes);
        break;
      case record_stream::record_read:
        out += "'" + content + "'\n";
        content.clear();
        break;
      case record_stream::end_read:
        EXPECT_EQ(reader.bytes, stream.size());
        // Asking again after the end must give the end again, not a request for bytes.
        EXPECT_EQ(record_stream::next(&reader, &at, stream.data() + given), record_stream::end_read);
        return out + "end after " + std::to_string(reader.records);
      case record_stream::name_too_long: return out + "name too long";
    }
  }
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(RecordStream, ReadsEveryRecordWhateverPiecesTheBytesComeIn) {
  // The 300-byte content is longer than every fixed piece size below, so it has to be put together
  // from several reads, and the empty record stands between two full ones.
  std::vector<Record> const records = {
      {u"app.exe", bytes_of("MZ main")}, {u"empty", {}}, {u"lib\\a.dll", bytes_of(std::string(300, 'a'))}};
  Bytes const stream = payload_writer::encode_records(records);
  std::string expected;
  for (const Record &r : records)
    expected += std::string(r.name.begin(), r.name.end()) + " " + std::to_string(r.content.size()) + " " +
                std::to_string(payload_writer::stored_checksum(r.content)) + " '" +
                std::string(r.content.begin(), r.content.end()) + "'\n";
  expected += "end after 3";
  // One byte at a time splits even a single UTF-16 unit; the odd sizes move the breaks through the
  // fields.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{13},
                            stream.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_in_pieces(stream, piece), expected);
  }
}

TEST(RecordStream, SaysWhichFieldAStreamEndsIn) {
  Bytes const stream = payload_writer::encode_records({{u"ab", bytes_of("xyz")}});
  // "ab" and its zero: 6 bytes; the size: 8; the CRC-32: 4; the content: 3.
  struct Cut {
    std::size_t keep;
    record_stream::Part part;
  };
  // The fields end at 6, 14, 18 and 21. A cut right at such an end counts for the next field: 14
  // is in the checksum, and 21 is in the name of a record that never comes.
  for (Cut const cut : {Cut{0, record_stream::in_name}, Cut{3, record_stream::in_name}, Cut{6, record_stream::in_size},
                        Cut{13, record_stream::in_size}, Cut{14, record_stream::in_checksum},
                        Cut{18, record_stream::in_content}, Cut{20, record_stream::in_content},
                        Cut{21, record_stream::in_name}}) {
    SCOPED_TRACE(cut.keep);
    Bytes const cut_short(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut.keep));
    std::string const read = read_in_pieces(cut_short, 5);
    // From 18 bytes on, the record's header text stands before the message, so only the tail is
    // compared.
    EXPECT_EQ(read.substr(read.rfind("cut short")), "cut short in part " + std::to_string(cut.part));
  }
}

TEST(RecordStream, RefusesANameLongerThanTheFormatAllows) {
  // 1023 units is the longest name accepted, 1024 the first refused.
  for (std::size_t units : {std::size_t{1023}, std::size_t{1024}}) {
    SCOPED_TRACE(units);
    Bytes const stream = payload_writer::encode_records({{std::u16string(units, u'n'), bytes_of("x")}});
    std::string const read = read_in_pieces(stream, 64);
    EXPECT_EQ(read.ends_with("name too long"), units > 1023);
  }
}

}  // namespace
