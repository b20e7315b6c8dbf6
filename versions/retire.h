// Retiring the old versions of a family while the child runs. Every
// launcher marks its tree as running for as long as it lives; another
// launcher of the family removes, of each version that no one runs beyond
// the newest few, only the files its record names that still match it,
// then the folders left empty.
#pragma once

#include "rules/config_format.h"

/// Keeps every version: nothing is retired.
inline constexpr unsigned keep_all_versions = config_format::keep_all_versions;

/// Marks the tree at `target_directory` as running until this process
/// ends, however it ends: "<target>.korbix-running", held open (the system
/// closes it), its last-write time set to now, the time this version was
/// last started. Called under the tree's unpack lock, after the tree is
/// current, for a tree of a family only.
void versions_mark_running(const char16_t *target_directory);

/// How long the child's own start, which reads its files from the same
/// disk, has to itself before old versions retire beside it.
inline constexpr unsigned versions_retire_pause_ms = 100;

/// Whether this start retires the other versions of the family beside
/// `target_directory`, keeping the `keep` newest by the time each was
/// last started (keep_all_versions: none is retired), and of a family of
/// runs ({PID}, {TIME}) every tree whose launcher ended; notes them for
/// versions_retire_start and versions_retire_stop, and looks once for
/// names that an earlier retirement moved aside. Called as the child
/// starts, whose start that look overlaps.
bool versions_retiring(const char16_t *target_directory, unsigned keep);

/// Starts retiring, on a thread of its own at the lowest priority, once
/// the child has had its pause: a child that ends within it leaves the
/// retiring to a later start, and no thread is started for it. A version
/// is retired only under its unpack lock, when its running mark can be
/// taken exclusively (no launcher runs it) and when every file of it that
/// is to go can be opened by nobody else (no program holds one); it is
/// marked as retiring first, so that no start seeds from it, and a
/// retirement cut short finishes at a later start.
void versions_retire_start();

/// Stops the retiring within one file's step (a few milliseconds) and
/// waits for its thread, if one was started: called when the child has
/// ended. Then, for at most 20 ms: when the retiring looked at the family
/// and no launcher of it runs, the names of a retired version's files that
/// other trees share (left while the child ran, as removing one would
/// refuse a program that opens the file just then) and further old
/// versions; and the names that a retirement moved aside because a running
/// program's image held them, when this start moved one aside or its look
/// found a folder of them.
void versions_retire_stop();

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline void versions_mark_running(const wchar_t *target_directory) {
  versions_mark_running(reinterpret_cast<const char16_t *>(target_directory));
}
inline bool versions_retiring(const wchar_t *target_directory, unsigned keep) {
  return versions_retiring(reinterpret_cast<const char16_t *>(target_directory), keep);
}
#endif
