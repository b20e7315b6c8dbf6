// The rules a payload must follow: its names one by one and as a set, and
// what `verify` finds in payloads written by hand, their record lists too.
#include <gtest/gtest.h>
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tools/packer/errors.h"
#include "tools/packer/extract_tree.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/payload_check.h"
#include "tests/packer/program_headers.h"

namespace {

using packer::NameClash;

// One name and what `packer::name_problem` should say of it. The test searches for `problem`
// inside the message, so the wording around that part may change without breaking a case.
struct ProblemCase {
  std::u16string name;
  std::string problem;  // a part of the message; empty: the name is fine
};

class NameProblem : public testing::TestWithParam<ProblemCase> {};

// An empty expectation needs its own branch: searching for an empty string succeeds in any
// message, so `find` alone would accept a fine name that was wrongly refused.
TEST_P(NameProblem, NamesWhatWindowsOrTheLauncherWouldRefuse) {
  std::string const problem = packer::name_problem(GetParam().name);
  if (GetParam().problem.empty())
    EXPECT_EQ(problem, "");
  else
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
}

// The surrogate cases cover a high half followed by an ordinary character, a low half at the end,
// and both halves in the wrong order. U+1D11E is a correct pair and must pass, so a check that
// refuses surrogates outright fails here. "tab\there" holds a real tab character before "here",
// and the superscript one in the `com` name counts as a device digit.
INSTANTIATE_TEST_SUITE_P(
    Names, NameProblem,
    testing::Values(ProblemCase{u"app.exe", ""}, ProblemCase{u"d\\\U0001d11e.txt", ""},
                    ProblemCase{u"data\\nul", "device name"}, ProblemCase{u"com\u00b9.txt", "device name"},
                    ProblemCase{u"data\\a.", "ends in a dot or a space"}, ProblemCase{u"a:b", "':'"},
                    ProblemCase{u"what?.txt", "does not allow"}, ProblemCase{u"tab\there", "does not allow"},
                    ProblemCase{u"lone\xd800.txt", "unpaired surrogate"},
                    ProblemCase{u"lone\xdc00", "unpaired surrogate"},
                    ProblemCase{u"swapped\xdc00\xd800", "unpaired surrogate"},
                    ProblemCase{std::u16string(1024, u'n'), "1024 UTF-16 code units"}));

// Folding works on code points, not on single UTF-16 units. U+10400 is stored as D801 DC00 and
// must become D801 DC28, which needs the pair decoded first. A half without its partner passes
// through unchanged, so folding gives a result for malformed names too and leaves refusing them to
// the name check.
TEST(CaseFolding, FoldsBeyondAscii) {
  EXPECT_EQ(packer::case_folded(u"\u00c9T\u00c9"), u"\u00e9t\u00e9");
  EXPECT_EQ(packer::case_folded(u"\u03a3\u0421\uff21"), u"\u03c3\u0441\uff41");
  EXPECT_EQ(packer::case_folded(u"\U00010400"), u"\U00010428");  // outside the BMP
  EXPECT_EQ(packer::case_folded(u"a\xd800z"), u"a\xd800z");       // kept as it is
}

struct ClashCase {
  const char *label;
  std::vector<std::u16string> names;
  // Empty when the names may live side by side in one payload.
  std::optional<NameClash::Kind> kind;
  // Zero-based positions in `names`, compared only when `kind` is set. Their order carries
  // meaning: for `file_for_directory`, `first` is the file and `second` the name that needs a
  // directory there; for `short_name_alias`, `first` is the long name and `second` the possible
  // alias. Either can therefore be the larger number.
  std::size_t first = 0, second = 0;
};

// GoogleTest finds this through the argument's namespace and prints the label for a failing case,
// instead of the raw bytes of the struct.
void PrintTo(const ClashCase &c, std::ostream *os) { *os << c.label; }

class NameClashes : public testing::TestWithParam<ClashCase> {};

TEST_P(NameClashes, FindsNamesThatWindowsWouldMerge) {
  const ClashCase &c = GetParam();
  std::optional<NameClash> const clash = packer::find_name_clash(c.names);
  // This has to be an ASSERT: it stops the test when only one side holds a value, so that
  // `*c.kind` below is read only when it is set.
  ASSERT_EQ(clash.has_value(), c.kind.has_value());
  if (!clash) return;
  EXPECT_EQ(clash->kind, *c.kind);
  EXPECT_EQ(clash->first, c.first);
  EXPECT_EQ(clash->second, c.second);
}

// Some pairs mark where a rule ends. `datax` beside `data\x` shows that a directory matches only
// up to a separator, and `Dir\a` with `dir\b` shows that directories may merge as long as the
// files in them stay apart. In `file_for_deeper_directory` the file `a\b` is name 1 and the name
// needing that directory is name 0, hence 1, 0. A short name counts only against a sibling in the
// same folder with a matching extension, and `APP.EXE` already fits 8.3, so it gets no other short
// name. The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sets, NameClashes,
    testing::Values(
        ClashCase{"distinct", {u"app.exe", u"data\\x", u"data\\y", u"datax"}, std::nullopt},
        ClashCase{"same", {u"app.exe", u"a", u"a"}, NameClash::same_name, 1, 2},
        ClashCase{"ascii_case", {u"app.exe", u"A.txt", u"a.TXT"}, NameClash::differ_in_case, 1, 2},
        ClashCase{"accented", {u"app.exe", u"\u00e9.txt", u"\u00c9.txt"}, NameClash::differ_in_case, 1, 2},
        ClashCase{"greek", {u"\u03c3", u"\u03a3"}, NameClash::differ_in_case, 0, 1},
        ClashCase{"cyrillic", {u"\u044f", u"\u042f"}, NameClash::differ_in_case, 0, 1},
        ClashCase{"fullwidth", {u"\uff41", u"\uff21"}, NameClash::differ_in_case, 0, 1},
        ClashCase{"one_directory_in_two_cases", {u"app.exe", u"Dir\\a", u"dir\\b"}, std::nullopt},
        ClashCase{"file_for_directory", {u"app.exe", u"data", u"data\\x"}, NameClash::file_for_directory, 1, 2},
        ClashCase{"file_for_directory_in_case", {u"Data", u"app.exe", u"data\\x"}, NameClash::file_for_directory, 0, 2},
        ClashCase{"file_for_deeper_directory", {u"a\\B\\c", u"a\\b"}, NameClash::file_for_directory, 1, 0},
        ClashCase{"slash_is_a_separator", {u"a/b", u"a\\B"}, NameClash::differ_in_case, 0, 1},
        // A name that may be the short name the disk gives another of its folder.
        ClashCase{"short_name_on_ntfs", {u"Application.exe", u"APPLIC~1.EXE"}, NameClash::short_name_alias, 0, 1},
        ClashCase{"short_name_under_wine", {u"app.exe", u"lib\\APPL~U3F.EXE", u"lib\\Application.exe"},
                  NameClash::short_name_alias, 2, 1},
        ClashCase{"short_name_of_a_folder", {u"Program Files\\a", u"progra~1\\b"}, NameClash::short_name_alias, 0, 1},
        ClashCase{"short_name_in_another_folder", {u"Application.exe", u"lib\\APPLIC~1.EXE"}, std::nullopt},
        ClashCase{"short_name_of_no_sibling", {u"Application.exe", u"README~1.TXT"}, std::nullopt},
        ClashCase{"short_name_of_another_extension", {u"Application.exe", u"APPLIC~1.DLL"}, std::nullopt},
        ClashCase{"sibling_that_is_8_3_itself", {u"APP.EXE", u"APP~1.EXE"}, std::nullopt}),
    [](const testing::TestParamInfo<ClashCase> &param) { return std::string(param.param.label); });

