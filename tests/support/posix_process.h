// Running real programs from the native tests: arguments given as they
// are, output captured, time bounded. What tests/support/process.h is to
// the Windows tests, cut to what the native tables use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct RunOptions {
  unsigned timeout_ms = 60000;
};

struct RunResult {
  /// The exit code; for a process a signal ended, 128 and the signal's
  /// number, as a shell shows it.
  unsigned long exit_code = 0;
  bool timed_out = false;
  std::string out;  // standard output, as written
  std::string err;  // standard error
  std::uint64_t peak_working_set = 0;  // not measured here: always 0
};

/// Options with only the time-out set.
RunOptions bounded(unsigned timeout_ms = 120000);

/// Starts `program` with `arguments`, reads its output until both pipes
/// close or the time-out passes (then kills it), and waits for its end.
RunResult run_process(const std::string &program, const std::vector<std::string> &arguments,
                      const RunOptions &options = {});

}  // namespace test_support
