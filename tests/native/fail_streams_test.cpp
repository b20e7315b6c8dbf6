// Failure lines through the seam's POSIX adapter: each message on the
// stream it belongs to, byte for byte, and the exit code the launcher
// ends with; the lines' texts are those of the Windows build
// (tests/fail_test.cpp), but for the system's own text for a code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fail.h"

namespace {

/// What the death test's child wrote to standard output, which a death
/// test does not keep: the child points it at `file` first.
std::string file_text(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void output_to(const std::string &file) {
  int const descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(descriptor, STDOUT_FILENO);
}

std::string scratch_file(const char *name) { return testing::TempDir() + "fail_streams_" + name; }

TEST(FailStreamsDeathTest, APlainMessageGoesToStandardOutputWithExitCode2) {
  std::string const file = scratch_file("plain");
  EXPECT_EXIT(
      {
        output_to(file);
        // What the C runtime's stream held comes first.
        printf("before ");
        fail_plain("Error, couldn't find attached data header.");
      },
      testing::ExitedWithCode(2), "^$");
  EXPECT_EQ(file_text(file), "before Error, couldn't find attached data header.\n");
}

TEST(FailStreamsDeathTest, AMessageWithAPathGoesToStandardErrorWithExitCode2) {
  std::string const file = scratch_file("with");
  EXPECT_EXIT(
      {
        output_to(file);
        fail_with("Error, failed to open '%s' for writing.", message_text(L"/tmp/\u00e9\x01"));
      },
      testing::ExitedWithCode(2), "^Error, failed to open '/tmp/\xC3\xA9\\\\x01' for writing\\.\n$");
  EXPECT_EQ(file_text(file), "");
}

TEST(FailStreamsDeathTest, ASystemErrorShowsItsCodeSignedAndTheSystemsText) {
  std::string const expected = std::string("^Error, probe \\(\\[Error -2147024891\\] ") + strerror(-2147024891) + "\\)\n$";
  EXPECT_EXIT(fail_os_error("Error, probe", 0x80070005u), testing::ExitedWithCode(2), expected);
  EXPECT_EXIT(fail_os_error("Error, probe", 2), testing::ExitedWithCode(2),
              std::string("^Error, probe \\(\\[Error 2\\] ") + strerror(2) + "\\)\n$");
}

TEST(FailStreamsDeathTest, ATemplateThatCannotBeExpandedAborts) {
  EXPECT_EXIT(fail_template(L"{NO_SUCH}"), testing::KilledBySignal(SIGABRT),
              "^Error, couldn't runtime expand spec '\\{NO_SUCH\\}'\\.\n");
}

TEST(FailStreams, AStreamThatReachesNothingIsUnread) {
  int const kept = dup(STDERR_FILENO);
  close(STDERR_FILENO);
  bool const closed_unread = fail_line_unread(fail_to_error);
  dup2(kept, STDERR_FILENO);
  close(kept);
  EXPECT_TRUE(closed_unread);
  EXPECT_FALSE(fail_line_unread(fail_to_error));
}

}  // namespace
