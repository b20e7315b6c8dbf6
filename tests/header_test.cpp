// The launcher with missing, short and wrong payload headers, run for real.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

struct HeaderCase {
  const char *label;
  std::optional<Bytes> resource;
  const wchar_t *base = L"test_launcher.exe";
};

void PrintTo(const HeaderCase &header_case, std::ostream *os) { *os << header_case.label; }

class BadHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeader, GivesTheHeaderMessageOnStandardOutputAndExitCode2) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), GetParam().resource, GetParam().base);
  RunResult const result = run_launcher(launcher);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't find attached data header.\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(launcher.target));
}

INSTANTIATE_TEST_SUITE_P(
    Resources, BadHeader,
    testing::Values(HeaderCase{"none", std::nullopt}, HeaderCase{"empty", std::nullopt, L"empty_payload_launcher.exe"},
                    HeaderCase{"one_byte", Bytes{'K'}}, HeaderCase{"two_bytes", Bytes{'K', 'A'}},
                    HeaderCase{"wrong_first", bytes_of("XAY\x28\xb5\x2f\xfd")},
                    HeaderCase{"wrong_second", bytes_of("KXY\x28\xb5\x2f\xfd")},
                    HeaderCase{"wrong_third", bytes_of("KAX\x28\xb5\x2f\xfd")},
                    HeaderCase{"lower_case", bytes_of("kay\x28\xb5\x2f\xfd")}),
    [](const testing::TestParamInfo<HeaderCase> &param_info) { return std::string(param_info.param.label); });

TEST(Header, ExactlyTheMagicPassesTheCheckAndFailsToDecode) {
  TestLauncher const launcher = make_test_launcher(L"magic_only", bytes_of("KAY"));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_EQ(result.err, "");
}

TEST(Header, UnexpandableTemplateIsReportedBeforeTheMissingPayload) {
  RunResult const result = run_process((build_directory() / L"bad_template_launcher.exe").wstring(), {});
  EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\{NO_SUCH_TOKEN}'.\r\n");
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.exit_code, 0u);
  EXPECT_NE(result.exit_code, 2u);  // ended by abort, not by an orderly exit
}

}  // namespace
