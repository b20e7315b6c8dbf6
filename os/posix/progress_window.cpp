#include "os/progress_window.h"

// No window here (os/progress_window.h says why): a start shows nothing.
void os_progress_window_show_until(const char16_t *, uint64_t, uint64_t (*)(), unsigned, OsSignal *) {}
