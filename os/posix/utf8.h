// The POSIX adapter's conversions between the seam's UTF-16 and the
// system's text, which it takes to be UTF-8, as a Linux user's is. Only
// the adapter's own sources include it (beside them, so no layer shows it).
#pragma once

#include <stddef.h>

/// Writes `text` (zero-terminated UTF-16) as UTF-8 into `out` (`capacity`
/// bytes), an unpaired surrogate as U+FFFD; false when it does not fit
/// with its terminator.
bool posix_narrow(const char16_t *text, char *out, size_t capacity);

/// Writes `text` (zero-terminated UTF-8) as UTF-16 into `out` (`capacity`
/// units), a byte that begins no valid sequence as U+FFFD. Gives the
/// length when it fits with its terminator, and `capacity` or more when it
/// does not (then `out` is of no use).
size_t posix_widen(const char *text, char16_t *out, size_t capacity);