// `verify` reads these payloads as the launcher would; each is refused.
struct PayloadCase {
  const char *label;
  // Order matters: the first record is the main program and has to pass the program checks as well
  // as the name rules.
  std::vector<payload_writer::Record> records;
  // A part of the expected message, and it must not be empty, since an empty string would be found
  // in any result, even that of an accepted payload. Messages count records from 1.
  std::string problem;
};

void PrintTo(const PayloadCase &c, std::ostream *os) { *os << c.label; }

class VerifiedPayload : public testing::TestWithParam<PayloadCase> {};

// Takes exactly the characters of `text`, without a terminating zero, so record sizes equal the
// string lengths.
payload_writer::Bytes bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// Content that is accepted for a first record when `shape` is left at its defaults. A case that
// tests the program checks changes a single field of the shape, so that nothing else can cause the
// refusal.
payload_writer::Bytes main_program(const packer_test::ProgramShape &shape = {}) {
  return bytes_of(packer_test::program_headers(shape));
}

TEST_P(VerifiedPayload, IsRefusedForEveryRuleThatPackingApplies) {
  const PayloadCase &c = GetParam();
  // With and without the record list in front of the data.
  for (bool const listed : {false, true}) {
    // The list is written from the same records and agrees with them, so the refusal must come
    // from the rule under test and not from a mismatch between list and data.
    packer::CheckResult const result = packer::check_payload(
        listed ? payload_writer::write_listed_payload(c.records) : payload_writer::write_payload(c.records));
    EXPECT_NE(result.problem.find(c.problem), std::string::npos) << (listed ? "listed: " : "plain: ") << result.problem;
  }
}

