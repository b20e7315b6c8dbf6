// The record list in front of the data frame: its layout, what a reader
// finds in it, and that decoders pass over it.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rules/payload_format.h"
#include "payload/payload_writer.h"
#include "rules/record_list.h"
#include "tests/support/small_frames.h"

using test_support::small_frames;

namespace {

using payload_writer::Bytes;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(RecordList, IsASkippableFrameWithMarkerEntriesAndChecksum) {
  // The entry takes 2 bytes for the name's length, 6 for the name, 8 for the size and 4 for the
  // CRC. With marker, count and the list's own checksum that makes the 32 bytes in the frame's
  // size field.
  Bytes const frame = payload_writer::encode_record_list_v1({{u"a\\\u00e9", 3, 0xeb8eba67u}});
  Bytes const expected = {
      0x5b, 0x2a, 0x4d, 0x18,          // skippable frame magic
      32, 0, 0, 0,                     // its content: 32 bytes
      'K', 'R', 'L', '1',              // marker of the lists before the frame table
      1, 0, 0, 0,                      // one record
      3, 0, 'a', 0, '\\', 0, 0xe9, 0,  // 3 name units
      3, 0, 0, 0, 0, 0, 0, 0,          // size
      0x67, 0xba, 0x8e, 0xeb};         // stored CRC-32
  // The last four bytes are the list's checksum. They are not compared here, but find() would call
  // the list damaged if they were wrong.
  ASSERT_EQ(frame.size(), expected.size() + 4);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin()));
  EXPECT_EQ(record_list::find(frame.data(), frame.size()).status, record_list::sound);
}

TEST(RecordList, ReadsBackEveryRecordInStreamOrder) {
  Bytes const payload = payload_writer::write_listed_payload(
      {{u"app.exe", bytes_of("main")}, {u"d\\\U0001d11e", {}}, {u"x", bytes_of("xyz")}});
  // The list begins three bytes into the payload. find() may be given more than the list;
  // list_bytes tells where it ends.
  record_list::Found const found = record_list::find(payload.data() + 3, payload.size() - 3);
  ASSERT_EQ(found.status, record_list::sound);
  ASSERT_EQ(found.count, 3u);
  const unsigned char *at = found.entries;
  std::u16string names;
  for (std::uint32_t i = 0; i < found.count; ++i) {
    record_list::Entry entry;
    // Entries differ in length with their names, so the next one is reached through the address
    // that read_entry returns.
    at = record_list::read_entry(at, &entry);
    for (std::size_t u = 0; u < entry.units; ++u) names += record_list::name_unit(entry, u);
    names += u'|';
    if (i == 2) {
      EXPECT_EQ(entry.size, 3u);
      EXPECT_EQ(entry.stored_crc, 0xeb8eba67u);
    }
  }
  EXPECT_EQ(names, u"app.exe|d\\\U0001d11e|x|");
  EXPECT_EQ(at, payload.data() + 3 + found.list_bytes - 4);  // the list's checksum follows
}

TEST(RecordList, DecodersPassOverIt) {
  std::vector<payload_writer::Record> const records = {{u"app.exe", bytes_of("main")}, {u"x", bytes_of("xyz")}};
  Bytes const listed = payload_writer::write_listed_payload(records);
  Bytes const content = payload_writer::encode_records(records);
  Bytes decoded(content.size() + 16);
  // The 15 bytes left out are the three in front of the list and twelve behind the last zstd
  // frame. ZSTD_decompress skips the skippable frame by itself and decodes what follows.
  std::size_t const n = ZSTD_decompress(decoded.data(), decoded.size(), listed.data() + 3, listed.size() - 15);
  // An error comes back as a very large size, so it must be ruled out before n is used as a
  // length.
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  decoded.resize(n);
  EXPECT_EQ(decoded, content);
}

struct Damage {
  const char *label;
  std::function<void(Bytes &)> apply;  // on the list frame alone
  record_list::Status status;
};

void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.label; }

class DamagedList : public testing::TestWithParam<Damage> {};

