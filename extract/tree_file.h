// One file of the unpacked tree: the one rule for whether the copy in
// place is current, and the one way to write it: in place (a plain
// payload's record), or verified under a temporary name and renamed over
// the copy in place (a listed record, and the tree's stamp). Safe to call
// from several threads; nothing here reports a failure except
// tree_file_fail, which only the main thread calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "extract/tree_stamp.h"
#include "os/files.h"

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
bool tree_file_is_current(const char16_t *path, uint64_t size, uint32_t stored_crc, CurrentRule rule,
                          unsigned char *buffer, size_t buffer_bytes, bool *missing);

/// What went wrong with a file being written: the message the main
/// thread gives for it (tree_file_fail).
enum WriteFailure {
  no_failure,
  open_failed,       // the file, or its temporary, could not be created
  write_failed,      // the system refused a write, with its code
  short_write,       // the system took fewer bytes than given and no more
  content_mismatch,  // the bytes written do not give the record's length and checksum
  place_failed,      // the verified temporary could not be renamed over the file, with the code
  landed_elsewhere,  // the file's name is another's on this disk (a short name)
};

/// A file being written, the bytes and CRC-32 of what it took so far, and
/// its first failure.
struct TreeFile {
  OsFile handle;
  WriteFailure failure;
  uint32_t code;  // the system's code of a write_failed or place_failed
  uint64_t written;
  uint32_t crc;  // as zlib's crc32 runs, not yet in the stored form
};

/// Makes the parent directories of `path` and creates the file anew in
/// place, shared for writing only: a plain payload's record.
TreeFile tree_file_create(const char16_t *path);

/// Names the folder of the launcher's own that holds the temporaries of
/// `target_directory`'s files: "<target>.korbix-temp" beside it, on its
/// volume, outside every name that a payload can unpack to (a drive's root
/// has "<root>\.korbix-temp"). Removes what a start that was killed left
/// there, never anything that a link there names. Called on the main
/// thread, under the unpack lock, before any temporary is created. A
/// target that is a link or junction is resolved once for it, so that the
/// folder lies beside the folder the link names, on its volume.
void tree_file_use_temporaries(const char16_t *target_directory);

/// What follows a target's path in the name of its folder of temporaries.
inline constexpr char16_t tree_file_temporaries_name[] = u".korbix-temp";

/// Whether `name` has the form of a temporary's name (16 hexadecimal
/// digits): the only names a start removes from such a folder.
bool tree_file_is_temporary_name(const char16_t *name);

/// 64 random bits from the system, which no other process can predict:
/// the number a temporary is named after.
uint64_t tree_file_unpredictable_number();

/// Creates a temporary in that folder (made when missing; a link in its
/// place is removed when it can be, and else no temporary is made),
/// exclusively, under a name that no other process can predict, open for
/// writing and renaming and shared with nobody.
TreeFile tree_file_create_temporary();

/// What one look at an open file shows, from its handle alone, in two
/// queries (one of the whole file would ask for the volume too, which
/// under Wine costs more than the rest of a small file's step).
using FileLook = OsFileLook;

/// Fills `look` for the open file; false when the system does not answer.
bool tree_file_look(OsFile handle, FileLook *look);

/// Puts the file at `source`, a file of another tree that a program of its
/// own may have open, at `path` as a hard link to it, once it is proven to
/// hold the record of `size` bytes and `stored_crc`: by `proven`, that
/// tree's stamp entry of it when the entry is not racy (what a warm start of
/// that tree takes), else by all its bytes, read through `buffer`
/// (`buffer_bytes`). The source is opened for reading only, shared with no
/// writer, so that nobody changes it meanwhile, and it is never opened with
/// delete access while it is proven: sharing holds for the file whatever
/// name it is opened by, and such a handle would refuse the other tree's
/// program its own opens. A name already at `path` is replaced by a link
/// made under a temporary name and renamed over it. Where no link can be
/// made (another volume, a file system without links), the bytes are
/// copied into a temporary and put in place as written ones are, setting
/// `copied`. Sets `entry` to what one attribute query of the placed file
/// answers, with `reference_time`. A failure before the link leaves `path`
/// as it was; a link that then does not show the proven file's size, times
/// and attributes gives landed_elsewhere and is left for the decoding to
/// replace, as any file still to be written is.
WriteFailure tree_file_take_from(const char16_t *source, const char16_t *path, uint64_t size, uint32_t stored_crc,
                                 const StampEntry &proven, unsigned char *buffer, size_t buffer_bytes,
                                 uint64_t reference_time, StampEntry *entry, bool *copied);

/// Appends `n` bytes, counting them and updating the CRC-32; a write that
/// the system takes only in part is continued, and one that takes nothing
/// is a short_write. Does nothing once the file has failed.
void tree_file_write(TreeFile *file, const void *bytes, size_t n);

/// The bytes tree_file_write and tree_file_write_at have written so far in
/// this process, by all threads; what a progress display shows.
uint64_t tree_file_bytes_written();

/// Writes `n` bytes at `offset` of the open file through its handle, from
/// any thread (the handle's position is not used), continuing a write that
/// the system takes only in part; sets `crc` to the CRC-32 of the bytes (as
/// zlib's crc32 runs, from its start value) and `code` to the system's code
/// of a write_failed. Gives no_failure, write_failed or short_write.
WriteFailure tree_file_write_at(OsFile handle, uint64_t offset, const void *bytes, size_t n, uint32_t *crc,
                                uint32_t *code);

