// One file of the unpacked tree: the one rule for whether the copy in
// place is current, and the one way to create and write it. Safe to call
// from several threads; nothing here reports a failure except
// tree_file_fail, which only the main thread calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

/// How a copy in place is held against the record it should hold. Both
/// compare the CRC-32 of the whole file, 0 given as 1, with the stored
/// checksum; they differ only where the plain payload has no length to
/// compare with.
enum CurrentRule {
  /// A plain payload's record: the checksum alone decides. A missing,
  /// unreadable or empty file counts as checksum 0, so an empty file is
  /// never current (an empty record stores 1), and a record that stores 0
  /// is current without a file.
  by_checksum,
  /// A listed record, whose length the list gives: a file of another
  /// length is not current without being read, an empty file is current
  /// for an empty record, and without a readable file nothing is current.
  by_length_and_checksum,
};

/// Whether the file at `path` holds the record of `size` bytes and checksum
/// `stored_crc` by `rule`, read through `buffer` (`buffer_bytes`). A file
/// that changes length while it is read is no usable copy. Sets `missing`
/// when there is no file at all.
bool tree_file_is_current(const wchar_t *path, uint64_t size, uint32_t stored_crc, CurrentRule rule,
                          unsigned char *buffer, size_t buffer_bytes, bool *missing);

/// What went wrong with a file being written: the message the main
/// thread gives for it (tree_file_fail).
enum WriteFailure { no_failure, open_failed, write_failed };

/// A file being written and the first failure writing it.
struct TreeFile {
  HANDLE handle;
  WriteFailure failure;
  DWORD code;  // the system's code of a write_failed
};

/// Makes the parent directories of `path` and creates the file anew,
/// shared for writing only.
TreeFile tree_file_create(const wchar_t *path);

/// Appends `n` bytes; does nothing once the file has failed.
void tree_file_write(TreeFile *file, const void *bytes, size_t n);

/// The bytes tree_file_write has written so far in this process, by all
/// threads; what a progress display shows.
uint64_t tree_file_bytes_written();

/// Closes the file; gives its first failure.
WriteFailure tree_file_close(TreeFile *file);

/// Ends the process with the message of `failure` (not no_failure):
/// "Error, failed to open '%s' for writing." naming `path`, or "Error,
/// couldn't unpack file to target path." with the system's `code`.
[[noreturn]] void tree_file_fail(WriteFailure failure, const wchar_t *path, DWORD code);
