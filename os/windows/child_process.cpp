#include <windows.h>

#include <stdlib.h>

#include "os/child_process.h"

// wchar_t and char16_t are both UTF-16 units here: the seam's text is the
// system's, passed through as it is.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's text is UTF-16");
static_assert(sizeof(HANDLE) <= sizeof(uintptr_t), "a handle fits the process value");

static HANDLE handle_of(OsProcess process) { return reinterpret_cast<HANDLE>(process.system); }

// A start that the system refuses with an internal error (Wine's server
// does so now and then under load, and the next try goes through) is
// tried again, a few times, a moment apart; no process was made by it.
static constexpr int internal_error_tries = 4;
static constexpr DWORD internal_error_pause_ms = 50;

static bool create_child(const wchar_t *program_path, wchar_t *command_line, STARTUPINFOW *startup,
                         PROCESS_INFORMATION *process) {
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program_path,  // the module to run, not taken from the line
                       command_line,
                       nullptr, nullptr,   // default security
                       TRUE,               // inherit handles
                       NORMAL_PRIORITY_CLASS,
                       nullptr,            // the caller's environment
                       nullptr,            // the caller's current directory
                       startup, process))
      return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == internal_error_tries) return false;
    Sleep(internal_error_pause_ms);
  }
}

bool os_process_start(const char16_t *program_path, char16_t *command_line, OsProcess *process,
                      uint32_t *error) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // Only the handles: the show-window value the caller got is not passed on.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  PROCESS_INFORMATION started = {};
  if (!create_child(reinterpret_cast<const wchar_t *>(program_path), reinterpret_cast<wchar_t *>(command_line),
                    &startup, &started)) {
    *error = GetLastError();
    return false;
  }
  CloseHandle(started.hThread);
  process->system = reinterpret_cast<uintptr_t>(started.hProcess);
  return true;
}

static_assert(os_wait_forever == INFINITE, "the system's wait without a limit");

bool os_process_ended_within(OsProcess process, uint32_t milliseconds) {
  return WaitForSingleObject(handle_of(process), milliseconds) == WAIT_OBJECT_0;
}

static_assert(sizeof(DWORD) == sizeof(uint32_t), "an exit code is 32 bits");

bool os_process_exit_code(OsProcess process, uint32_t *code) {
  return GetExitCodeProcess(handle_of(process), reinterpret_cast<DWORD *>(code)) != FALSE;
}

void os_process_terminate(OsProcess process) { TerminateProcess(handle_of(process), 0); }

void os_process_release(OsProcess process) { CloseHandle(handle_of(process)); }

const char16_t *os_own_command_line() { return reinterpret_cast<const char16_t *>(GetCommandLineW()); }

const char16_t *os_own_first_argument() { return reinterpret_cast<const char16_t *>(__wargv[0]); }

static bool event_of(uint32_t system_code, OsConsoleEvent *event) {
  // CTRL_C_EVENT 0, CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2, then 3 and 4
  // unused, CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6: in the enum's order.
  static_assert(CTRL_C_EVENT == 0 && CTRL_BREAK_EVENT == 1 && CTRL_CLOSE_EVENT == 2 && CTRL_LOGOFF_EVENT == 5 &&
                    CTRL_SHUTDOWN_EVENT == 6 && os_console_close == 2 && os_console_shutdown == 4,
                "the codes' order");
  if (system_code > CTRL_SHUTDOWN_EVENT || system_code == 3 || system_code == 4) return false;
  *event = static_cast<OsConsoleEvent>(system_code <= CTRL_CLOSE_EVENT ? system_code : system_code - 2);
  return true;
}

bool os_console_event_of(uint32_t system_code, OsConsoleEvent *event) { return event_of(system_code, event); }

// Set once, before the system can call the trampoline.
static OsConsoleHandler console_handler = nullptr;

static BOOL WINAPI on_console_control(DWORD code) {
  OsConsoleEvent event;
  return event_of(code, &event) && console_handler(event) ? TRUE : FALSE;
}

bool os_handle_console_events(OsConsoleHandler handler) {
  console_handler = handler;
  return SetConsoleCtrlHandler(on_console_control, TRUE) != FALSE;
}