// Writes little-endian over four existing bytes; at + 4 must not pass the end. 0xFD2FB528 becomes
// 28 B5 2F FD, the magic of an ordinary zstd frame.
void set_u32(Bytes &bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST_P(DamagedList, IsFoundDamagedOrNotOurs) {
  // This list has 80 bytes: frame header from 0, marker from 8, count at 12, the first name's
  // length at 16 and its units from 18, checksum in the last four. The cases below rely on these
  // positions, so a change of layout must move them too.
  Bytes frame = payload_writer::encode_record_list_v1({{u"app.exe", 4, 7}, {u"lib\\a.dll", 9, 1}});
  GetParam().apply(frame);
  EXPECT_EQ(record_list::find(frame.data(), frame.size()).status, GetParam().status);
}

// Absent means that the magic or the marker is not that of a known list. Damaged means that both
// match but the sizes, the checksum or the entries do not hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedList,
    testing::Values(
        Damage{"sound", [](Bytes &) {}, record_list::sound},
        Damage{"other_skippable_magic", [](Bytes &f) { f[0] = 0x50; }, record_list::absent},
        Damage{"data_frame_first", [](Bytes &f) { set_u32(f, 0, 0xFD2FB528u); }, record_list::absent},
        Damage{"other_marker", [](Bytes &f) { f[11] = '3'; }, record_list::absent},
        Damage{"cut_short", [](Bytes &f) { f.resize(f.size() - 5); }, record_list::damaged},
        Damage{"frame_size_past_the_end", [](Bytes &f) { set_u32(f, 4, 0xFFFFFFF0u); }, record_list::damaged},
        Damage{"frame_size_below_fixed", [](Bytes &f) { set_u32(f, 4, 6); }, record_list::damaged},
        Damage{"checksum", [](Bytes &f) { f.back() ^= 1; }, record_list::damaged},
        Damage{"name_changed", [](Bytes &f) { f[18] = 'b'; }, record_list::damaged},
        // Recomputed checksums: the layout itself must hold.
        Damage{"count_too_high", [](Bytes &f) {
                 // Two entries are there, so a third would begin at byte 76, where the checksum
                 // lies.
                 set_u32(f, 12, 3);
                 // The checksum covers the frame's content without its own four bytes: here 68
                 // bytes, from 8 to 75.
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"count_too_low", [](Bytes &f) {
                 // With one entry counted, the 32 bytes of the second are left over before the
                 // checksum, which is damage too.
                 set_u32(f, 12, 1);
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"huge_name_length", [](Bytes &f) {
                 // 65535 units would be 131,070 bytes of name, far past the end of this 80-byte
                 // frame.
                 f[16] = 0xFF;
                 f[17] = 0xFF;
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"zero_unit_in_a_name", [](Bytes &f) {
                 // The first letter of "app.exe" becomes zero. All lengths still add up, so the
                 // name itself must be checked.
                 f[18] = 0;
                 f[19] = 0;
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged}),
    [](const testing::TestParamInfo<Damage> &param) { return std::string(param.param.label); });

}  // namespace

// --- The frame table and the compressed entries --------------------------

namespace {

/// Records whose stream of about 300 KB is cut into frames of at most 64 KiB.
std::vector<payload_writer::Record> framed_records() {
  // A formula makes the bytes, so each run builds the same stream. A record's header takes 14
  // bytes and 2 for each name unit: 28 for "app.exe", so with its 4 bytes of content this record
  // begins at 32.
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  return {{u"app.exe", bytes_of("main")}, {u"lib\\big.bin", big}, {u"z.txt", Bytes(100000, 'z')}};
}

// Finds the list of a payload and unpacks compressed entries. The buffer is the caller's, so that
// the entries outlive this call; it is left alone when the list is plain, absent or damaged.
record_list::Found found_in(const Bytes &payload, Bytes &entries) {
  record_list::Found found = record_list::find(payload.data() + 3, payload.size() - 3);
  if (found.status == record_list::packed) {
    entries.resize(found.entries_bytes);
    found = record_list::unpack(found, entries.data());
  }
  return found;
}

}  // namespace

TEST(FrameTable, TellsWhereEveryFrameLiesAndWhichRecordItBeginsIn) {
  std::vector<payload_writer::Record> const records = framed_records();
  Bytes const payload = payload_writer::write_listed_payload(records, small_frames());
  Bytes entries;
  record_list::Found const found = found_in(payload, entries);
  ASSERT_EQ(found.status, record_list::sound);
  // 300,094 bytes of records (32 + 200,036 + 100,024 + 2) in five frames
  // of at most 64 KiB: 60,019 bytes each, the last one 60,018.
  ASSERT_EQ(found.frames, 5u);
  Bytes const stream = payload_writer::encode_records(records);
  std::uint64_t position = 0;
  // Frame offsets count from the end of the list, where the data frames begin.
  const std::uint8_t *const data = payload.data() + 3 + found.list_bytes;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> starts;
  for (std::uint32_t f = 0; f < found.frames; ++f) {
    record_list::Frame const frame = record_list::read_frame(found, f);
    Bytes decoded(frame.content);
    // Each frame is decoded alone from its own offset, so a reader can start at one without
    // decoding those before it.
    ASSERT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), data + frame.offset, frame.compressed), frame.content);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), stream.begin() + static_cast<long>(position)));
    // The offset counts from the start of the record's header, not of its content. Frame 1 begins
    // at 60,019 and record 1 at 32, which gives 59,987; frame 4 begins at 240,076 and record 2 at
    // 200,068, which gives 40,008.
    starts.emplace_back(frame.record, frame.record_offset);
    position += frame.content;
  }
  EXPECT_EQ(position, stream.size());
  // The big record (32 to 200,068) spans frames 1 to 4: they begin inside it.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> const expected = {
      {0, 0}, {1, 59987}, {1, 120006}, {1, 180025}, {2, 40008}};
  EXPECT_EQ(starts, expected);
}

