// Checking the files of a listed payload in place, with a few threads, so
// that a start over an intact tree costs what reading the files costs, or
// with a sound stamp only what asking for their attributes costs.
#pragma once

#include <stddef.h>

#include "extract/tree_stamp.h"
#include "rules/record_list.h"

/// Sets current[i] when the file of records[i] below `target_directory`
/// (whose names and paths the caller has checked) already holds the
/// content that the record stores, by the listed rule
/// (by_length_and_checksum, extract/tree_file.h). Records already current
/// or missing are not looked at, nor are the files of a folder found
/// missing, or of a target directory that does not exist. Sets missing[i]
/// when there is no file at all (nothing to open before writing it). Where `recorded` is not null, sets
/// recorded[i] of each file found current to its attributes and the clock
/// as they were read just before its content. Gives the number of records
/// that are not current.
size_t check_in_place(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                      bool *current, bool *missing, StampEntry *recorded);

/// Sets current[i] when one attribute query of the file of records[i]
/// answers what stamped[i] holds and the entry is not racy, and missing[i]
/// when the query says that there is no such file; reads nothing.
void check_by_stamp(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                    const StampEntry *stamped, bool *current, bool *missing);