// Each payload breaks the rule its label names, while the records around it are kept acceptable
// where the rule allows it. `trailing_space` is the exception: its content `m` is no program
// either, yet the message must be the one about the name. In `dll_main_program`, 0x2022 includes
// 0x2000, the DLL flag of the PE header.
INSTANTIATE_TEST_SUITE_P(
    Payloads, VerifiedPayload,
    testing::Values(
        PayloadCase{"no_records", {}, "holds no files"},
        PayloadCase{"empty_main_program", {{u"app.exe", {}}, {u"a", bytes_of("a")}}, "the main program is empty"},
        PayloadCase{"duplicate", {{u"app.exe", main_program()}, {u"a", bytes_of("1")}, {u"a", bytes_of("2")}},
                    "record 3 (a): the name appears twice"},
        PayloadCase{"case", {{u"app.exe", main_program()}, {u"\u00e9", bytes_of("1")}, {u"\u00c9", bytes_of("2")}},
                    "only in case"},
        PayloadCase{"main_program_case", {{u"main.exe", main_program()}, {u"MAIN.EXE", bytes_of("M")}}, "only in case"},
        PayloadCase{"data_file_case", {{u"app.exe", main_program()}, {u"big1.bin", bytes_of("1")},
                                       {u"BIG1.BIN", bytes_of("2")}},
                    "only in case"},
        PayloadCase{"file_beside_directory", {{u"app.exe", main_program()}, {u"Data", bytes_of("1")},
                                              {u"data\\x", bytes_of("2")}},
                    "record 3 (data\\x): needs a directory where record 2 (Data) is a file"},
        PayloadCase{"short_name", {{u"Application.exe", main_program()}, {u"APPLIC~1.EXE", bytes_of("1")}},
                    "record 2 (APPLIC~1.EXE): may be the short name Windows gives record 1 (Application.exe)"},
        PayloadCase{"windows_character", {{u"app.exe", main_program()}, {u"a|b", bytes_of("1")}}, "does not allow"},
        PayloadCase{"unpaired_surrogate", {{u"app.exe", main_program()}, {u"a\xdbff", bytes_of("1")}},
                    "unpaired surrogate"},
        PayloadCase{"device", {{u"app.exe", main_program()}, {u"lib\\AUX.dll", bytes_of("1")}}, "device name"},
        // The first record must be a program Windows x64 starts.
        PayloadCase{"text_main_program", {{u"readme.txt", bytes_of("Read me first.\n")}}, "does not begin with the MZ"},
        PayloadCase{"dll_main_program", {{u"app.dll", main_program({.characteristics = 0x2022})}}, "a DLL"},
        PayloadCase{"arm64_main_program", {{u"app.exe", main_program({.machine = 0xAA64})}}, "ARM64"},
        PayloadCase{"native_main_program", {{u"app.exe", main_program({.subsystem = 1})}}, "subsystem 1 (native"},
        PayloadCase{"trailing_space", {{u"app.exe ", bytes_of("m")}}, "ends in a dot or a space"}),
    [](const testing::TestParamInfo<PayloadCase> &param) { return std::string(param.param.label); });

/// The decoded record list of a payload's frame; empty when it does not decode.
payload_writer::Bytes decoded(const payload_writer::Bytes &payload) {
  // The result may hold at most 4096 bytes. A larger one makes ZSTD_decompress return an error and
  // this function return nothing, so payloads compared through it must stay small.
  payload_writer::Bytes out(4096);
  // The container puts 3 bytes in front of the frame and 12 behind it, 15 in all: a payload of 115
  // bytes holds a frame of 100. A payload shorter than 15 bytes would make the size wrap around.
  std::size_t const n = ZSTD_decompress(out.data(), out.size(), payload.data() + 3, payload.size() - 15);
  // zstd reports errors as very large `size_t` values, so `n` must be tested before it is used as
  // a length.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(VerifiedPayload, CatchesAChangedByteAnywhereInTheContent) {
  payload_writer::Bytes const sound =
      payload_writer::write_payload({{u"app.exe", main_program()}, {u"data\\names.txt", bytes_of("x")}});
  // Without this the loop below could pass for the wrong reason: if the untouched payload were
  // already refused, no damaged copy would ever reach the comparison.
  ASSERT_EQ(packer::check_payload(sound).problem, "");
  // Flip every bit of the frame: what still passes must decode to the very
  // same names, sizes, checksums and contents (a flag nobody reads, say).
  for (std::size_t at = 3; at + 12 < sound.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy for each bit keeps the damage to exactly one bit at a time.
      payload_writer::Bytes damaged = sound;
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ (1u << bit));
      if (packer::check_payload(damaged).problem.empty()) {
        EXPECT_EQ(decoded(damaged), decoded(sound)) << "byte " << at << ", bit " << bit;
      }
    }
}

