#include "progress/progress_window.h"

#include "os/progress_window.h"
#include "os/threads.h"

// Set by progress_start before the watcher starts; read by the watcher.
static const char16_t *window_title = u"";
static uint64_t total_bytes = 0;
static uint64_t (*bytes_written)() = nullptr;
static OsSignal stop_signal;  // set when unpacking ends
static OsThread watcher;
static bool watcher_started = false;

static unsigned const show_after_ms = 1000;
static unsigned const poll_ms = 100;
// How long the end of unpacking waits for the window to close. The
// system's first window calls in a process can take seconds (a desktop
// slow to answer: Wine's takes ten in some set-ups); the start does not
// wait for them, and a window made after the end is never shown.
static unsigned const stop_wait_ms = 250;

static bool stopped_within(unsigned ms) { return os_signal_wait_within(&stop_signal, ms); }

static void watch(void *) {
  if (stopped_within(show_after_ms)) return;
  // Checking the files in place writes nothing: no window for that alone.
  while (bytes_written() == 0)
    if (stopped_within(poll_ms)) return;
  os_progress_window_show_until(window_title, total_bytes, bytes_written, poll_ms, &stop_signal);
}

void progress_start(const char16_t *title, uint64_t total, uint64_t (*written)()) {
  window_title = title;
  total_bytes = total;
  bytes_written = written;
  if (!os_signal_make(&stop_signal)) return;
  // A window procedure and the system's drawing need more than a checker's stack.
  watcher_started = os_joined_thread_start(&watcher, watch, nullptr, 256 * 1024, os_thread_normal);
}

void progress_stop() {
  if (!watcher_started) return;
  os_signal_set(&stop_signal);
  // A watcher still inside the system's window calls is left to end by
  // itself, or with the process.
  os_thread_join_within(&watcher, stop_wait_ms);
  watcher_started = false;
}
