#include "child/child_run.h"

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text_format.h"
#include "child/child_setup.h"
#include "os/threads.h"

// The running child, shared with the console handler's threads. Statically
// initialised, so it is usable as soon as the handler is registered.
static OsLock child_lock = {};
static OsProcess child_process = {};

static uint32_t const grace_time_ms = 5000;

// Set once before the console handler is registered; read by its threads.
static bool console_shared = false;

static bool child_present() { return child_process.system != 0; }

void start_child(const char16_t *main_program_path) {
  char16_t *const command_line = build_child_command_line();
  OsProcess process = {};
  uint32_t error = 0;
  if (!os_process_start(main_program_path, command_line, &process, &error)) {
    // The path in UTF-8 and the text around it.
    static char message[main_program_path_capacity * 3 + 64];
    format_text(message, sizeof message, "Error, couldn't launch child '%s'", message_text(main_program_path));
    fail_os_error(message, error);
  }

  os_lock(&child_lock);
  child_process = process;
  os_unlock(&child_lock);
}

// Only the thread that starts the child and waits for it sets and clears
// child_process: it reads it without the lock.
static bool child_ended = false;

bool child_ended_within(uint32_t milliseconds) {
  child_ended = os_process_ended_within(child_process, milliseconds);
  return child_ended;
}

uint32_t wait_for_child() {
  // A child seen to end is not waited for again.
  if (!child_ended) os_process_ended_within(child_process, os_wait_forever);
  child_ended = false;

  os_lock(&child_lock);
  uint32_t code = 0;
  uint32_t const exit_code = os_process_exit_code(child_process, &code) ? code : 1;
  os_process_release(child_process);
  child_process = OsProcess{};
  os_unlock(&child_lock);
  return exit_code;
}

void stop_child() {
  // Held for the whole wait, so overlapping events are served in turn and
  // wait_for_child cannot release the process underneath.
  os_lock(&child_lock);
  if (child_present() && !os_process_ended_within(child_process, grace_time_ms))
    os_process_terminate(child_process);
  os_unlock(&child_lock);
}

void child_share_console(bool shared) { console_shared = shared; }

static bool child_running() {
  os_lock_shared(&child_lock);
  bool const running = child_present();
  os_unlock_shared(&child_lock);
  return running;
}

bool child_on_console_event(OsConsoleEvent event) {
  // The child got an interrupt or a break too, and ends or goes on as it
  // chooses; close, log-off and shutdown stop it.
  bool const interrupt = event == os_console_interrupt || event == os_console_break;
  if (interrupt && console_shared && child_running()) return true;
  stop_child();
  return false;
}
