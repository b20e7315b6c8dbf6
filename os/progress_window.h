// What the progress of a long unpacking (progress/progress_window.h) asks
// of a system: one window, made and served on the thread that watches,
// with a title and a bar of the bytes written.
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
// Windows loads its window functions (user32) only when one is opened. The
// native build opens none: a terminal's program has no window of its own
// to show, and writing to the terminal while the main program starts up
// would mix with its output.
#pragma once

#include <stdint.h>

#include "os/threads.h"

/// Shows a window, centred on the screen, titled `title`, whose bar shows
/// the `written()` bytes of `total_bytes` (none while that is 0; at most
/// all), drawn again every `redraw_ms` milliseconds, and serves it (its
/// drawing, the user's moves) until `stop` is set or the wait for it
/// fails; then closes it. Returns at once when no window can be made, and
/// a window made once `stop` is set is never shown.
void os_progress_window_show_until(const char16_t *title, uint64_t total_bytes, uint64_t (*written)(),
                                   unsigned redraw_ms, OsSignal *stop);
