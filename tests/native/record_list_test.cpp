// The record list in front of the data frame: its layout, what a reader
// finds in it, and that decoders pass over it.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>

#include "payload/payload_writer.h"
#include "payload/record_list.h"

namespace {

using payload_writer::Bytes;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(RecordList, IsASkippableFrameWithMarkerEntriesAndChecksum) {
  Bytes const frame = payload_writer::encode_record_list_v1({{u"a\\\u00e9", 3, 0xeb8eba67u}});
  Bytes const expected = {
      0x5b, 0x2a, 0x4d, 0x18,          // skippable frame magic
      32, 0, 0, 0,                     // its content: 32 bytes
      'K', 'R', 'L', '1',              // marker of the lists before the frame table
      1, 0, 0, 0,                      // one record
      3, 0, 'a', 0, '\\', 0, 0xe9, 0,  // 3 name units
      3, 0, 0, 0, 0, 0, 0, 0,          // size
      0x67, 0xba, 0x8e, 0xeb};         // stored CRC-32
  ASSERT_EQ(frame.size(), expected.size() + 4);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin()));
  EXPECT_EQ(record_list::find(frame.data(), frame.size()).status, record_list::sound);
}

TEST(RecordList, ReadsBackEveryRecordInStreamOrder) {
  Bytes const payload = payload_writer::write_listed_payload(
      {{u"app.exe", bytes_of("main")}, {u"d\\\U0001d11e", {}}, {u"x", bytes_of("xyz")}});
  record_list::Found const found = record_list::find(payload.data() + 3, payload.size() - 3);
  ASSERT_EQ(found.status, record_list::sound);
  ASSERT_EQ(found.count, 3u);
  const unsigned char *at = found.entries;
  std::u16string names;
  for (std::uint32_t i = 0; i < found.count; ++i) {
    record_list::Entry entry;
    at = record_list::read_entry(at, &entry);
    for (std::size_t u = 0; u < entry.units; ++u) names += record_list::name_unit(entry, u);
    names += u'|';
    if (i == 2) {
      EXPECT_EQ(entry.size, 3u);
      EXPECT_EQ(entry.stored_crc, 0xeb8eba67u);
    }
  }
  EXPECT_EQ(names, u"app.exe|d\\\U0001d11e|x|");
  EXPECT_EQ(at, payload.data() + 3 + found.frame_bytes - 4);  // the list's checksum follows
}

TEST(RecordList, DecodersPassOverIt) {
  std::vector<payload_writer::Record> const records = {{u"app.exe", bytes_of("main")}, {u"x", bytes_of("xyz")}};
  Bytes const listed = payload_writer::write_listed_payload(records);
  Bytes const content = payload_writer::encode_records(records);
  Bytes decoded(content.size() + 16);
  std::size_t const n = ZSTD_decompress(decoded.data(), decoded.size(), listed.data() + 3, listed.size() - 15);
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

void set_u32(Bytes &bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST_P(DamagedList, IsFoundDamagedOrNotOurs) {
  Bytes frame = payload_writer::encode_record_list_v1({{u"app.exe", 4, 7}, {u"lib\\a.dll", 9, 1}});
  GetParam().apply(frame);
  EXPECT_EQ(record_list::find(frame.data(), frame.size()).status, GetParam().status);
}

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
                 set_u32(f, 12, 3);
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"count_too_low", [](Bytes &f) {
                 set_u32(f, 12, 1);
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"huge_name_length", [](Bytes &f) {
                 f[16] = 0xFF;
                 f[17] = 0xFF;
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged},
        Damage{"zero_unit_in_a_name", [](Bytes &f) {
                 f[18] = 0;
                 f[19] = 0;
                 set_u32(f, f.size() - 4, static_cast<std::uint32_t>(crc32_z(0, f.data() + 8, f.size() - 12)));
               }, record_list::damaged}),
    [](const testing::TestParamInfo<Damage> &param) { return std::string(param.param.label); });

}  // namespace
