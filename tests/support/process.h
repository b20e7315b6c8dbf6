// Running real Windows programs from the tests: arguments, environment and
// current directory chosen by the test, output captured, time bounded, and
// where a test asks, the peak working set read while the program runs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/command_line.h"

namespace test_support {

struct RunOptions {
  /// Variables to set (a value) or remove (nullopt) in the child's copy of
  /// this process's environment.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
  std::wstring current_directory;  // empty: this process's
  DWORD timeout_ms = 60000;
  /// When set, used as the whole command line instead of one built from
  /// the program and the arguments.
  std::optional<std::wstring> command_line;
  /// Reads the peak working set every 10 ms while the program lives: Wine
  /// reports no counters of a process that has ended. Each read is a
  /// request to the Wine server, so only where a test measures memory.
  bool poll_peak_working_set = false;
  /// Under heavy load Wine now and then fails to create a process, which is
  /// no outcome of the program: a failed start is tried this many times in
  /// all before the run throws.
  int start_attempts = 1;
  /// Given to CreateProcessW beside CREATE_UNICODE_ENVIRONMENT, e.g.
  /// CREATE_NEW_CONSOLE for a program that is to have a console of its own.
  DWORD creation_flags = 0;
  /// Hands the ended program's handle to the caller (RunResult::process),
  /// who closes it: while it is open the system gives its id to no other
  /// process, as a test of trees named by {PID} needs.
  bool keep_process_handle = false;
};

struct RunResult {
  DWORD exit_code = 0;
  bool timed_out = false;
  std::string out;  // standard output, as written (CR LF line ends)
  std::string err;  // standard error
  DWORD process_id = 0;
  std::uint64_t peak_working_set = 0;  // with poll_peak_working_set; else 0
  HANDLE process = nullptr;            // with keep_process_handle; else null
};

/// Options with only the time-out set; two minutes by default, what a start
/// of a large tree may take under load.
RunOptions bounded(DWORD timeout_ms = 120000);

/// Starts `program` with `arguments`, waits for it (terminating it after
/// the time-out) and for its output pipes to close.
RunResult run_process(const std::wstring &program, const std::vector<std::wstring> &arguments,
                      const RunOptions &options = {});

/// A started process whose end the test waits for itself.
struct StartedProcess {
  HANDLE process = nullptr;
  DWORD process_id = 0;
};
StartedProcess start_process(const std::wstring &program, const std::vector<std::wstring> &arguments,
                             const RunOptions &options = {});

/// Standard output with every CR LF turned into LF.
std::string lf_lines(const std::string &text);

}  // namespace test_support
