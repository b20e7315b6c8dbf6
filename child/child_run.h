// Starting the main program, waiting for it, and stopping it on console
// events.
#pragma once

#include <stdint.h>
#include <windows.h>

/// Starts `main_program_path` with the child command line, the launcher's
/// standard handles, environment and current directory, waits for it and
/// gives its exit code (1 when it cannot be read). Fails with "Error,
/// couldn't launch child" and the system's code (exit code 2).
uint32_t run_child(const wchar_t *main_program_path);

/// Gives a running child 5000 ms to end, then terminates it. Does nothing
/// when there is no child.
void stop_child();

/// The console control handler: stops the child on interrupt, break,
/// close, log-off and shutdown; always gives FALSE so that the system's
/// default handling follows.
BOOL WINAPI on_console_event(DWORD event);
