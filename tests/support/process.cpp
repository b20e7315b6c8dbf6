/*
 * Starts Windows programs with a chosen environment, command line and folder, and for run_process
 * captures what they write. Both ways of starting go through create, which builds the environment
 * block and tries again after some failures. run_process then lets two threads drain the output
 * pipes while it waits for the program, ends the program if time runs out, and joins the threads
 * before it returns the result they filled.
 */
#include "tests/support/process.h"

#include <psapi.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace test_support {

namespace {

/// This process's environment with the overrides applied, as a block for
/// CreateProcessW. Names compare without regard to case, as Windows does.
std::wstring build_environment(const RunOptions &options) {
  struct NoCase {
    bool operator()(const std::wstring &a, const std::wstring &b) const {
      return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
  };
  // The order of the map matters twice: Windows expects a block sorted by name without regard to
  // case, and an override of PATH must find an inherited Path. The entry then keeps the inherited
  // spelling and takes the new value.
  std::map<std::wstring, std::wstring, NoCase> variables;
  wchar_t *const block = GetEnvironmentStringsW();
  for (const wchar_t *entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // For the entry "=C:=C:\dir" the search starts at the C, so the name is "=C:" and the value
    // "C:\dir".
    const wchar_t *const equals = wcschr(entry + 1, L'=');  // names may begin with '='
    if (equals == nullptr) continue;
    variables[std::wstring(entry, equals)] = equals + 1;
  }
  FreeEnvironmentStringsW(block);
  for (const auto &[name, value] : options.environment) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::wstring result;
  for (const auto &[name, value] : variables) result += name + L'=' + value + L'\0';
  // Each entry has its own null; this further one ends the block.
  result += L'\0';
  return result;
}

struct Reader {
  HANDLE pipe;
  std::string *text;
};

// Thread body that fills one string. ReadFile fails once the last write end is closed and the pipe
// is empty, which is the normal way out of the loop.
DWORD WINAPI read_all(void *parameter) {
  Reader *const reader = static_cast<Reader *>(parameter);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    reader->text->append(buffer, got);
  return 0;
}

void make_pipe(HANDLE *read_end, HANDLE *write_end) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(read_end, write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
}

PROCESS_INFORMATION create(const std::wstring &program, const std::vector<std::wstring> &arguments,
                           const RunOptions &options, STARTUPINFOW *startup) {
  // CreateProcessW may write into the command line it is given, so it gets a buffer of its own and
  // not the caller's string.
  std::wstring line = options.command_line ? *options.command_line : command_line_of(program, arguments);
  std::wstring environment = build_environment(options);
  PROCESS_INFORMATION process = {};
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | options.creation_flags,
                       environment.data(),
                       options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
                       startup, &process))
      break;
    DWORD const error = GetLastError();
    // Wine's server, loaded by many tests at once, now and then refuses a
    // start with an internal error that a second try does not meet.
    int const attempts = error == ERROR_INTERNAL_ERROR && options.start_attempts < 4 ? 4 : options.start_attempts;
    if (attempt >= attempts) throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
    Sleep(200);
  }
  CloseHandle(process.hThread);
  return process;
}

std::uint64_t peak_working_set(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.PeakWorkingSetSize : 0;
}

/// Waits for the end of `process` within the time-out, polling its peak
/// working set where asked; false when the time ran out.
bool wait_for_end(HANDLE process, const RunOptions &options, RunResult *result) {
  if (!options.poll_peak_working_set) return WaitForSingleObject(process, options.timeout_ms) == WAIT_OBJECT_0;
  DWORD const start = GetTickCount();
  while (WaitForSingleObject(process, 10) == WAIT_TIMEOUT) {
    // Read only after a wait of 10 ms has run out, so a program that ends sooner leaves the peak
    // at 0.
    result->peak_working_set = std::max(result->peak_working_set, peak_working_set(process));
    // The unsigned difference stays right when the tick count wraps to 0, which it does after
    // about 49.7 days.
    if (GetTickCount() - start > options.timeout_ms) return false;
  }
  return true;
}

}  // namespace

RunOptions bounded(DWORD timeout_ms) {
  RunOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

RunResult run_process(const std::wstring &program, const std::vector<std::wstring> &arguments,
                      const RunOptions &options) {
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  make_pipe(&out_read, &out_write);
  make_pipe(&err_read, &err_write);
  make_pipe(&in_read, &in_write);
  CloseHandle(in_write);  // the program reads end of input at once

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process;
  try {
    process = create(program, arguments, options, &startup);
  } catch (...) {
    for (HANDLE h : {out_read, out_write, err_read, err_write, in_read}) CloseHandle(h);
    throw;
  }
  // The readers see the end of the output only when no write end is open, so this process gives up
  // its copies before it waits.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(in_read);

  RunResult result;
  result.process_id = process.dwProcessId;
  Reader out_reader{out_read, &result.out};
  Reader err_reader{err_read, &result.err};
  // Both pipes are read while the program runs: a full pipe would stop it in its write, and the
  // wait below would run to the time-out. The threads write into `result` directly, so its strings
  // are not to be touched until they have ended.
  HANDLE const readers[2] = {CreateThread(nullptr, 0, read_all, &out_reader, 0, nullptr),
                             CreateThread(nullptr, 0, read_all, &err_reader, 0, nullptr)};

  if (!wait_for_end(process.hProcess, options, &result)) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 259);
    // TerminateProcess only asks for the end; the exit code is final once the handle is signalled.
    WaitForSingleObject(process.hProcess, 10000);
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  if (options.keep_process_handle)
    result.process = process.hProcess;
  else
    CloseHandle(process.hProcess);

  // A grandchild that outlives the program may still hold the pipes.
  if (WaitForMultipleObjects(2, readers, TRUE, 10000) != WAIT_OBJECT_0) {
    // Makes a pending ReadFile fail, so that read_all returns; the text read until then stays in
    // the result.
    CancelSynchronousIo(readers[0]);
    CancelSynchronousIo(readers[1]);
    WaitForMultipleObjects(2, readers, TRUE, 5000);
  }
  for (HANDLE h : {readers[0], readers[1], out_read, err_read}) CloseHandle(h);
  return result;
}

// Makes no pipes and does not wait, so the time-out, the memory polling and keep_process_handle
// have no effect here. The caller closes the returned handle.
StartedProcess start_process(const std::wstring &program, const std::vector<std::wstring> &arguments,
                             const RunOptions &options) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION const process = create(program, arguments, options, &startup);
  return {process.hProcess, process.dwProcessId};
}

// Drops a CR only directly before an LF: "a\r\nb\rc" becomes "a\nb\rc", and "\r\r\n" keeps its
// first CR.
std::string lf_lines(const std::string &text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) result += text[i];
  return result;
}

}  // namespace test_support
