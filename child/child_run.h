// Starting the main program, waiting for it, and stopping it on console
// events.
#pragma once

#include <stdint.h>

#include "os/child_process.h"

/// Starts `main_program_path` with the child command line, the launcher's
/// standard handles, environment and current directory. Fails with
/// "Error, couldn't launch child" and the system's code (exit code 2).
void start_child(const char16_t *main_program_path);

/// Whether the started child ends within `milliseconds`.
bool child_ended_within(uint32_t milliseconds);

/// Waits for the started child to end and gives its exit code (1 when it
/// cannot be read).
uint32_t wait_for_child();

/// Starts the child and waits for it.
inline uint32_t run_child(const char16_t *main_program_path) {
  start_child(main_program_path);
  return wait_for_child();
}

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline void start_child(const wchar_t *main_program_path) {
  start_child(reinterpret_cast<const char16_t *>(main_program_path));
}
inline uint32_t run_child(const wchar_t *main_program_path) {
  return run_child(reinterpret_cast<const char16_t *>(main_program_path));
}
#endif

/// Gives a running child 5000 ms to end, then terminates it. Does nothing
/// when there is no child.
void stop_child();

/// Tells the console handler that the launcher is a console program, whose
/// console the child shares. Called before the handler is registered.
void child_share_console(bool shared);

/// The console event handler. Interrupt and break reach every process of
/// a console, the child too: in a console launcher whose child runs they
/// are the child's to handle (a program that goes on after Ctrl+C goes on),
/// so the handler gives true and the launcher goes on waiting. Otherwise,
/// and on close, log-off and shutdown, it stops the child and gives false,
/// so that the system's default handling follows and ends the launcher.
/// Registered with os_handle_console_events.
bool child_on_console_event(OsConsoleEvent event);