/// A payload whose record list is written apart from its records.
payload_writer::Bytes listed_payload(const std::vector<payload_writer::ListedRecord> &list,
                                     const std::vector<payload_writer::Record> &records) {
  // The list goes into the container as a frame of its own, ahead of a single frame with the
  // records. Writing them separately lets a test pair sound data with a list that disagrees. This
  // encoder takes no table of data frames, unlike `encode_record_list` used further down.
  payload_writer::Bytes frames = payload_writer::encode_record_list_v1(list);
  payload_writer::Bytes const data = payload_writer::compress_frame(payload_writer::encode_records(records));
  frames.insert(frames.end(), data.begin(), data.end());
  return payload_writer::wrap_container(frames);
}

TEST(VerifiedPayload, RecordListMustMatchTheRecordsOneForOne) {
  std::vector<payload_writer::Record> const records = {{u"app.exe", main_program()}, {u"a.txt", bytes_of("a")}};
  // The truthful entry for record `i`. The false entries below start from it and change one field,
  // so each refusal can be traced to that field.
  auto listed = [&](std::size_t i) {
    return payload_writer::ListedRecord{records[i].name, records[i].content.size(),
                                        payload_writer::stored_checksum(records[i].content)};
  };
  packer::CheckResult const sound = packer::check_payload(listed_payload({listed(0), listed(1)}, records));
  EXPECT_EQ(sound.problem, "");
  // `listed` tells whether the payload carried a record list; the same records written without one
  // must leave it false.
  EXPECT_TRUE(sound.listed);
  EXPECT_FALSE(packer::check_payload(payload_writer::write_payload(records)).listed);

  auto renamed = listed(1);
  renamed.name = u"b.txt";
  auto resized = listed(1);
  // The content of `a.txt` is the single byte `a`, so 2 is a wrong size while name and checksum
  // still agree.
  resized.size = 2;
  auto other_crc = listed(1);
  // Flipping a bit guarantees a different value whatever the checksum is, which a fixed number
  // would not.
  other_crc.stored_crc ^= 1;
  struct Case {
    std::vector<payload_writer::ListedRecord> list;
    std::string problem;
  };
  // The last two cases get the number of entries wrong in both directions: one entry for two
  // records, then three entries for two. The entries that do have a record are correct, so only
  // the count can give them away.
  for (const Case &c : std::vector<Case>{{{listed(0), renamed}, "record 2 (a.txt): the record list names b.txt here"},
                                         {{listed(0), resized}, "another size or CRC-32"},
                                         {{listed(0), other_crc}, "another size or CRC-32"},
                                         {{listed(0)}, "the record list ends after 1 records"},
                                         {{listed(0), listed(1), listed(1)}, "the record list holds 3 records, the data 2"}}) {
    std::string const problem = packer::check_payload(listed_payload(c.list, records)).problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  payload_writer::Bytes damaged = listed_payload({listed(0), listed(1)}, records);
  damaged[3 + 8 + 9] ^= 1;  // inside the list, behind its frame header and marker
  EXPECT_NE(packer::check_payload(damaged).problem.find("record list in front of the data is damaged"),
            std::string::npos);
  // Reading just the list and checking the whole payload must describe the same damage in the same
  // words.
  EXPECT_EQ(packer::read_listed_records(damaged).problem, packer::check_payload(damaged).problem);
  // An ASSERT, because the next line dereferences `records`.
  ASSERT_TRUE(packer::read_listed_records(listed_payload({listed(0), listed(1)}, records)).records);
  EXPECT_EQ(packer::read_listed_records(listed_payload({listed(0), listed(1)}, records)).records->at(1).name, u"a.txt");
}

}  // namespace

