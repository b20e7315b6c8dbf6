// Which stored target templates make a family of trees side by side, and
// how many of its other trees a start keeps: the one rule that the
// launcher applies and the packer's `info` shows. Portable code without
// system calls.
#pragma once

#include <stddef.h>

namespace version_family {

enum Kind {
  no_family,  // fixed, portable ({PROGRAM_DIR}, {PROGRAM_BASE}), or a varying part it cannot tell
  versioned,  // {VERSION} in the last component, below one of the user's own folders
  automatic,  // the automatic target: {CACHE_DIR}\korbix-onefile\NAME-<8 hex digits>
  run,        // {PID} or {TIME} in the last component (no {VERSION}): a tree per run
};

struct Found {
  Kind kind;
  size_t last;        // where the last component (the tree's folder name) begins
  size_t open_start;  // the varying part of an automatic target, left open: its digits
};

/// The family `text` (`length` units, a template the launcher takes)
/// makes: below {CACHE_DIR}, {HOME} or {TEMP}, the varying part in the
/// last component alone ({VERSION}; {PID} and/or {TIME}; or the automatic
/// target's checksum). A component that holds {VERSION} beside {PID} or
/// {TIME}, or a varying token above the last component, makes none: which
/// trees would then be versions and which runs is not the template's to
/// say, and no family is the side on which nothing is ever retired.
Found find(const char16_t *text, size_t length);

/// How many of the family's other trees that no launcher runs a start
/// keeps, newest first, when the packer stored `keep` (or
/// config_format::keep_all_versions): for versions that number; for runs
/// none, since an ended run's tree is never started again (only seeded
/// from), unless every tree is kept.
unsigned kept_others(Kind kind, unsigned keep);

}  // namespace version_family
