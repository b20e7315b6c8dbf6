// Two listed names that Windows takes for one file (`main.exe` and
// `MAIN.EXE`, `lib/a.dll` and `LIB\a.dll`) would be written into one file,
// and the main program could be another record than the list's first.
#pragma once

#include <stddef.h>

#include "rules/record_list.h"

/// Ends the start with "Error, attached data holds two file names that
/// Windows takes for one: '…' and '…'." (exit 2) when two of the `count`
/// records (at most 65,536) are one file name to Windows, naming the first
/// such pair in list order. Names compare as Windows compares file names:
/// '/' as '\', and each code unit through the system's upper-case mapping
/// (what CompareStringOrdinal ignoring case takes for one). The work is
/// linear: each folded name is looked up in a hash table of those before.
void refuse_name_clashes(const record_list::Entry *records, size_t count);

/// The name of `record` folded into `to` (record.units + 1 units,
/// zero-terminated): '/' becomes '\', and each unit its upper case as the
/// system folds file names (os_fold_case: on Windows the invariant
/// mapping, LCMapStringEx with LCMAP_UPPERCASE).
void name_clash_fold(const record_list::Entry &record, char16_t *to);

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// this goes once those callers are UTF-16.
inline void name_clash_fold(const record_list::Entry &record, wchar_t *to) {
  name_clash_fold(record, reinterpret_cast<char16_t *>(to));
}
#endif
