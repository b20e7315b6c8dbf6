// The rules a payload must follow: its names one by one and as a set, and
// what `verify` finds in payloads written by hand, their record lists too.
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/payload_check.h"

namespace {

using packer::NameClash;

struct ProblemCase {
  std::u16string name;
  std::string problem;  // a part of the message; empty: the name is fine
};

class NameProblem : public testing::TestWithParam<ProblemCase> {};

TEST_P(NameProblem, NamesWhatWindowsOrTheLauncherWouldRefuse) {
  std::string const problem = packer::name_problem(GetParam().name);
  if (GetParam().problem.empty())
    EXPECT_EQ(problem, "");
  else
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
}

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

TEST(CaseFolding, FoldsBeyondAscii) {
  EXPECT_EQ(packer::case_folded(u"\u00c9T\u00c9"), u"\u00e9t\u00e9");
  EXPECT_EQ(packer::case_folded(u"\u03a3\u0421\uff21"), u"\u03c3\u0441\uff41");
  EXPECT_EQ(packer::case_folded(u"\U00010400"), u"\U00010428");  // outside the BMP
  EXPECT_EQ(packer::case_folded(u"a\xd800z"), u"a\xd800z");       // kept as it is
}

struct ClashCase {
  const char *label;
  std::vector<std::u16string> names;
  std::optional<NameClash::Kind> kind;
  std::size_t first = 0, second = 0;
};

void PrintTo(const ClashCase &c, std::ostream *os) { *os << c.label; }

class NameClashes : public testing::TestWithParam<ClashCase> {};

TEST_P(NameClashes, FindsNamesThatWindowsWouldMerge) {
  const ClashCase &c = GetParam();
  std::optional<NameClash> const clash = packer::find_name_clash(c.names);
  ASSERT_EQ(clash.has_value(), c.kind.has_value());
  if (!clash) return;
  EXPECT_EQ(clash->kind, *c.kind);
  EXPECT_EQ(clash->first, c.first);
  EXPECT_EQ(clash->second, c.second);
}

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
        ClashCase{"slash_is_a_separator", {u"a/b", u"a\\B"}, NameClash::differ_in_case, 0, 1}),
    [](const testing::TestParamInfo<ClashCase> &param) { return std::string(param.param.label); });

// `verify` reads these payloads as the launcher would; each is refused.
struct PayloadCase {
  const char *label;
  std::vector<payload_writer::Record> records;
  std::string problem;
};

void PrintTo(const PayloadCase &c, std::ostream *os) { *os << c.label; }

class VerifiedPayload : public testing::TestWithParam<PayloadCase> {};

payload_writer::Bytes bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

TEST_P(VerifiedPayload, IsRefusedForEveryRuleThatPackingApplies) {
  const PayloadCase &c = GetParam();
  // With and without the record list in front of the data.
  for (bool const listed : {false, true}) {
    packer::CheckResult const result = packer::check_payload(
        listed ? payload_writer::write_listed_payload(c.records) : payload_writer::write_payload(c.records));
    EXPECT_NE(result.problem.find(c.problem), std::string::npos) << (listed ? "listed: " : "plain: ") << result.problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, VerifiedPayload,
    testing::Values(
        PayloadCase{"no_records", {}, "holds no files"},
        PayloadCase{"empty_main_program", {{u"app.exe", {}}, {u"a", bytes_of("a")}}, "the main program is empty"},
        PayloadCase{"duplicate", {{u"app.exe", bytes_of("m")}, {u"a", bytes_of("1")}, {u"a", bytes_of("2")}},
                    "record 3 (a): the name appears twice"},
        PayloadCase{"case", {{u"app.exe", bytes_of("m")}, {u"\u00e9", bytes_of("1")}, {u"\u00c9", bytes_of("2")}},
                    "only in case"},
        PayloadCase{"main_program_case", {{u"main.exe", bytes_of("m")}, {u"MAIN.EXE", bytes_of("M")}}, "only in case"},
        PayloadCase{"data_file_case", {{u"app.exe", bytes_of("m")}, {u"big1.bin", bytes_of("1")},
                                       {u"BIG1.BIN", bytes_of("2")}},
                    "only in case"},
        PayloadCase{"file_beside_directory", {{u"app.exe", bytes_of("m")}, {u"Data", bytes_of("1")},
                                              {u"data\\x", bytes_of("2")}},
                    "record 3 (data\\x): needs a directory where record 2 (Data) is a file"},
        PayloadCase{"windows_character", {{u"app.exe", bytes_of("m")}, {u"a|b", bytes_of("1")}}, "does not allow"},
        PayloadCase{"unpaired_surrogate", {{u"app.exe", bytes_of("m")}, {u"a\xdbff", bytes_of("1")}},
                    "unpaired surrogate"},
        PayloadCase{"device", {{u"app.exe", bytes_of("m")}, {u"lib\\AUX.dll", bytes_of("1")}}, "device name"},
        PayloadCase{"trailing_space", {{u"app.exe ", bytes_of("m")}}, "ends in a dot or a space"}),
    [](const testing::TestParamInfo<PayloadCase> &param) { return std::string(param.param.label); });

/// The decoded record list of a payload's frame; empty when it does not decode.
payload_writer::Bytes decoded(const payload_writer::Bytes &payload) {
  payload_writer::Bytes out(4096);
  std::size_t const n = ZSTD_decompress(out.data(), out.size(), payload.data() + 3, payload.size() - 15);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(VerifiedPayload, CatchesAChangedByteAnywhereInTheContent) {
  payload_writer::Bytes const sound =
      payload_writer::write_payload({{u"app.exe", bytes_of("main program")}, {u"data\\names.txt", bytes_of("x")}});
  ASSERT_EQ(packer::check_payload(sound).problem, "");
  // Flip every bit of the frame: what still passes must decode to the very
  // same names, sizes, checksums and contents (a flag nobody reads, say).
  for (std::size_t at = 3; at + 12 < sound.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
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
  payload_writer::Bytes frames = payload_writer::encode_record_list(list);
  payload_writer::Bytes const data = payload_writer::compress_frame(payload_writer::encode_records(records));
  frames.insert(frames.end(), data.begin(), data.end());
  return payload_writer::wrap_container(frames);
}

TEST(VerifiedPayload, RecordListMustMatchTheRecordsOneForOne) {
  std::vector<payload_writer::Record> const records = {{u"app.exe", bytes_of("main")}, {u"a.txt", bytes_of("a")}};
  auto listed = [&](std::size_t i) {
    return payload_writer::ListedRecord{records[i].name, records[i].content.size(),
                                        payload_writer::stored_checksum(records[i].content)};
  };
  packer::CheckResult const sound = packer::check_payload(listed_payload({listed(0), listed(1)}, records));
  EXPECT_EQ(sound.problem, "");
  EXPECT_TRUE(sound.listed);
  EXPECT_FALSE(packer::check_payload(payload_writer::write_payload(records)).listed);

  auto renamed = listed(1);
  renamed.name = u"b.txt";
  auto resized = listed(1);
  resized.size = 2;
  auto other_crc = listed(1);
  other_crc.stored_crc ^= 1;
  struct Case {
    std::vector<payload_writer::ListedRecord> list;
    std::string problem;
  };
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
  EXPECT_EQ(packer::read_listed_records(damaged).problem, packer::check_payload(damaged).problem);
  ASSERT_TRUE(packer::read_listed_records(listed_payload({listed(0), listed(1)}, records)).records);
  EXPECT_EQ(packer::read_listed_records(listed_payload({listed(0), listed(1)}, records)).records->at(1).name, u"a.txt");
}

}  // namespace