TEST(FrameTable, APlainDecoderReadsTheFramesOneAfterAnother) {
  std::vector<payload_writer::Record> const records = framed_records();
  Bytes const payload = payload_writer::write_listed_payload(records, small_frames());
  Bytes const content = payload_writer::encode_records(records);
  Bytes decoded(content.size() + 16);
  std::size_t const n = ZSTD_decompress(decoded.data(), decoded.size(), payload.data() + 3, payload.size() - 15);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  decoded.resize(n);
  EXPECT_EQ(decoded, content);
}

TEST(FrameTable, FramesAreCutByDecodedBytesAlone) {
  payload_writer::FrameOptions options;  // 32 MiB at most, 4 MiB at least, four when that allows
  options.first_frame_bytes = 0;         // no lead frames: the next test has them
  struct Case {
    std::uint64_t stream;
    std::vector<std::uint64_t> frames;
  };
  std::uint64_t const mib = 1 << 20;
  // Frames are even, with leftover bytes going one each to the first ones. 9 MiB in four would
  // fall below the minimum, so it is cut in two. 160 MiB and one byte is too much for five frames
  // of 32 MiB: six of 27,962,026 leave 5 bytes over, so five frames get one more.
  for (const Case &c : std::vector<Case>{{3 * mib, {3 * mib}},
                                         {9 * mib, {9 * mib / 2, 9 * mib / 2}},
                                         {16 * mib + 3, {4 * mib + 1, 4 * mib + 1, 4 * mib + 1, 4 * mib}},
                                         {100 * mib, {25 * mib, 25 * mib, 25 * mib, 25 * mib}},
                                         {160 * mib + 1, {27962027, 27962027, 27962027, 27962027, 27962027, 27962026}}})
    EXPECT_EQ(payload_writer::frame_contents(c.stream, options), c.frames) << c.stream;
  // A maximum of zero turns the cutting off.
  options.max_frame_bytes = 0;
  EXPECT_EQ(payload_writer::frame_contents(100 * mib, options), std::vector<std::uint64_t>{100 * mib});
}

