#include "child/child_run.h"

#include <stdio.h>
#include <stdlib.h>

#include "child/child_setup.h"
#include "base/capacities.h"
#include "base/fail.h"
#include "base/text_format.h"

// The running child, shared with the console handler's threads. Statically
// initialised, so it is usable as soon as the handler is registered.
static SRWLOCK child_lock = SRWLOCK_INIT;
static HANDLE child_process = nullptr;

static DWORD const grace_time_ms = 5000;

// Set once before the console handler is registered; read by its threads.
static bool console_shared = false;

// A start that the system refuses with an internal error (Wine's server
// does so now and then under load, and the next try goes through) is
// tried again, a few times, a moment apart; no process was made by it.
static constexpr int internal_error_tries = 4;
static constexpr DWORD internal_error_pause_ms = 50;

static bool create_child(const wchar_t *main_program_path, wchar_t *command_line, STARTUPINFOW *startup,
                         PROCESS_INFORMATION *process) {
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(main_program_path,  // the module to run, not taken from the line
                       command_line,
                       nullptr, nullptr,   // default security
                       TRUE,               // inherit handles
                       NORMAL_PRIORITY_CLASS,
                       nullptr,            // the launcher's environment
                       nullptr,            // the launcher's current directory
                       startup, process))
      return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == internal_error_tries) return false;
    Sleep(internal_error_pause_ms);
  }
}

void start_child(const wchar_t *main_program_path) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // Only the handles: the show-window value the launcher got is not passed on.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  wchar_t *const command_line = build_child_command_line();
  PROCESS_INFORMATION process = {};
  if (!create_child(main_program_path, command_line, &startup, &process)) {
    DWORD const error = GetLastError();
    // The path in UTF-8 and the text around it.
    static char message[main_program_path_capacity * 3 + 64];
    format_text(message, sizeof message, "Error, couldn't launch child '%s'", message_text(main_program_path));
    fail_os_error(message, error);
  }
  CloseHandle(process.hThread);

  AcquireSRWLockExclusive(&child_lock);
  child_process = process.hProcess;
  ReleaseSRWLockExclusive(&child_lock);
}

// Only the thread that starts the child and waits for it sets and clears
// child_process: it reads it without the lock.
static bool child_ended = false;

bool child_ended_within(DWORD milliseconds) {
  child_ended = WaitForSingleObject(child_process, milliseconds) == WAIT_OBJECT_0;
  return child_ended;
}

uint32_t wait_for_child() {
  // A child seen to end is not waited for again.
  if (!child_ended) WaitForSingleObject(child_process, INFINITE);
  child_ended = false;

  AcquireSRWLockExclusive(&child_lock);
  DWORD code = 0;
  uint32_t const exit_code = GetExitCodeProcess(child_process, &code) ? code : 1;
  CloseHandle(child_process);
  child_process = nullptr;
  ReleaseSRWLockExclusive(&child_lock);
  return exit_code;
}

void stop_child() {
  // Held for the whole wait, so overlapping events are served in turn and
  // wait_for_child cannot close the handle underneath.
  AcquireSRWLockExclusive(&child_lock);
  if (child_process != nullptr &&
      WaitForSingleObject(child_process, grace_time_ms) != WAIT_OBJECT_0)
    TerminateProcess(child_process, 0);
  ReleaseSRWLockExclusive(&child_lock);
}

void child_share_console(bool shared) { console_shared = shared; }

static bool child_running() {
  AcquireSRWLockShared(&child_lock);
  bool const running = child_process != nullptr;
  ReleaseSRWLockShared(&child_lock);
  return running;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The child got this one too, and ends or goes on as it chooses.
      if (console_shared && child_running()) return TRUE;
      stop_child();
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_child();
      break;
    default:
      break;
  }
  return FALSE;
}
