// Checking the files of a listed payload in place, with a few threads, so
// that a start over an intact tree costs what reading the files costs.
#pragma once

#include <stddef.h>

#include "rules/record_list.h"

/// Sets current[i] when the file of records[i] below `target_directory`
/// (whose names and paths the caller has checked) already holds the
/// content that the record stores, by the same rule as the extraction: a
/// missing, unreadable or empty file counts as checksum 0, a CRC-32 of 0 as
/// 1. A non-empty file whose length differs from the record's is not
/// current. Gives the number of records that are not current.
size_t check_in_place(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                      bool *current);
