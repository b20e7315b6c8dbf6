// The launcher with missing, short and wrong payload headers, run for real.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/payloads.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

struct HeaderCase {
  // Also names the test launcher and serves as the test name's suffix, so it must be unique and
  // hold only letters, digits and underscores. Only the pointer is kept, so the text must outlive
  // the test run.
  const char *label;
  // Unset for "empty" as well as "none"; those two cases differ only in their base.
  std::optional<Bytes> resource;
  const wchar_t *base = L"test_launcher.exe";
};

// GoogleTest finds this by argument type and shows the label in failures; without it, it would
// dump the struct's raw bytes.
void PrintTo(const HeaderCase &header_case, std::ostream *os) { *os << header_case.label; }

class BadHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeader, GivesTheHeaderMessageOnStandardOutputAndExitCode2) {
  TestLauncher const launcher = make_test_launcher(wide(GetParam().label), GetParam().resource, GetParam().base);
  RunResult const result = run_launcher(launcher);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't find attached data header.\r\n");
  EXPECT_EQ(result.err, "");
  // The refusal must come before anything is unpacked, so not even the target directory may
  // appear.
  EXPECT_FALSE(fs::exists(launcher.target));
}

/// No resource, an empty one, and the resources without the magic of
/// tests/support/payloads.h.
std::vector<HeaderCase> header_cases() {
  std::vector<HeaderCase> cases = {HeaderCase{"none", std::nullopt},
                                   HeaderCase{"empty", std::nullopt, L"empty_payload_launcher.exe"}};
  for (const PayloadCase &headerless : headerless_resources()) cases.push_back({headerless.label, headerless.resource()});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Resources, BadHeader, testing::ValuesIn(header_cases()),
    [](const testing::TestParamInfo<HeaderCase> &param_info) { return std::string(param_info.param.label); });

TEST(Header, ExactlyTheMagicPassesTheCheckAndFailsToDecode) {
  // Three bytes with nothing after them: the exit code is 2 as for a bad header, so only the
  // message shows which step refused.
  TestLauncher const launcher = make_test_launcher(L"magic_only", bytes_of("KAY"));
  RunResult const result = run_launcher(launcher);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_EQ(result.err, "");
}

TEST(Header, UnexpandableTemplateIsReportedBeforeTheMissingPayload) {
  // Were the payload looked at first, the header message would be on standard output with exit
  // code 2.
  RunResult const result = run_process((build_directory() / L"bad_template_launcher.exe").wstring(), {});
  EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\{NO_SUCH_TOKEN}'.\r\n");
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.exit_code, 0u);
  EXPECT_NE(result.exit_code, 2u);  // ended by abort, not by an orderly exit
}

}  // namespace
