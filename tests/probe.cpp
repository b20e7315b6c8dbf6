// Calls one of the launcher's functions from the command line, for tests
// whose case ends the process or depends on where the program lies:
//   probe expand <capacity> <template>   prints "ok:<result>" or "fail"
//   probe fail_os_error <code>           the error line for a system code
//   probe fail_template <template>           the expansion failure line, then abort
//   probe fail_with <path>               a message that names a path
//   probe unpack <payload file> <target> the launcher's steps short of the
//                                        child: header check, stream, the
//                                        real extraction loop; prints
//                                        "main: <path>", and at any end
//                                        "probe peak: <bytes>" (peak
//                                        working set of this process)
//   probe error_box <report> <text>      writes to the file <report> which
//                                        standard streams reach nothing, as
//                                        the error box decides
//                                        ("out=0|1 err=0|1"), then fails with
//                                        "Error, probe '<text>'." (exit 2)
//   probe hold <file> <how> <marker>     keeps <file> open for reading with
//                                        read sharing only ("open") or
//                                        mapped with no handle left
//                                        ("map"), writes <marker>, then
//                                        sleeps until it is terminated
//   probe interrupt <exe> <output> <n>   for a probe started in a console
//                                        of its own: starts <exe> in that
//                                        console with --interrupts=<n>
//                                        --exit-code=7 --sleep-ms=6000, its
//                                        output going to the file <output>;
//                                        once its report is complete, sends
//                                        the console Ctrl+C <n> times, each
//                                        when the one before was reported;
//                                        prints "exit code: <code>"
//   probe watch_launcher <title> <exe name> <report>
//                                        for a probe on a desktop of Wine's
//                                        explorer: once the desktop answers
//                                        writes <report>.ready, then watches for a visible window
//                                        titled <title> until a process of
//                                        the file name <exe name>, started
//                                        apart, has come and gone (at most
//                                        120 s); writes "shown: yes|no" and
//                                        "user32: loaded|not loaded" (in
//                                        that process) to <report>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "extract/extract.h"
#include "base/fail.h"
#include "rules/payload_format.h"
#include "payload/payload_list.h"
#include "payload/payload_header.h"
#include "payload/payload_stream.h"
#include "rules/record_list.h"
#include "launcher/config.h"
#include "paths/expand.h"

/// The peak working set, so that a test can bound the decoder's memory on
/// every way out, the failures' ends among them. A process can read its
/// own counters while it lives, which a parent cannot do after its end.
static void print_peak_memory() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return;
  // After what the program wrote, straight to the handle: at the process's
  // end the runtime's streams may be gone.
  fflush(stdout);
  char line[64];
  int const length = snprintf(line, sizeof line, "probe peak: %llu\r\n",
                              static_cast<unsigned long long>(counters.PeakWorkingSetSize));
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

/// The payload file as the launcher sees its resource: bytes in memory.
static int unpack(const wchar_t *payload_file, const wchar_t *target) {
  atexit(print_peak_memory);
  // A failure ends the process past the runtime's atexit handlers.
  fail_call_at_end(print_peak_memory);
  static unsigned char *bytes = nullptr;
  size_t length = 0;
  if (FILE *file = _wfopen(payload_file, L"rb")) {
    fseek(file, 0, SEEK_END);
    length = static_cast<size_t>(ftell(file));
    fseek(file, 0, SEEK_SET);
    bytes = static_cast<unsigned char *>(malloc(length > 0 ? length : 1));
    if (bytes == nullptr || fread(bytes, 1, length, file) != length) return 65;
    fclose(file);
  } else {
    return 66;
  }
  payload_check_header(length > 0 ? bytes : nullptr, length);
  record_list::Found const list =
      payload_find_list(bytes + payload_format::magic_size, length - payload_format::magic_size);
  payload_open(bytes + payload_format::magic_size, length - payload_format::magic_size);
  const wchar_t *const main_program_path =
      list.status == record_list::sound ? extract_listed_payload(target, list, bytes + payload_format::magic_size, length - payload_format::magic_size,
                                                           config_check_content() ? listed_check_content : listed_check_stamp) : extract_payload(target);
  payload_close();
  printf("main: %s\n", message_text(main_program_path));
  return 0;
}

/// The error box's decision as the launcher takes it, reported in a file,
/// since the standard streams may reach nothing. The box itself stays off:
/// the whole launcher's test shows it.
static int error_box(const wchar_t *report, const wchar_t *text) {
  FILE *const file = _wfopen(report, L"w");
  if (file == nullptr) return 3;
  fprintf(file, "out=%d err=%d", fail_line_unread(fail_to_output) ? 1 : 0,
          fail_line_unread(fail_to_error) ? 1 : 0);
  fclose(file);
  fail_with("Error, probe '%s'.", message_text(text));
}

/// Holds a file the way another program would while a launcher starts.
static int hold(const wchar_t *path, const std::wstring &how, const wchar_t *marker) {
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  if (how == L"map") {
    HANDLE const mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) == nullptr) return 4;
    // Only the view keeps the file now, as with a loaded image.
    CloseHandle(mapping);
    CloseHandle(file);
  } else if (how != L"open") {
    return 64;
  }
  HANDLE const ready = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 5;
  CloseHandle(ready);
  Sleep(300000);
  return 0;
}

static BOOL WINAPI survive_interrupts(DWORD event) { return event == CTRL_C_EVENT; }