TEST(FrameTable, SeveralFramesBeginWithSmallLeadFramesThatDouble) {
  payload_writer::FrameOptions const options;  // lead frames from 1 MiB
  struct Case {
    std::uint64_t stream;
    std::vector<std::uint64_t> frames;
  };
  std::uint64_t const mib = 1 << 20;
  // Where there are several frames, these cases take a lead as long as its double is smaller than
  // a frame cut without leads. For 100 MiB that frame is 25 MiB: 8 passes with 16, 16 fails with
  // 32, and the 85 MiB left are cut in four.
  for (const Case &c : std::vector<Case>{
           // One frame stays one frame.
           {3 * mib, {3 * mib}},
           // Frames of 4.5 MiB: leads of 1 and 2 MiB, then 6 MiB in two frames as without leads
           // (the minimum alone would leave it one frame of 6).
           {9 * mib, {1 * mib, 2 * mib, 3 * mib, 3 * mib}},
           {100 * mib, {1 * mib, 2 * mib, 4 * mib, 8 * mib, 85 * mib / 4, 85 * mib / 4, 85 * mib / 4, 85 * mib / 4}},
           // 250 MiB: eight frames of 31.25 MiB; the leads then leave 235.
           {250 * mib, {1 * mib, 2 * mib, 4 * mib, 8 * mib, 235 * mib / 8, 235 * mib / 8, 235 * mib / 8, 235 * mib / 8,
                        235 * mib / 8, 235 * mib / 8, 235 * mib / 8, 235 * mib / 8}},
           // 238 MiB: eight frames of 29.75 MiB; the 223 MiB after the leads in eight too, not in
           // seven of 31.9 MiB, larger than any frame without leads.
           {238 * mib, {1 * mib, 2 * mib, 4 * mib, 8 * mib, 223 * mib / 8, 223 * mib / 8, 223 * mib / 8,
                        223 * mib / 8, 223 * mib / 8, 223 * mib / 8, 223 * mib / 8, 223 * mib / 8}}})
    EXPECT_EQ(payload_writer::frame_contents(c.stream, options), c.frames) << c.stream;
  // Lead frames of their own size, and none at all.
  payload_writer::FrameOptions other = options;
  // Leads of 3, 6 and 12 MiB make 21, which leaves 79 for the four even frames.
  other.first_frame_bytes = 3 * mib;
  EXPECT_EQ(payload_writer::frame_contents(100 * mib, other),
            (std::vector<std::uint64_t>{3 * mib, 6 * mib, 12 * mib, 79 * mib / 4, 79 * mib / 4, 79 * mib / 4, 79 * mib / 4}));
  other.first_frame_bytes = 0;
  EXPECT_EQ(payload_writer::frame_contents(100 * mib, other), (std::vector<std::uint64_t>(4, 25 * mib)));
}

TEST(FrameTable, EntriesAreStoredCompressedWhereThatIsSmaller) {
  std::vector<payload_writer::ListedRecord> many;
  // The parts shared by the names make the entries compress well. Names also repeat: records 0 and
  // 676 are both "data\d0\fileaa.txt", and the list still reads as sound.
  for (int i = 0; i < 2000; ++i)
    many.push_back({u"data\\d" + std::u16string(1, static_cast<char16_t>(u'0' + i / 1000)) + u"\\file" +
                        std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                        std::u16string(1, static_cast<char16_t>(u'a' + i / 26 % 26)) + u".txt",
                    static_cast<std::uint64_t>(i % 700), 0x1000u + static_cast<std::uint32_t>(i)});
  // The contents in the frame table must add up to the whole record stream, or the list reads as
  // damaged: a header and the content for each record, and 2 bytes at the end. The compressed size
  // of 100 is made up, as no data frame follows here.
  std::uint64_t stream = 2;
  for (const auto &r : many) stream += payload_format::record_header_size(r.name.size()) + r.size;
  Bytes const packed = payload_writer::encode_record_list(many, {{100, stream}});
  Bytes const plain = payload_writer::encode_record_list(many, {{100, stream}}, false);
  EXPECT_LT(packed.size() * 3, plain.size());
  // Compressed entries cannot be walked yet: find() answers packed and gives the size of the
  // buffer that unpack() fills.
  record_list::Found const found = record_list::find(packed.data(), packed.size());
  ASSERT_EQ(found.status, record_list::packed);
  Bytes entries(found.entries_bytes);
  record_list::Found const unpacked = record_list::unpack(found, entries.data());
  ASSERT_EQ(unpacked.status, record_list::sound);
  EXPECT_EQ(unpacked.count, 2000u);
  EXPECT_EQ(record_list::find(plain.data(), plain.size()).status, record_list::sound);
  // Unpacking must give the plain list's entries byte for byte, so that the same reading code
  // serves both.
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), record_list::find(plain.data(), plain.size()).entries));
  // A tiny list is stored as it is.
  Bytes const tiny = payload_writer::encode_record_list({{u"a", 1, 2}}, {{9, 2 * 2 + 12 + 1 + 2}});
  EXPECT_EQ(record_list::find(tiny.data(), tiny.size()).status, record_list::sound);
}

struct TableDamage {
  const char *label;
  std::function<void(std::vector<payload_writer::DataFrame> &)> change;  // the table as written
};

void PrintTo(const TableDamage &damage, std::ostream *os) { *os << damage.label; }

