// The folders of a listed tree, looked at before anything is written: a
// file where a listed folder goes ends the start while the tree is as it
// was, and a folder of the tree that is a link or junction is replaced, so
// that nothing is written through it into the folder it names.
#pragma once

#include <stddef.h>

#include "rules/record_list.h"

/// Looks at every folder level between `target_directory` and the files of
/// `records` (whose names and paths the caller has checked), each once.
/// Ends the start with "Error, failed to open '%s' for writing." (exit 2),
/// naming the file, when a level is a file, and with "Error, '%s' is a
/// link that the launcher cannot replace: nothing was written through it."
/// when a level is a link whose removal the system does not confine to the
/// link (tree_file_folder_link). Then removes each level that
/// is a link or junction (the link itself, never what it names) and marks
/// every record below it as not current and missing: its files are
/// written into a folder of the tree's own. The target directory itself
/// may be a link; only the levels below it are looked at.
void tree_folders_check(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                        bool *current, bool *missing);
