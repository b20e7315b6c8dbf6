// The floor of a packed program's start: a program that imports kernel32
// alone, starts the program its command line names (the rest of the line
// passed as it stands) with its own handles, waits for it and ends with its
// exit code. No C runtime: its entry is the image's.
//
//   bench_floor_stub <program> [<argument>...]
#include <windows.h>

/// The command line after its first word (quoted or not) and the blanks after it.
static wchar_t *rest_of_command_line(wchar_t *line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

extern "C" void floor_entry() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, rest_of_command_line(GetCommandLineW()), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process))
    ExitProcess(2);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  ExitProcess(code);
}
