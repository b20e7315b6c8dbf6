// Unpacking the payload's file records below the target directory.
#pragma once

#include <stdint.h>

#include "extract/tree_stamp.h"
#include "rules/record_list.h"

/// Reads records from the open payload stream until the end record and
/// writes each file below `target_directory` (at most 4095 code units),
/// except a file whose copy in place is current by_checksum (tree_file.h),
/// in place; a file whose written bytes do not give its stored checksum
/// ends the start. Gives the main program path: the first record's full path, empty when
/// the payload holds no file. Every failure ends the process.
const char16_t *extract_payload(const char16_t *target_directory);

/// How a listed start tells that the files in place are current: by the
/// tree's stamp where it is sound (the default), or by reading every file
/// (what a payload packed with `--check content` asks for; no stamp is read
/// or written).
enum ListedCheck { listed_check_stamp, listed_check_content };

/// What extract_payload does, for a payload with a sound record list (`list`, found by
/// record_list::find at the start of the `data_length` bytes at `data`): checks
/// every listed name (two that Windows takes for one end the start), then
/// the files in place (by the tree's stamp where it is sound, unless the
/// payload asks for its content to be checked), and decodes only when a
/// file must be written. Before any file is written, each one in place that
/// is to be written must open for writing: one held by a running program
/// ends the start with nothing changed, as does a file where a listed
/// folder goes; a folder that is a link is replaced (tree_folders.h). Each
/// file is written under a temporary name and renamed into place once its
/// length and CRC-32 match its record (tree_file_place). A stream whose records differ from
/// the list ends the start with "Error, attached data's record list does
/// not match its records." (exit 2). A start that wrote or checked content
/// leaves a new stamp.
const char16_t *extract_listed_payload(const char16_t *target_directory, const record_list::Found &list,
                                      const unsigned char *data, size_t data_length, ListedCheck check);

/// The same in three steps, for a launcher that puts files in place by
/// other means between the check and the decoding (versions/): the check
/// of the names and of the files in place, with the look at the files in
/// use and the folders before anything is written. Gives null when the
/// list is too long to be taken (extract_payload is then the way).
struct ListedTree {
  const record_list::Entry *records;
  size_t count;
  /// Whether each file is current; a step between may set more.
  bool *current;
  /// Each file's entry of the new stamp, to be set for every file that a
  /// step between puts in place; null when no stamp is written.
  StampEntry *recorded;
  /// Files not current after the check.
  size_t stale;
  /// Whether the start writes anything (a new stamp at least).
  bool changes;
};
const ListedTree *extract_listed_check(const char16_t *target_directory, const record_list::Found &list,
                                       const unsigned char *data, size_t data_length, ListedCheck check);

/// Decodes and writes the files that are still not current, and writes
/// the stamp; gives the main program's path.
const char16_t *extract_listed_write(const char16_t *target_directory);

/// Removes the folder of temporaries that the start made: after the last
/// file of the launcher's own beside the target is written.
void extract_listed_end();

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline const wchar_t *extract_as_wide(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }
inline const char16_t *extract_as_utf16(const wchar_t *text) { return reinterpret_cast<const char16_t *>(text); }
inline const wchar_t *extract_payload(const wchar_t *target_directory) {
  return extract_as_wide(extract_payload(extract_as_utf16(target_directory)));
}
inline const wchar_t *extract_listed_payload(const wchar_t *target_directory, const record_list::Found &list,
                                             const unsigned char *data, size_t data_length, ListedCheck check) {
  return extract_as_wide(extract_listed_payload(extract_as_utf16(target_directory), list, data, data_length, check));
}
inline const ListedTree *extract_listed_check(const wchar_t *target_directory, const record_list::Found &list,
                                              const unsigned char *data, size_t data_length, ListedCheck check) {
  return extract_listed_check(extract_as_utf16(target_directory), list, data, data_length, check);
}
inline const wchar_t *extract_listed_write(const wchar_t *target_directory) {
  return extract_as_wide(extract_listed_write(extract_as_utf16(target_directory)));
}
#endif
