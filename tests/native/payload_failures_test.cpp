// The reading side's failures in this process, through the POSIX adapter:
// a resource without the payload header and a payload that cannot be
// decoded to its end record end as a start does, with their one line on
// standard output and exit code 2. The same tables run through real
// launchers under Wine (tests/header_test.cpp, tests/payload_stream_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "payload/payload_header.h"
#include "payload/payload_list.h"
#include "payload/payload_stream.h"
#include "payload/payload_writer.h"
#include "rules/payload_format.h"
#include "tests/support/payloads.h"

using namespace test_support;

namespace {

/// Reads `resource` as a start does: the header, the record list if any,
/// then every record's name unit by unit, its size and stored checksum,
/// and past its content, to the end record.
void read_to_the_end_record(const Bytes &resource) {
  payload_check_header(resource.data(), resource.size());
  const unsigned char *const data = resource.data() + payload_format::magic_size;
  size_t const length = resource.size() - payload_format::magic_size;
  payload_find_list(data, length);
  payload_open(data, length);
  for (;;) {
    size_t units = 0;
    for (char16_t unit = 1; unit != 0; ++units) payload_read(&unit, sizeof unit);
    if (units == 1) break;  // the end record: its zero unit alone
    std::uint64_t size;
    std::uint32_t stored_crc;
    payload_read(&size, sizeof size);
    payload_read(&stored_crc, sizeof stored_crc);
    payload_skip(size);
  }
  payload_close();
}

std::string file_text(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What a read of `resource` wrote to standard output, which a death test
/// does not keep, as it ended with exit code 2; "no end" when it ended
/// otherwise.
std::string failure_line(const Bytes &resource, const char *name) {
  std::string const file = testing::TempDir() + "payload_failures_" + name;
  bool ended_with_2 = false;
  [&] {
    EXPECT_EXIT(
        {
          dup2(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
          read_to_the_end_record(resource);
          std::exit(0);
        },
        testing::ExitedWithCode(2), "^$");
    ended_with_2 = !testing::Test::HasFailure();
  }();
  return ended_with_2 ? file_text(file) : "no end";
}

TEST(PayloadReading, AWholePayloadReadsToItsEndRecord) {
  // The reader above reads what a start reads: else the failures below
  // could be its own.
  read_to_the_end_record(payload_writer::write_payload(
      {{u"first.txt", Bytes{'h', 'i'}}, {u"data\\second.bin", pseudo_random(70000, 6)}}));
}

class HeaderlessDeathTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(HeaderlessDeathTest, GivesTheHeaderMessageOnStandardOutputAndExitCode2) {
  EXPECT_EQ(failure_line(GetParam().resource(), GetParam().label), "Error, couldn't find attached data header.\n");
}

INSTANTIATE_TEST_SUITE_P(Resources, HeaderlessDeathTest,
                         testing::ValuesIn([] {
                           std::vector<PayloadCase> cases = headerless_resources();
                           cases.push_back({"empty", [] { return Bytes{}; }});
                           return cases;
                         }()),
                         [](const testing::TestParamInfo<PayloadCase> &param_info) {
                           return std::string(param_info.param.label);
                         });

TEST(HeaderDeathTest, ExactlyTheMagicPassesTheCheckAndFailsToDecode) {
  EXPECT_EQ(failure_line(Bytes{'K', 'A', 'Y'}, "magic_only"), "Error, couldn't decode attached data.\n");
}

class UndecodableDeathTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(UndecodableDeathTest, GivesTheDecodeMessageOnStandardOutputAndExitCode2) {
  EXPECT_EQ(failure_line(GetParam().resource(), GetParam().label), "Error, couldn't decode attached data.\n");
}

INSTANTIATE_TEST_SUITE_P(Payloads, UndecodableDeathTest, testing::ValuesIn(undecodable_payloads()),
                         [](const testing::TestParamInfo<PayloadCase> &param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