/// tree_file_write_at for the whole content of a file that no other
/// thread writes, from the start of its new handle: through the handle's
/// own position. A write at a given offset tells the system when it ends
/// (under Wine, one call to its server more for each), and most files of
/// a tree are written whole in one piece.
WriteFailure tree_file_write_whole(OsFile handle, const void *bytes, size_t n, uint32_t *crc, uint32_t *code);

/// The CRC-32 term that bytes of CRC-32 `crc` (zlib's) contribute to the
/// CRC-32 of a whole file when `after` bytes follow them: the CRC-32 of a
/// file is the exclusive or of the terms of its pieces, in any order.
uint32_t tree_file_crc_term(uint32_t crc, uint64_t after);

/// Removes a temporary that is not to be put in place: closes it marked for
/// removal. Does nothing to a file that is not open.
void tree_file_discard(TreeFile *file);

/// Closes a file written in place; gives its first failure, or
/// content_mismatch when what it took does not give `stored_crc`.
WriteFailure tree_file_close(TreeFile *file, uint32_t stored_crc);

/// Puts a temporary in place at `path`: only when it took exactly `size`
/// bytes that give `stored_crc` (0 stored as 1), renames it by its handle
/// over what is at `path`, replacing a file or a link there, never writing
/// through one; a rename that another process refuses for a moment is
/// tried again for up to about a second. Makes the parent directories of
/// `path` first. On any failure removes the temporary and leaves `path` as
/// it was. A file that the rename put at another name than `path`
/// (tree_file_is_at) is landed_elsewhere. Where `entry` is not null and the
/// file was put in place, sets its size, times and attributes as the open
/// file's handle gives them after the rename (no second look-up of the
/// path; its reference time is left as it is). Closes the file; gives its
/// first failure.
WriteFailure tree_file_place(TreeFile *file, const char16_t *path, uint64_t size, uint32_t stored_crc,
                             StampEntry *entry = nullptr);

/// Whether the open file `handle` is the file that `path` (a record's
/// path below the target named to tree_file_use_temporaries) names as
/// written: false when the system took the record's name, or a folder of
/// it, for another name on this disk (an 8.3 short name of another file).
/// Only a name that holds '~', as every short name does, is looked at.
bool tree_file_is_at(OsFile handle, const char16_t *path);

/// What a folder whose attributes say it is a reparse point is (the
/// seam's OsFolderLink, by the names the launcher's code has for them).
enum FolderLink {
  /// A folder with a reparse point that is no link (a cloud file's
  /// placeholder, say): used as a folder.
  no_link = os_folder_no_link,
  /// A junction or a symbolic link: the removal of a folder removes the
  /// link itself, never what it names.
  replaceable_link = os_folder_replaceable_link,
  /// A link that the system shows without its reparse data (under Wine, a
  /// link of the Linux side, whose removal would act on the folder it
  /// names): neither written through nor removed.
  foreign_link = os_folder_foreign_link,
};

/// What the folder at `path` (a reparse point by its attributes) is.
FolderLink tree_file_folder_link(const char16_t *path);

/// Removes the folder of temporaries when it is empty, at the end of a
/// start that wrote.
void tree_file_end_temporaries();

/// Ends the process with the message of `failure` (not no_failure) naming
/// `path`: "Error, failed to open '%s' for writing.", "Error, couldn't
/// unpack file to target path." with the system's `code`, "Error, couldn't
/// write all of '%s' (the disk may be full).", "Error, the data for '%s'
/// does not give its record's checksum.", "Error, couldn't put '%s' in
/// place." with the system's `code`, or "Error, '%s' names another file
/// on this disk: two records would land in one file." (exit 2).
[[noreturn]] void tree_file_fail(WriteFailure failure, const char16_t *path, uint32_t code);

#ifdef _WIN32
// For the callers that still hold wchar_t text and the system's handle (a
// pointer there), the same units and the same handle on Windows; these go
// once those callers are UTF-16 and hold the seam's files.
inline constexpr wchar_t tree_file_temporaries_suffix[] = L".korbix-temp";
inline const char16_t *tree_file_utf16(const wchar_t *text) { return reinterpret_cast<const char16_t *>(text); }
inline bool tree_file_is_temporary_name(const wchar_t *name) {
  return tree_file_is_temporary_name(tree_file_utf16(name));
}
inline bool tree_file_look(void *handle, FileLook *look) {
  return tree_file_look(OsFile{reinterpret_cast<uintptr_t>(handle)}, look);
}
inline WriteFailure tree_file_place(TreeFile *file, const wchar_t *path, uint64_t size, uint32_t stored_crc,
                                    StampEntry *entry = nullptr) {
  return tree_file_place(file, tree_file_utf16(path), size, stored_crc, entry);
}
inline WriteFailure tree_file_take_from(const wchar_t *source, const wchar_t *path, uint64_t size,
                                        uint32_t stored_crc, const StampEntry &proven, unsigned char *buffer,
                                        size_t buffer_bytes, uint64_t reference_time, StampEntry *entry,
                                        bool *copied) {
  return tree_file_take_from(tree_file_utf16(source), tree_file_utf16(path), size, stored_crc, proven, buffer,
                             buffer_bytes, reference_time, entry, copied);
}
#endif
