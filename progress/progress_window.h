// A window with the product name and a bar of the bytes written, for a
// first start long enough that a user who double-clicked would otherwise
// see nothing. Shown by a thread of its own once unpacking has gone on for
// about a second and written something; closed when unpacking ends. user32
// is loaded only when the window shows, so a start that writes nothing, or
// is done within the second, loads nothing more than before. The window is
// the system's (os/progress_window.h); a system without one shows nothing.
#pragma once

#include <stdint.h>

/// Starts the watch over an unpacking that writes up to `total_bytes` (0:
/// not known; the bar then stays empty), titled `title` (kept, not copied),
/// reading how much is written from `bytes_written`, which other threads
/// may advance. Nothing that fails here fails the start: without a thread
/// or a window there is no progress shown, and unpacking goes on.
void progress_start(const char16_t *title, uint64_t total_bytes, uint64_t (*bytes_written)());

/// Ends the watch: closes the window if it shows, waiting at most a quarter
/// of a second for that (a window not yet shown then never shows). Does
/// nothing when progress_start was not called.
void progress_stop();
