// Names and sizes at the edges, unpacked for real: names beyond ASCII and
// beyond the Basic Multilingual Plane, full paths beyond the 260-character
// limit, an error message that names a non-ASCII path, and a file of more
// than 4 GiB.
#include <gtest/gtest.h>

#include <fstream>

#include "payload/payload_writer.h"
#include "tests/support/content.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

TEST(Names, BeyondAsciiAndBeyondTheBasicPlaneUnpackExactly) {
  std::vector<Record> const records = {
      {u"app.exe", sample_app()},
      {u"donn\u00e9es\\na\u00efve r\u00e9sum\u00e9.txt", bytes_of("latin")},
      {u"\u65e5\u672c\u8a9e\\\u30d5\u30a1\u30a4\u30eb.txt", bytes_of("cjk")},
      {u"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac\\\u03b1\u03c1\u03c7\u03b5\u03af\u03bf", bytes_of("greek")},
      {u"\u05e2\u05d1\u05e8\u05d9\u05ea\\\u0627\u0644\u0639\u0631\u0628\u064a\u0629.txt", bytes_of("rtl")},
      // Characters outside the Basic Multilingual Plane: surrogate pairs.
      {u"emoji\\\U0001F600\U0001F389.bin", pseudo_random(3000, 5)},
      {u"\U00020000\U0002A6D6\\\U0001D11E music.txt", bytes_of("supplementary")},
      {u"mixed\\a\u00df\u4e2d\U0001F680z.dat", bytes_of("mixed")},
  };
  TestLauncher const launcher = make_test_launcher(L"non_ascii", fast_payload(records));
  RunResult const first = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(first.exit_code, 0u) << first.err << first.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
  // Found in place under those names: the next start writes nothing.
  age_tree(launcher.target);
  auto const times = write_times(launcher.target, Entries::files);
  EXPECT_EQ(run_launcher(launcher, {}, bounded()).exit_code, 0u);
  EXPECT_EQ(write_times(launcher.target, Entries::files), times);
}

TEST(Names, FullPathsBeyond260CharactersUnpackExactly) {
  std::wstring const level(100, L'd');
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  // Full paths of about 300, 500 and 1000 characters, the last one near the
  // 255-character limit of one component.
  records.push_back({u16(level + L"1\\" + level + L"2\\" + std::wstring(80, L'f') + L".txt"), bytes_of("300")});
  std::wstring deep;
  for (int i = 0; i < 4; ++i) deep += level + std::to_wstring(i) + L"\\";
  records.push_back({u16(deep + L"deep.bin"), pseudo_random(70000, 6)});
  std::wstring deeper;
  for (int i = 0; i < 4; ++i) deeper += std::wstring(240, static_cast<wchar_t>(L'a' + i)) + L"\\";
  records.push_back({u16(deeper + L"\u00e9\U0001F600.txt"), bytes_of("near a thousand")});
  TestLauncher const launcher = make_test_launcher(L"long_paths", fast_payload(records));
  // The C runtime cannot remove such a tree, and a later test may get the
  // same target directory.
  remove_tree(launcher.target.wstring());
  struct Cleanup {
    std::wstring path;
    ~Cleanup() { remove_tree(path); }
  } const cleanup{launcher.target.wstring()};
  for (const Record &record : records)
    ASSERT_LT((launcher.target / wstr(record.name)).wstring().size(), 1100u);
  ASSERT_GT((launcher.target / wstr(records[3].name)).wstring().size(), 900u);

  RunResult const first = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(first.exit_code, 0u) << first.err << first.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
  // Checksummed in place beyond 260 characters too: the next start goes on.
  RunResult const second = run_launcher(launcher, {L"--exit-code=3"}, bounded());
  EXPECT_EQ(second.exit_code, 3u) << second.err << second.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
}

TEST(Names, ErrorMessageWithANonAsciiPathIsReadableUtf8) {
  std::wstring const name = L"donn\u00e9es\\\u65e5\u672c\\\U0001F600 fichier.txt";
  std::vector<Record> const records = {{u"app.exe", sample_app()}, {u16(name), bytes_of("new")}};
  TestLauncher const launcher = make_test_launcher(L"non_ascii_message", fast_payload(records));
  // A directory in the file's place stops the start with a message that
  // names the file.
  fs::create_directories(launcher.target / name);
  RunResult const result = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(result.exit_code, 2u);
  std::string const expected = std::string("Error, failed to open '") + utf8(launcher.target.wstring()) +
                               "\\donn\xc3\xa9" "es\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80 fichier.txt' for writing.\r\n";
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(wide(result.err.substr(0, result.err.size() - 2)),
            L"Error, failed to open '" + (launcher.target / name).wstring() + L"' for writing.");
}

// A record of 4 GiB and one byte of zeros: its frame is small, and a file of
// zeros in place can be made sparse, so checking the whole length costs
// reading, not disk space, until a repair writes it for real.
TEST(LargeFile, PastFourGibibytesIsChecksummedOverItsWholeLength) {
  std::uint64_t const size = (1ull << 32) + 1;
  TestLauncher const launcher = make_test_launcher(L"four_gib", std::nullopt);
  fs::create_directories(launcher.target);
  std::uint64_t const room = free_bytes(launcher.target);
  if (room < size + (2ull << 30))
    GTEST_SKIP() << "the disk has " << (room >> 20) << " MiB free; this case needs about 6 GiB";

  // The payload: the main program, then the zeros, streamed into one frame.
  Bytes list = payload_writer::encode_record_header(u"app.exe", sample_app().size(),
                                                    payload_writer::stored_checksum(sample_app()));
  list.insert(list.end(), sample_app().begin(), sample_app().end());
  Bytes const header = payload_writer::encode_record_header(u"zeros.bin", size, crc_of_zeros(size));
  list.insert(list.end(), header.begin(), header.end());
  payload_writer::FrameOptions fast;
  fast.level = 1;
  Bytes const end = payload_writer::encode_end_record();
  payload_writer::FrameCompressor compressor(list.size() + size + end.size(), fast);
  compressor.add(list);
  Bytes const zeros(16u << 20, 0);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    compressor.add(std::span<const std::uint8_t>(zeros.data(), n));
    left -= n;
  }
  compressor.add(end);
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, payload_writer::wrap_container(compressor.finish()));

  fs::path const file = launcher.target / L"zeros.bin";
  write_file(launcher.target / L"app.exe", sample_app());
  {
    std::ofstream sparse(file, std::ios::binary);
  }
  set_file_length(file, size);  // zeros without writing them
  age_tree(launcher.target);
  auto const times = write_times(launcher.target, Entries::files);

  RunResult const kept = run_launcher(launcher, {}, bounded(600000));
  EXPECT_EQ(kept.exit_code, 0u) << kept.err << kept.out;
  EXPECT_EQ(write_times(launcher.target, Entries::files), times) << "the file in place was right: nothing written";

  // One byte changed past 4 GiB, where a 32-bit length would stop.
  auto poke = [&](std::uint8_t value) {
    HANDLE const handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size - 1);
    SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    std::uint8_t byte = value;
    DWORD done = 0;
    if (value != 0xff) WriteFile(handle, &byte, 1, &done, nullptr);
    else ReadFile(handle, &byte, 1, &done, nullptr);
    CloseHandle(handle);
    return byte;
  };
  poke(1);
  RunResult const repaired = run_launcher(launcher, {}, bounded(600000));
  EXPECT_EQ(repaired.exit_code, 0u) << repaired.err << repaired.out;
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(poke(0xff), 0) << "the byte past 4 GiB was repaired";
  fs::remove_all(launcher.target);
}

}  // namespace
