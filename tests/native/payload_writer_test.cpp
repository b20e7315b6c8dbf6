// The payload writer's container, record layout and frame, read back by
// independent means: byte offsets, libzstd's frame header and the zstd tool.
#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "payload/payload_writer.h"

namespace {

using payload_writer::Bytes;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::uint64_t read_le(const Bytes &bytes, std::size_t offset, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

/// The frame between the magic and the four zero bytes and trailer.
Bytes frame_of(const Bytes &payload) { return Bytes(payload.begin() + 3, payload.end() - 12); }

/// Decodes `frame` with the zstd command-line tool.
Bytes decode_with_zstd_tool(const Bytes &frame) {
  std::filesystem::path const dir = std::filesystem::temp_directory_path() / "payload-writer-test";
  std::filesystem::create_directories(dir);
  std::filesystem::path const in = dir / "frame.zst";
  std::filesystem::path const out = dir / "frame";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(frame.data()),
                                            static_cast<std::streamsize>(frame.size()));
  std::string const command = "zstd -q -d -f " + in.string() + " -o " + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST(PayloadWriter, RecordsAreLaidOutAsTheLauncherReadsThem) {
  Bytes const list = payload_writer::encode_records({{u"a\\\u00e9", bytes_of("xyz")}});
  Bytes const expected = {
      'a', 0, '\\', 0, 0xe9, 0, 0, 0,  // name, UTF-16LE, zero code unit
      3, 0, 0, 0, 0, 0, 0, 0,          // size, 64-bit little-endian
      0x67, 0xba, 0x8e, 0xeb,          // CRC-32 of "xyz", little-endian
      'x', 'y', 'z',                   // content
      0, 0};                           // end record
  EXPECT_EQ(list, expected);
}

TEST(PayloadWriter, StoredChecksumIsTheCrcWithZeroGivenAsOne) {
  EXPECT_EQ(payload_writer::stored_checksum({}), 1u);
  EXPECT_EQ(payload_writer::stored_checksum(bytes_of("xyz")), 0xeb8eba67u);
  // Four bytes whose CRC-32 is 0, found by running the CRC backwards.
  Bytes const zero_crc = {0x9d, 0x0a, 0xd9, 0x6d};
  ASSERT_EQ(crc32_z(0, zero_crc.data(), zero_crc.size()), 0u);
  EXPECT_EQ(payload_writer::stored_checksum(zero_crc), 1u);
}

TEST(PayloadWriter, ContainerHasMagicFrameZerosAndTrailer) {
  Bytes const payload = payload_writer::write_payload({{u"main.exe", bytes_of("MZ")}});
  ASSERT_GT(payload.size(), 15u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 7), (Bytes{'K', 'A', 'Y', 0x28, 0xb5, 0x2f, 0xfd}));
  EXPECT_EQ(read_le(payload, payload.size() - 12, 4), 0u);
  EXPECT_EQ(read_le(payload, payload.size() - 8, 8), payload.size() - 8);
}

TEST(PayloadWriter, FrameDecodesWithTheZstdToolToTheRecordList) {
  std::vector<payload_writer::Record> const records = {
      {u"main.exe", Bytes(100000, 'M')}, {u"data\\empty", {}}, {u"data\\x", bytes_of("hello")}};
  Bytes const payload = payload_writer::write_payload(records);
  EXPECT_EQ(decode_with_zstd_tool(frame_of(payload)), payload_writer::encode_records(records));
}

TEST(PayloadWriter, FrameRecordsItsSizeAndAWindowNoLargerThanNeeded) {
  struct Case {
    std::size_t content;
    unsigned long long max_window;
  };
  for (Case const c : {Case{2, 1024}, Case{5000, 8192}, Case{(1u << 20) + 1, 1u << 21}}) {
    Bytes const frame = payload_writer::compress_frame(Bytes(c.content, 7));
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.frameContentSize, c.content);
    EXPECT_LE(header.windowSize, c.max_window) << c.content;
  }
}

TEST(PayloadWriter, WindowLogIsCappedForTheDecoder) {
  EXPECT_EQ(payload_writer::window_log_for(0, 27), 10u);
  EXPECT_EQ(payload_writer::window_log_for(1025, 27), 11u);
  EXPECT_EQ(payload_writer::window_log_for(std::uint64_t{1} << 27, 27), 27u);
  EXPECT_EQ(payload_writer::window_log_for((std::uint64_t{1} << 27) + 1, 27), 27u);
  EXPECT_EQ(payload_writer::window_log_for(std::uint64_t{1} << 40, 27), 27u);
}

TEST(PayloadWriter, LargeContentKeepsTheWindowWithinTheDecodersLimit) {
  payload_writer::FrameOptions options;
  options.level = 1;
  options.long_distance = true;
  Bytes const frame = payload_writer::compress_frame(Bytes((std::size_t{1} << 27) + 4096, 0), options);
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_LE(header.windowSize, std::uint64_t{1} << 27);
  EXPECT_EQ(header.frameContentSize, (std::uint64_t{1} << 27) + 4096);
}

TEST(PayloadWriter, OutputDoesNotDependOnTheNumberOfThreads) {
  // Enough varied content for several compression jobs.
  Bytes content;
  for (std::uint32_t i = 0; i < 24000000; ++i) content.push_back(static_cast<std::uint8_t>((i * 7919u) >> 13));
  payload_writer::FrameOptions one, many;
  one.level = many.level = 3;
  one.threads = 1;
  many.threads = 8;
  // Compared as a whole: a difference printed byte by byte would be huge.
  EXPECT_TRUE(payload_writer::compress_frame(content, one) == payload_writer::compress_frame(content, many));
  // Also when the content is split into many jobs that the workers share.
  one.job_size = many.job_size = std::size_t{1} << 20;
  Bytes const split = payload_writer::compress_frame(content, one);
  EXPECT_TRUE(split == payload_writer::compress_frame(content, many));
  EXPECT_FALSE(split == payload_writer::compress_frame(content, {.level = 3, .threads = 1}));
}

}  // namespace
