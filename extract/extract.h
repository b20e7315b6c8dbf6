// Unpacking the payload's file records below the target directory.
#pragma once

#include <stdint.h>

#include "rules/record_list.h"

/// Reads records from the open payload stream until the end record and
/// writes each file below `target_directory` (at most 4095 code units),
/// except a file whose copy in place already has the stored checksum.
/// Gives the main program path: the first record's full path, empty when
/// the payload holds no file. Every failure ends the process.
const wchar_t *extract_payload(const wchar_t *target_directory);

/// The same for a payload with a sound record list (`list`, found by
/// record_list::find): checks every listed name, then the files in place,
/// and decodes only when a file with content must be written. A stream
/// whose records differ from the list ends the start with "Error, attached
/// data's record list does not match its records." (exit 2).
const wchar_t *extract_listed_payload(const wchar_t *target_directory, const record_list::Found &list);

/// The checksum of the file in place: its CRC-32 (0 given as 1), or 0 when
/// there is no usable copy (missing, unreadable, empty or unmappable).
uint32_t file_crc32(const wchar_t *path);
