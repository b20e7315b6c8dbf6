// Starts one program under the measuring eye of the benchmark and reports,
// as one line of JSON, its wall time from CreateProcessW to its end, its
// peak working set, the bytes its reads transferred (ReadTransferCount of
// GetProcessIoCounters; the highest seen, as for the peak) and its exit code:
//
//   bench_runner <program> [<argument>...]
//
// The program's standard handles go to NUL, so what it prints costs what a
// console-less start costs and does not mix with the report.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/command_line.h"

namespace {

SIZE_T peak_working_set(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.PeakWorkingSetSize : 0;
}

ULONGLONG read_bytes(HANDLE process) {
  IO_COUNTERS counters{};
  return GetProcessIoCounters(process, &counters) ? counters.ReadTransferCount : 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_runner <program> [<argument>...]\n");
    return 2;
  }
  std::wstring command_line = test_support::command_line_of(argv[1], std::vector<std::wstring>(argv + 2, argv + argc));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE const null_out = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_out;
  startup.hStdOutput = null_out;
  startup.hStdError = null_out;
  PROCESS_INFORMATION process{};

  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "bench_runner: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  // Under Wine the counters of a process that has ended may read as zero, so
  // the high-water mark is also sampled while it runs; a peak only grows.
  SIZE_T peak = 0;
  ULONGLONG read = 0;
  while (WaitForSingleObject(process.hProcess, 2) == WAIT_TIMEOUT) {
    SIZE_T const now = peak_working_set(process.hProcess);
    if (now > peak) peak = now;
    ULONGLONG const read_now = read_bytes(process.hProcess);
    if (read_now > read) read = read_now;
  }
  QueryPerformanceCounter(&end);
  SIZE_T const final_peak = peak_working_set(process.hProcess);
  if (final_peak > peak) peak = final_peak;
  ULONGLONG const final_read = read_bytes(process.hProcess);
  if (final_read > read) read = final_read;
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  double const seconds =
      static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart);
  std::printf("{\"seconds\": %.6f, \"peak_working_set\": %llu, \"final_peak_working_set\": %llu, \"read_bytes\": %llu, \"final_read_bytes\": %llu, \"exit_code\": %lu}\n",
              seconds, static_cast<unsigned long long>(peak), static_cast<unsigned long long>(final_peak),
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(final_read), exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