/// The file's text once it holds `wanted`, or when `process` has ended or
/// 30 s have passed.
static bool wait_for_text(const wchar_t *path, const char *wanted, HANDLE process) {
  for (int round = 0; round < 600; ++round) {
    if (FILE *file = _wfopen(path, L"rb")) {
      static char text[65536];
      size_t const got = fread(text, 1, sizeof text - 1, file);
      fclose(file);
      text[got] = '\0';
      if (strstr(text, wanted) != nullptr) return true;
    }
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return false;
  }
  return false;
}

/// Ctrl+C as a user types it: the console sends it to every process
/// attached to it, this one too, which survives it.
static int interrupt(const wchar_t *exe, const wchar_t *output, int count) {
  SetConsoleCtrlHandler(survive_interrupts, TRUE);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE const out = CreateFileW(output, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring line = L"\"" + std::wstring(exe) + L"\" --interrupts=" + std::to_wstring(count) +
                      L" --exit-code=7 --sleep-ms=6000";
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 4;
  CloseHandle(out);
  CloseHandle(process.hThread);
  if (wait_for_text(output, "data: ", process.hProcess)) {
    for (int k = 1; k <= count; ++k) {
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      char wanted[32];
      snprintf(wanted, sizeof wanted, "interrupt %d\r\n", k);
      if (!wait_for_text(output, wanted, process.hProcess)) break;
    }
  }
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  printf("exit code: %lu\n", code);
  return 0;
}

struct WindowSearch {
  const wchar_t *title;
  bool found;
};

static BOOL CALLBACK look_at(HWND window, LPARAM parameter) {
  auto *const search = reinterpret_cast<WindowSearch *>(parameter);
  wchar_t title[512];
  if (IsWindowVisible(window) && GetWindowTextW(window, title, 512) > 0 && wcscmp(title, search->title) == 0)
    search->found = true;
  return TRUE;
}

static bool window_open(const wchar_t *title) {
  WindowSearch search = {title, false};
  EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

/// Whether the process has user32 among its modules.
static bool has_user32(HANDLE process) {
  HMODULE modules[1024];
  DWORD bytes = 0;
  if (!EnumProcessModules(process, modules, sizeof modules, &bytes)) return false;
  for (DWORD i = 0; i < bytes / sizeof modules[0]; ++i) {
    wchar_t name[MAX_PATH];
    if (GetModuleBaseNameW(process, modules[i], name, MAX_PATH) > 0 && _wcsicmp(name, L"user32.dll") == 0) return true;
  }
  return false;
}

/// The process of the file name `name` (without a path), opened; null
/// while there is none.
static HANDLE open_process_named(const wchar_t *name) {
  HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  HANDLE found = nullptr;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, name) == 0)
      found = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, entry.th32ProcessID);
  CloseHandle(snapshot);
  return found;
}

/// Watches a launcher that Wine's explorer starts on this desktop once the
/// desktop answers: under Wine, a window call made while a new desktop is
/// still being set up waits about ten seconds, longer than the start being
/// watched, so the first call is this probe's, before it says it is ready.
static int watch_launcher(const wchar_t *title, const wchar_t *name, const wchar_t *report) {
  window_open(title);
  std::wstring const ready = std::wstring(report) + L".ready";
  if (FILE *const file = _wfopen(ready.c_str(), L"w")) fclose(file);
  HANDLE process = nullptr;
  bool shown = false, user32 = false, ended = false;
  for (int round = 0; round < 4800 && !ended; ++round) {
    if (process == nullptr) process = open_process_named(name);
    shown = shown || window_open(title);
    if (process != nullptr) {
      user32 = user32 || has_user32(process);
      ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    }
    Sleep(25);
  }
  FILE *const file = _wfopen(report, L"w");
  if (file == nullptr) return 3;
  fprintf(file, "shown: %s\nuser32: %s\n", shown ? "yes" : "no", user32 ? "loaded" : "not loaded");
  fclose(file);
  return ended ? 0 : 5;
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 3) return 64;
  expand_use_names(config_company(), config_product(), config_version());
  std::wstring const command = argv[1];
  if (command == L"expand" && argc == 4) {
    size_t const capacity = wcstoul(argv[2], nullptr, 10);
    static wchar_t output[65536];
    if (capacity > sizeof output / sizeof output[0]) return 64;
    bool const ok = expand_path_template(output, argv[3], capacity);
    printf(ok ? "ok:%s\n" : "fail\n", message_text(output));
    return 0;
  }
  if (command == L"fail_os_error") {
    fail_os_error("Error, probe", static_cast<DWORD>(wcstoul(argv[2], nullptr, 0)));
  }
  if (command == L"fail_template") fail_template(argv[2]);
  if (command == L"fail_with") fail_with("Error, probe '%s'.", message_text(argv[2]));
  if (command == L"unpack" && argc == 4) return unpack(argv[2], argv[3]);
  if (command == L"error_box" && argc == 4) return error_box(argv[2], argv[3]);
  if (command == L"hold" && argc == 5) return hold(argv[2], argv[3], argv[4]);
  if (command == L"interrupt" && argc == 5) return interrupt(argv[2], argv[3], _wtoi(argv[4]));
  if (command == L"watch_launcher" && argc == 5) return watch_launcher(argv[2], argv[3], argv[4]);
  return 64;
}
