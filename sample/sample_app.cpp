// The sample application that the demo packs into a launcher: it shows what
// a program started by the launcher receives.
//
//   sample_app [--exit-code=N] [--sleep-ms=N] [--verify=LIST] [--verify-for-ms=N]
//              [--spawn=EXE] [--interrupts=N] [anything else...]
//
// Prints its command line, its arguments as the C runtime split them and as
// CommandLineToArgvW splits them (escaped, one per line), its current
// directory, the launcher's three variables and the text of
// data\greeting.txt beside it, then ends with exit code N (default 0).
// SAMPLE_APP_SLEEP_MS in the environment also sets a sleep before the end.
// --verify checks the files named in LIST (lines "<crc32 hex> <size>
// <path>", paths relative to the program) and ends with 10 when one
// differs; with --verify-for-ms it checks them again and again for N ms, as
// a program reads its own files while it runs, and reports the first pass
// that found one differing, else a last one. --spawn starts EXE with no arguments, waits for it and ends
// with its exit code. --interrupts handles Ctrl+C and Ctrl+Break as an
// interactive program does, going on after each, and waits for N of them
// (up to 30 s each), printing "interrupt <k>" for each, before its end.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <zlib.h>

#include "sample/report_text.h"

namespace {

using report_text::escaped;
using report_text::utf8;

std::wstring variable(const wchar_t *name) {
  wchar_t value[32768];
  DWORD const length = GetEnvironmentVariableW(name, value, 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"(unset)";
  return std::wstring(value, length);
}

std::wstring own_directory() {
  wchar_t path[32768];
  DWORD const length = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L'\\'));
}

std::string greeting() {
  std::wstring const path = own_directory() + L"\\data\\greeting.txt";
  FILE *file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return "(missing)";
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

/// Checks every file named in the list; gives the number that differ.
int verify_files(const std::wstring &list, bool report) {
  std::wstring const directory = own_directory();
  FILE *file = _wfopen((directory + L"\\" + list).c_str(), L"rb");
  if (file == nullptr) {
    printf("verify: cannot read the list\n");
    return 1;
  }
  int checked = 0, differing = 0;
  char line[4096];
  while (fgets(line, sizeof line, file) != nullptr) {
    unsigned long crc = 0;
    unsigned long long size = 0;
    int consumed = 0;
    if (sscanf(line, "%lx %llu %n", &crc, &size, &consumed) != 2) continue;
    std::string name(line + consumed);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    std::wstring const path = directory + L"\\" + std::wstring(name.begin(), name.end());
    std::vector<unsigned char> content;
    if (FILE *data = _wfopen(path.c_str(), L"rb")) {
      unsigned char buffer[65536];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, data)) > 0) content.insert(content.end(), buffer, buffer + got);
      fclose(data);
    }
    ++checked;
    if (content.size() != size || crc32_z(0, content.data(), content.size()) != crc) {
      if (report) printf("verify: %s differs\n", name.c_str());
      ++differing;
    }
  }
  fclose(file);
  if (report) printf("verify: %d files, %d differ\n", checked, differing);
  return differing;
}

/// Checks the files again and again for `ms` milliseconds; then once
/// more, reported. A pass that finds one differing ends it, reported.
int verify_for(const std::wstring &list, unsigned long ms) {
  ULONGLONG const until = GetTickCount64() + ms;
  while (GetTickCount64() < until) {
    int const differing = verify_files(list, false);
    if (differing == 0) continue;
    printf("verify: a pass found %d differing\n", differing);
    return differing;
  }
  return verify_files(list, true);
}

/// Starts `program` with no arguments and gives its exit code.
unsigned long spawn(const std::wstring &program) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring line = L"\"" + program + L"\"";
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    printf("spawn: failed with %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  printf("spawn: exit code %lu\n", code);
  return code;
}

HANDLE interrupted = nullptr;

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(interrupted);
  return TRUE;
}

void wait_for_interrupts(unsigned long count) {
  for (unsigned long k = 1; k <= count; ++k) {
    if (WaitForSingleObject(interrupted, 30000) != WAIT_OBJECT_0) {
      printf("interrupt %lu: none came\n", k);
      break;
    }
    printf("interrupt %lu\n", k);
    fflush(stdout);
  }
}

bool text_option(const wchar_t *argument, const wchar_t *name, std::wstring *value) {
  size_t const length = wcslen(name);
  if (wcsncmp(argument, name, length) != 0) return false;
  *value = argument + length;
  return true;
}

bool option(const wchar_t *argument, const wchar_t *name, unsigned long *value) {
  size_t const length = wcslen(name);
  if (wcsncmp(argument, name, length) != 0) return false;
  *value = wcstoul(argument + length, nullptr, 10);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  unsigned long exit_code = 0;
  unsigned long sleep_ms = wcstoul(variable(L"SAMPLE_APP_SLEEP_MS").c_str(), nullptr, 10);
  unsigned long interrupts = 0;
  unsigned long verify_ms = 0;
  std::wstring verify_list, spawn_program;
  printf("command line: %s\n", escaped(GetCommandLineW()).c_str());
  for (int i = 0; i < argc; ++i) {
    printf("argument %d: %s\n", i, escaped(argv[i]).c_str());
    if (i == 0) continue;
    option(argv[i], L"--exit-code=", &exit_code) || option(argv[i], L"--sleep-ms=", &sleep_ms) ||
        option(argv[i], L"--interrupts=", &interrupts) || option(argv[i], L"--verify-for-ms=", &verify_ms) ||
        text_option(argv[i], L"--verify=", &verify_list) ||
        text_option(argv[i], L"--spawn=", &spawn_program);
  }
  // Before the report ends, so that a reader of it knows the handler is in place.
  if (interrupts > 0) {
    interrupted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
  }
  int shell_count = 0;
  if (wchar_t **const shell = CommandLineToArgvW(GetCommandLineW(), &shell_count))
    for (int i = 0; i < shell_count; ++i) printf("shell argument %d: %s\n", i, escaped(shell[i]).c_str());
  wchar_t directory[32768];
  DWORD const length = GetCurrentDirectoryW(32768, directory);
  printf("current directory: %s\n", escaped(std::wstring(directory, length)).c_str());
  for (const wchar_t *name : {L"KORBIX_ONEFILE_PARENT", L"KORBIX_ONEFILE_DIRECTORY", L"KORBIX_ORIGINAL_ARGV0"})
    printf("%s: %s\n", utf8(name).c_str(), escaped(variable(name)).c_str());
  printf("data: %s\n", greeting().c_str());
  fflush(stdout);
  if (!verify_list.empty() && verify_for(verify_list, verify_ms) != 0) exit_code = 10;
  if (!spawn_program.empty()) exit_code = spawn(spawn_program);
  wait_for_interrupts(interrupts);
  fflush(stdout);
  if (sleep_ms > 0) Sleep(static_cast<DWORD>(sleep_ms));
  return static_cast<int>(exit_code);
}