namespace {

TEST(VerifiedPayload, EveryFrameLiesEndsAndHoldsWhatTheTableSays) {
  // `big.bin` is there to force a split: 300000 bytes do not fit into four frames of at most 65536
  // bytes (262144), while five have room for 327680. The small records before and after it put
  // other content into the first and last frames.
  std::vector<payload_writer::Record> const records = {{u"app.exe", main_program()},
                                                       {u"big.bin", payload_writer::Bytes(300000, 'b')},
                                                       {u"z.txt", bytes_of("z")}};
  payload_writer::FrameOptions options;
  options.level = 3;
  options.max_frame_bytes = 64 << 10;
  options.min_frame_bytes = 16 << 10;
  payload_writer::Bytes const stream = payload_writer::encode_records(records);
  // The compressor is told the full stream length up front; the bytes follow through `add`, and
  // `finish` hands over the frames.
  payload_writer::FramesCompressor compressor(stream.size(), options);
  compressor.add(stream);
  std::vector<payload_writer::Bytes> const frames = compressor.finish();
  std::vector<payload_writer::ListedRecord> list;
  for (const auto &r : records) list.push_back({r.name, r.content.size(), payload_writer::stored_checksum(r.content)});
  // Only the table and the optional tail vary between payloads. The record list and the compressed
  // frames stay the same, so a refusal points at the table or at the extra data.
  auto payload = [&](std::vector<payload_writer::DataFrame> table, const payload_writer::Bytes &tail = {}) {
    payload_writer::Bytes out = payload_writer::encode_record_list(list, table);
    for (const auto &frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return payload_writer::wrap_container(out);
  };
  std::vector<payload_writer::DataFrame> const table = payload_writer::data_frames(frames);
  // The cases below index entries 1 and 2 and expect the last frame to be called number 5, so the
  // test stops here if the split comes out differently.
  ASSERT_EQ(table.size(), 5u);
  packer::CheckResult const sound = packer::check_payload(payload(table));
  EXPECT_EQ(sound.problem, "");
  EXPECT_EQ(sound.frames, 5u);

  auto content_moved = table;
  // One byte is moved from the third frame to the second, so the sum over the table stays right.
  // Only a check of each frame against its own entry can notice it. Entry 1 is reported as data
  // frame 2 because messages count from 1.
  content_moved[1].content += 1;
  content_moved[2].content -= 1;
  auto compressed_moved = table;
  // The same shift for the compressed sizes: the total still fits the data, but the boundary
  // between the second and third frames is one byte off.
  compressed_moved[1].compressed += 1;
  compressed_moved[2].compressed -= 1;
  auto past_the_end = table;
  past_the_end.back().compressed += 10;
  struct Case {
    payload_writer::Bytes payload;
    std::string problem;
  };
  // The tail in the last case is a complete, valid zstd frame, so it is refused for lying beyond
  // the table and not for being unreadable.
  for (const Case &c : std::vector<Case>{
           {payload(content_moved), "data frame 2 of the record list's table does not state the content size"},
           {payload(compressed_moved), "data frame 2 of the record list's table does not end where the table says"},
           {payload(past_the_end), "data frame 5 of the record list's table reaches past the data"},
           {payload(table, payload_writer::compress_frame(bytes_of("more"))),
            "data follows the last frame of the record list's table"}}) {
    std::string const problem = packer::check_payload(c.payload).problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

// `extract` writes a payload's files as the launcher names them, below the
// folder it is given and nowhere else, and nothing at all of a payload
// that fails a check.
namespace fs = std::filesystem;

// The process id keeps test programs running at the same time apart. A folder left under the same
// name is deleted first, so calling this again with one name, as the loop over refused payloads
// does, starts from an empty folder each time.
fs::path fresh_folder(const std::string &name) {
  fs::path const dir = fs::temp_directory_path() / ("korbix-extract-test-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Reads in binary mode so that line ends are not translated. A file that is absent also reads as
// an empty string, so a test must check presence through `everything_below`.
std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directories get a trailing slash, which tells them from files and makes empty ones visible.
// Sorting is needed because directory iteration has no fixed order; it compares bytes, so `Data/`
// comes before `app.exe` and accented names come last.
std::vector<std::string> everything_below(const fs::path &root) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    names.push_back(entry.path().lexically_relative(root).generic_string() + (entry.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Extract, WritesTheFilesWithOneSpellingPerDirectory) {
  fs::path const dir = fresh_folder("sound");
  for (bool const listed : {false, true}) {
    // The directory is spelled `Data` first and `data` later, once with a slash as separator;
    // those files must all land in `Data`. The empty `z.txt` must still be created.
    std::vector<payload_writer::Record> const records{{u"app.exe", main_program()},
                                                      {u"Data\\x.txt", bytes_of("x")},
                                                      {u"data\\y.txt", bytes_of("y")},
                                                      {u"data/Deep\\z.txt", bytes_of("")},
                                                      {u"\u00e9t\u00e9.txt", bytes_of("summer")}};
    // Each round gets its own target, because extracting into a folder that already holds
    // something is refused. The target does not exist yet, so `extract_tree` has to create it.
    fs::path const into = dir / (listed ? "listed" : "plain");
    packer::Extracted const done = packer::extract_tree(
        listed ? payload_writer::write_listed_payload(records) : payload_writer::write_payload(records), into);
    EXPECT_EQ(done.files, 5u);
    // Windows keeps the first spelling of a directory; so does extract.
    EXPECT_EQ(everything_below(into), (std::vector<std::string>{"Data/", "Data/Deep/", "Data/Deep/z.txt", "Data/x.txt",
                                                                "Data/y.txt", "app.exe", "\u00e9t\u00e9.txt"}));
    EXPECT_EQ(read_text(into / "Data" / "y.txt"), "y");
    EXPECT_EQ(read_text(into / "\u00e9t\u00e9.txt"), "summer");
  }
}

TEST(Extract, WritesNothingOfAPayloadThatFailsACheck) {
  payload_writer::Bytes damaged = payload_writer::write_payload({{u"app.exe", main_program()}, {u"a.txt", bytes_of("abc")}});
  // The last 12 bytes belong to the container, so 20 from the end falls within the final eight
  // bytes of the frame.
  damaged[damaged.size() - 20] ^= 0x01;  // in the compressed data: a checksum or the frame fails
  struct Case {
    const char *label;
    payload_writer::Bytes payload;
  };
  // The escaping names are built to land in `dir`, right beside the target: `data\..\..\evil.txt`
  // goes down one level and up two. A file written there would show up in the listing of `dir`.
  for (const Case &c : std::vector<Case>{
           {"escape", payload_writer::write_payload({{u"app.exe", main_program()}, {u"..\\evil.txt", bytes_of("x")}})},
           {"escape inside", payload_writer::write_payload({{u"app.exe", main_program()},
                                                             {u"data\\..\\..\\evil.txt", bytes_of("x")}})},
           {"rooted", payload_writer::write_payload({{u"app.exe", main_program()}, {u"\\evil.txt", bytes_of("x")}})},
           {"drive", payload_writer::write_payload({{u"app.exe", main_program()}, {u"C:evil.txt", bytes_of("x")}})},
           {"device", payload_writer::write_payload({{u"app.exe", main_program()}, {u"CON", bytes_of("x")}})},
           {"two names for one file", payload_writer::write_payload({{u"app.exe", main_program()},
                                                                      {u"a.txt", bytes_of("1")}, {u"A.TXT", bytes_of("2")}})},
           {"damaged", damaged}}) {
    SCOPED_TRACE(c.label);
    fs::path const dir = fresh_folder("refused");
    EXPECT_THROW(packer::extract_tree(c.payload, dir / "into"), pe::Error);
    // Lists the parent of the target, so even an empty `into` left behind fails the test: the
    // checks have to finish before anything is created.
    EXPECT_EQ(everything_below(dir), std::vector<std::string>{});
  }
}

TEST(Extract, ReplacesNothingInPlace) {
  fs::path const dir = fresh_folder("in-place");
  payload_writer::Bytes const payload = payload_writer::write_payload({{u"app.exe", main_program()}});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the extraction is tried.
  std::ofstream(dir / "kept.txt") << "mine";
  // The payload is sound here, so the refusal concerns the target alone, first a folder with
  // something in it and then an existing file. It arrives as `InputError`, the type for a wrong
  // argument.
  EXPECT_THROW(packer::extract_tree(payload, dir), packer::InputError);
  EXPECT_THROW(packer::extract_tree(payload, dir / "kept.txt"), packer::InputError);
  EXPECT_EQ(everything_below(dir), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(read_text(dir / "kept.txt"), "mine");
  fs::create_directory(dir / "empty");
  // An existing folder is accepted as long as it is empty, since nothing in it could be replaced.
  EXPECT_EQ(packer::extract_tree(payload, dir / "empty").files, 1u);
}

}  // namespace