class DamagedFrameTable : public testing::TestWithParam<TableDamage> {};

// A table that disagrees with its own entries, under a sound checksum, is
// a damaged list.
TEST_P(DamagedFrameTable, MakesTheListDamaged) {
  std::vector<payload_writer::ListedRecord> const list = {{u"app.exe", 4, 7}, {u"lib\\a.dll", 90000, 1}};
  // 28 + 4 + 32 + 90,000 + 2 = 90,066 bytes, so each of the two frames holds 45,033.
  std::uint64_t const stream = payload_format::record_header_size(7) + 4 + payload_format::record_header_size(9) + 90000 + 2;
  std::vector<payload_writer::DataFrame> frames = {{100, stream / 2}, {200, stream - stream / 2}};
  Bytes const sound = payload_writer::encode_record_list(list, frames, false);
  ASSERT_EQ(record_list::find(sound.data(), sound.size()).status, record_list::sound);
  // The table is changed before it is encoded, so the checksum is made over the wrong values and
  // cannot give the damage away.
  GetParam().change(frames);
  Bytes const damaged = payload_writer::encode_record_list(list, frames, false);
  EXPECT_EQ(record_list::find(damaged.data(), damaged.size()).status, record_list::damaged);
}

// The contents must match the stream's length, and no frame may be empty, decoded or compressed.
// In huge_content a 64-bit sum wraps: 45,033 + (2^64 - 6) comes to 45,027.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFrameTable,
    testing::Values(TableDamage{"no_frames", [](auto &f) { f.clear(); }},
                    TableDamage{"content_short", [](auto &f) { f[1].content -= 1; }},
                    TableDamage{"content_long", [](auto &f) { f[0].content += 1; }},
                    TableDamage{"empty_frame", [](auto &f) { f.insert(f.begin() + 1, {10, 0}); }},
                    TableDamage{"empty_compressed", [](auto &f) { f[1].compressed = 0; }},
                    TableDamage{"huge_content", [](auto &f) { f[1].content = ~0ull - 5; }}),
    [](const testing::TestParamInfo<TableDamage> &param) { return std::string(param.param.label); });

struct ListBytesDamage {
  const char *label;
  std::size_t at;     // byte of the list's content (after the frame header)
  std::uint8_t xor_with;
};

TEST(FrameTable, FieldsChangedUnderASoundChecksumMakeTheListDamaged) {
  std::vector<payload_writer::ListedRecord> const list = {{u"app.exe", 4, 7}, {u"lib\\a.dll", 90000, 1}};
  std::uint64_t const stream = payload_format::record_header_size(7) + 4 + payload_format::record_header_size(9) + 90000 + 2;
  Bytes const sound = payload_writer::encode_record_list(list, {{100, stream / 2}, {200, stream - stream / 2}}, false);
  // Offsets in the list's content: marker 0, count 4, frames 8, stored 12,
  // entries 16, the table from 20 (36 bytes a frame: offset, compressed,
  // content, record, offset in the record).
  for (const ListBytesDamage &d : std::vector<ListBytesDamage>{{"frame count", 8, 1},
                                                               {"stored size", 12, 1},
                                                               {"second offset", 20 + 36, 1},
                                                               {"first offset", 20, 1},
                                                               {"first record", 20 + 24, 1},
                                                               {"second record", 20 + 36 + 24, 1},
                                                               {"second offset in record", 20 + 36 + 28, 1},
                                                               {"packed but not compressed", 16, 1}}) {
    Bytes damaged = sound;
    // The frame header's 8 bytes come before the list's content. XOR with 1 is sure to change the
    // byte, and the fresh copy keeps one round's damage out of the next.
    damaged[8 + d.at] ^= d.xor_with;
    set_u32(damaged, damaged.size() - 4,
            static_cast<std::uint32_t>(crc32_z(0, damaged.data() + 8, damaged.size() - 12)));
    record_list::Found const found = record_list::find(damaged.data(), damaged.size());
    // The extra byte keeps the buffer from being empty when entries_bytes is zero.
    Bytes entries(found.entries_bytes + 1);
    // A changed size can make a plain list look packed. find() may then answer packed, and it is
    // unpack() that has to find the damage.
    record_list::Status const status =
        found.status == record_list::packed ? record_list::unpack(found, entries.data()).status : found.status;
    EXPECT_EQ(status, record_list::damaged) << d.label;
  }
}
