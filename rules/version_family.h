// Which stored target templates make a family of versions side by side:
// the one rule that the launcher applies and the packer's `info` shows.
// Portable code without system calls.
#pragma once

#include <stddef.h>

namespace version_family {

enum Kind {
  no_family,  // fixed, portable ({PROGRAM_DIR}, {PROGRAM_BASE}), or a {PID}/{TIME} run
  versioned,  // {VERSION} in the last component, below one of the user's own folders
  automatic,  // the automatic target: {CACHE_DIR}\korbix-onefile\NAME-<8 hex digits>
};

struct Found {
  Kind kind;
  size_t last;        // where the last component (the version's folder name) begins
  size_t open_start;  // the varying part of an automatic target, left open: its digits
};

/// The family `text` (`length` units, a template the launcher takes)
/// makes: below {CACHE_DIR}, {HOME} or {TEMP}, the varying part in the
/// last component alone ({VERSION}; or the automatic target's checksum),
/// with no {PID} or {TIME} anywhere.
Found find(const char16_t *text, size_t length);

}  // namespace version_family
