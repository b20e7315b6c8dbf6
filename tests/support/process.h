// Running real Windows programs from the tests: arguments, environment and
// current directory chosen by the test, output captured, time bounded.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
};

struct RunResult {
  DWORD exit_code = 0;
  bool timed_out = false;
  std::string out;  // standard output, as written (CR LF line ends)
  std::string err;  // standard error
  DWORD process_id = 0;
};

/// Quotes one argument so that the usual command-line splitting gives it
/// back unchanged.
std::wstring quote_argument(const std::wstring &argument);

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
