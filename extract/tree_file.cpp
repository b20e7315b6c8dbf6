#include "extract/tree_file.h"

#include <zlib.h>

#include <atomic>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text16.h"
#include "base/text_format.h"
#include "extract/directories.h"
#include "os/environment.h"
#include "os/threads.h"
#include "rules/payload_format.h"

static bool no_such_file(uint32_t error) {
  OsErrorKind const kind = os_error_kind(error);
  return kind == os_error_no_file || kind == os_error_no_folder;
}

/// The most bytes one call reads or writes: a system's call takes a 32-bit count.
static uint32_t one_call(size_t n) { return n < (1u << 30) ? static_cast<uint32_t>(n) : (1u << 30); }

/// A file that is there but cannot be read, or has nothing to read: by the
/// plain rule its checksum is 0.
static bool no_usable_copy(CurrentRule rule, uint32_t stored_crc) { return rule == by_checksum && stored_crc == 0; }

bool tree_file_is_current(const char16_t *path, uint64_t size, uint32_t stored_crc, CurrentRule rule,
                          unsigned char *buffer, size_t buffer_bytes, bool *missing) {
  *missing = false;
  OsFile const file = os_file_open(path, os_access_read, os_share_all, os_open_existing, os_open_sequential);
  if (!os_file_is_open(file)) {
    *missing = no_such_file(os_last_error());
    return no_usable_copy(rule, stored_crc);
  }
  uint64_t length = 0;
  if (!os_file_size(file, &length)) {
    os_file_close(file);
    return no_usable_copy(rule, stored_crc);
  }
  if (rule == by_length_and_checksum && length != size) {
    os_file_close(file);
    return false;
  }
  if (length == 0) {
    os_file_close(file);
    return rule == by_length_and_checksum || no_usable_copy(rule, stored_crc);
  }
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    if (!os_file_read(file, buffer, static_cast<uint32_t>(buffer_bytes), &got)) {
      os_file_close(file);
      return no_usable_copy(rule, stored_crc);
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  os_file_close(file);
  if (total != length) return no_usable_copy(rule, stored_crc);
  return payload_format::stored_crc(static_cast<uint32_t>(crc)) == stored_crc;
}

static TreeFile opened(OsFile handle) {
  TreeFile file = {handle, no_failure, 0, 0, static_cast<uint32_t>(crc32_z(0, nullptr, 0))};
  if (!os_file_is_open(handle)) file.failure = open_failed;
  return file;
}

TreeFile tree_file_create(const char16_t *path) {
  ensure_parent_directories(path);
  return opened(os_file_open(path, os_access_write, os_share_write, os_create_anew, 0));
}

// Added to by the writer threads and the main thread, read by the progress window's.
static std::atomic<uint64_t> bytes_written{0};

uint64_t tree_file_bytes_written() { return bytes_written.load(); }

// ------------------------------------------------------------ temporaries

/// A temporary's name in the folder: this many hexadecimal digits.
static constexpr size_t temporary_name_digits = 16;

// Set on the main thread before any temporary is made; then read only.
static char16_t temporary_folder[path_capacity + 32];
static size_t target_length;  // of the target as given: records' paths begin so
// Whether the folder was made by this start: changed only under the lock.
static OsLock temporary_lock;
static bool temporary_folder_made = false;

static bool is_hex_digit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
}

bool tree_file_is_temporary_name(const char16_t *name) {
  size_t length = 0;
  for (; name[length] != u'\0'; ++length)
    if (!is_hex_digit(name[length])) return false;
  return length == temporary_name_digits;
}

FolderLink tree_file_folder_link(const char16_t *path) { return static_cast<FolderLink>(os_folder_link(path)); }

/// Whether the folder of temporaries is a link that stays: no temporary
/// is made in a folder that another may have put there.
static bool temporary_folder_is_foreign = false;

/// Removes the temporaries in the folder (a real one): each entry itself,
/// so a link there is removed, not what it names; then the folder when
/// that left it empty.
static void remove_temporaries_inside() {
  char16_t path[path_capacity + 64 + os_name_capacity];
  size_t const folder_units = text16_copy(path, temporary_folder);
  path[folder_units] = u'\\';
  text16_copy(path + folder_units + 1, u"*");
  OsFolderSearch search;
  if (os_folder_first(&search, path)) {
    do {
      if ((search.attributes & os_attribute_folder) != 0 || !tree_file_is_temporary_name(search.name)) continue;
      text16_copy(path + folder_units + 1, search.name);
      os_delete_file(path);
    } while (os_folder_next(&search));
    os_folder_end(&search);
  }
  os_remove_folder(temporary_folder);
}

/// Removes what a killed start left at the folder's name: only names of
/// its temporaries inside it. A file there is removed; a folder that is a
/// link is removed as a link where the system can remove the link alone,
/// and else marked foreign.
static void remove_leftovers() {
  uint32_t const attributes = os_path_attributes(temporary_folder);
  if (attributes == os_no_attributes) return;
  if ((attributes & os_attribute_folder) == 0) {
    os_delete_file(temporary_folder);
    return;
  }
  FolderLink const link =
      (attributes & os_attribute_reparse_point) != 0 ? tree_file_folder_link(temporary_folder) : no_link;
  temporary_folder_is_foreign = link == foreign_link;
  if (link == replaceable_link) os_remove_folder(temporary_folder);
  if (link == no_link) remove_temporaries_inside();
}

/// The folder that `target_directory` names when it is a link or junction
/// (people relocate folders that way), resolved once, so that the
/// temporaries lie on the volume of the files they become; else the
/// target as given.
static const char16_t *resolved_target(const char16_t *target_directory) {
  uint32_t const attributes = os_path_attributes(target_directory);
  if (attributes == os_no_attributes || (attributes & os_attribute_reparse_point) == 0) return target_directory;
  OsFile const folder = os_file_open(target_directory, 0, os_share_all, os_open_existing, os_open_folder_too);
  if (!os_file_is_open(folder)) return target_directory;
  static char16_t resolved[path_capacity + 8];
  size_t const length = os_file_final_path(folder, resolved, path_capacity);
  os_file_close(folder);
  if (length == 0 || length >= path_capacity) return target_directory;
  // "\\?\C:\…" is given as "C:\…", "\\?\UNC\server\…" as "\\server\…".
  if (text16_same_units(resolved, u"\\\\?\\UNC\\", 8)) {
    resolved[6] = u'\\';
    return resolved + 6;
  }
  if (text16_same_units(resolved, u"\\\\?\\", 4)) return resolved + 4;
  return resolved;
}

void tree_file_use_temporaries(const char16_t *target_directory) {
  target_length = text16_length(target_directory);
  target_directory = resolved_target(target_directory);
  size_t length = text16_length(target_directory);
  if (length > max_path_units) length = max_path_units;
  text16_copy_units(temporary_folder, target_directory, length);
  char16_t const last = length > 0 ? target_directory[length - 1] : u'\0';
  // A root has no folder around it: the temporaries go in a hidden name of
  // its own, which the data's names are not checked against.
  bool const root = last == u'\\' || last == u'/' || last == u':';
  if (root && last == u':') temporary_folder[length++] = u'\\';
  text16_copy(temporary_folder + length, tree_file_temporaries_name);
  temporary_folder_made = false;
  temporary_folder_is_foreign = false;
  remove_leftovers();
}

/// Makes the folder of temporaries once per start: a link in its place
/// (planted since the leftovers were removed) is removed first.
static void make_temporary_folder() {
  os_lock(&temporary_lock);
  if (!temporary_folder_made) {
    // The target's own parents may not exist yet on a first start.
    ensure_parent_directories(temporary_folder);
    uint32_t const attributes = os_path_attributes(temporary_folder);
    if (attributes != os_no_attributes && (attributes & os_attribute_reparse_point) != 0) remove_leftovers();
    if (!temporary_folder_is_foreign &&
        (os_make_folder(temporary_folder) || os_error_kind(os_last_error()) == os_error_exists))
      temporary_folder_made = true;
  }
  os_unlock(&temporary_lock);
}

uint64_t tree_file_unpredictable_number() { return os_unpredictable_number(); }

/// Writes a fresh temporary's path in the folder at `path`, which holds
/// path_capacity + 64 units.
static void name_temporary(char16_t *path) {
  size_t const folder_units = text16_copy(path, temporary_folder);
  path[folder_units] = u'\\';
  text16_hex(path + folder_units + 1, tree_file_unpredictable_number(), static_cast<int>(temporary_name_digits));
}

TreeFile tree_file_create_temporary() {
  make_temporary_folder();
  OsFile handle = os_no_file;
  if (temporary_folder_is_foreign) return opened(handle);
  // A name that exists already (a chance of one in 2^64, or planted) is
  // never opened: another is drawn.
  for (int attempt = 0; attempt < 16 && !os_file_is_open(handle); ++attempt) {
    char16_t path[path_capacity + 64];
    name_temporary(path);
    handle = os_file_open(path, os_access_write | os_access_delete, 0, os_create_exclusive, os_open_normal_attributes);
    if (!os_file_is_open(handle) && os_error_kind(os_last_error()) != os_error_exists) break;
  }
  return opened(handle);
}

/// A fresh temporary name in the folder (made when missing) at `path`
/// (path_capacity + 64 units), or false when no temporary may be made.
static bool temporary_name(char16_t *path) {
  make_temporary_folder();
  if (temporary_folder_is_foreign) return false;
  name_temporary(path);
  return true;
}

void tree_file_write(TreeFile *file, const void *bytes, size_t n) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  while (file->failure == no_failure && n > 0) {
    uint32_t const want = one_call(n);
    uint32_t written = 0;
    if (!os_file_write(file->handle, at, want, &written)) {
      file->failure = write_failed;
      file->code = os_last_error();
      return;
    }
    // A full disk under Wine takes part of a write and says it succeeded;
    // the rest then fails with the system's code, or takes nothing.
    if (written == 0 || written > want) {
      file->failure = short_write;
      return;
    }
    file->crc = static_cast<uint32_t>(crc32_z(file->crc, at, written));
    file->written += written;
    bytes_written += written;
    at += written;
    n -= written;
  }
}

/// Writes `n` bytes at `offset`, or through the handle's own position when
/// `at_offset` is false; see tree_file_write_at and tree_file_write_whole.
static WriteFailure write_through(OsFile handle, bool at_offset, uint64_t offset, const void *bytes, size_t n,
                                  uint32_t *crc, uint32_t *code) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  uLong sum = crc32_z(0, nullptr, 0);
  while (n > 0) {
    uint32_t const want = one_call(n);
    uint32_t written = 0;
    bool const wrote = at_offset ? os_file_write_at(handle, offset, at, want, &written)
                                 : os_file_write(handle, at, want, &written);
    if (!wrote) {
      *code = os_last_error();
      return write_failed;
    }
    if (written == 0 || written > want) return short_write;
    sum = crc32_z(sum, at, written);
    bytes_written += written;
    offset += written;
    at += written;
    n -= written;
  }
  *crc = static_cast<uint32_t>(sum);
  return no_failure;
}

WriteFailure tree_file_write_at(OsFile handle, uint64_t offset, const void *bytes, size_t n, uint32_t *crc,
                                uint32_t *code) {
  return write_through(handle, true, offset, bytes, n, crc, code);
}

WriteFailure tree_file_write_whole(OsFile handle, const void *bytes, size_t n, uint32_t *crc, uint32_t *code) {
  return write_through(handle, false, 0, bytes, n, crc, code);
}

uint32_t tree_file_crc_term(uint32_t crc, uint64_t after) {
  // zlib's combine of 0 bytes of CRC 0 moves a CRC past `after` bytes; its
  // length is a long, 32 bits on Windows: the distance is taken in steps.
  uLong term = crc;
  constexpr uint64_t step = 1u << 30;
  for (; after > step; after -= step) term = crc32_combine(term, 0, static_cast<z_off_t>(step));
  return static_cast<uint32_t>(crc32_combine(term, 0, static_cast<z_off_t>(after)));
}

static bool gives(const TreeFile &file, uint64_t size, uint32_t stored_crc) {
  return file.written == size && payload_format::stored_crc(file.crc) == stored_crc;
}

WriteFailure tree_file_close(TreeFile *file, uint32_t stored_crc) {
  if (os_file_is_open(file->handle)) os_file_close(file->handle);
  file->handle = os_no_file;
  if (file->failure == no_failure && !gives(*file, file->written, stored_crc)) file->failure = content_mismatch;
  return file->failure;
}

bool tree_file_is_at(OsFile handle, const char16_t *path) {
  size_t const length = text16_length(path);
  if (length <= target_length + 1 || text16_find(path + target_length + 1, u'~') == nullptr) return true;
  const char16_t *const name = path + target_length + 1;
  size_t const name_units = length - target_length - 1;
  char16_t final_path[path_capacity + 8];
  size_t const final_length = os_file_final_path(handle, final_path, path_capacity);
  if (final_length == 0 || final_length >= path_capacity) return true;
  if (final_length < name_units + 1) return false;
  const char16_t *const tail = final_path + final_length - name_units;
  // The record's name with each separator as the system gives a path back.
  char16_t const separator = os_path_separator();
  char16_t as_given[path_capacity];
  for (size_t i = 0; i < name_units; ++i) as_given[i] = name[i] == u'/' || name[i] == u'\\' ? separator : name[i];
  return tail[-1] == separator && os_same_name(tail, as_given, name_units);
}

/// Marks the open temporary for removal when its handle closes.
static void discard(OsFile handle) { os_file_mark_for_removal(handle, true); }

static bool refused_for_a_moment(uint32_t error) {
  OsErrorKind const kind = os_error_kind(error);
  return kind == os_error_denied || kind == os_error_in_use;
}

/// The system refuses to replace a hidden or system file for its
/// attributes alone (a read-only one stays refused: an obstacle).
static void clear_hidden_and_system(const char16_t *path) {
  uint32_t const attributes = os_path_attributes(path);
  uint32_t const in_the_way = os_attribute_hidden | os_attribute_system;
  if (attributes == os_no_attributes || (attributes & in_the_way) == 0) return;
  if (attributes & (os_attribute_read_only | os_attribute_reparse_point | os_attribute_folder)) return;
  os_set_path_attributes(path, attributes & ~in_the_way);
}

// A rename that a scanner or indexer refuses while it has the old file
// open is tried again: ten tries, 100 ms apart.
static constexpr int rename_tries = 10;
static constexpr uint32_t rename_pause_ms = 100;

/// Renames the open file to `path`, replacing what is there (the entry
/// itself, a link too); gives 0 or the system's code.
static uint32_t rename_over(OsFile handle, const char16_t *path) {
  uint32_t error = 0;
  for (int attempt = 0; attempt < rename_tries; ++attempt) {
    if (attempt > 0) os_sleep_ms(rename_pause_ms);
    if (os_file_rename(handle, path)) return 0;
    error = os_last_error();
    if (!refused_for_a_moment(error)) return error;
    if (os_error_kind(error) == os_error_denied) clear_hidden_and_system(path);
  }
  return error;
}

/// The times and attributes of the open file, as a look at its path gives
/// them, and its `size`. Only what the file's own handle answers in one
/// query: a look of the whole file would ask for the volume too, which
/// under Wine costs more than the rest of a small file's writing.
static void read_attributes(OsFile handle, uint64_t size, StampEntry *entry) {
  OsFileLook look;
  if (!os_file_look_times(handle, &look)) {
    entry->attributes = 0;  // no entry: the next start reads the file
    return;
  }
  entry->size = size;
  entry->write_time = look.write_time;
  entry->creation_time = look.creation_time;
  entry->attributes = look.attributes;
}

WriteFailure tree_file_place(TreeFile *file, const char16_t *path, uint64_t size, uint32_t stored_crc,
                             StampEntry *entry) {
  if (!os_file_is_open(file->handle)) return file->failure;
  if (file->failure == no_failure && !gives(*file, size, stored_crc)) file->failure = content_mismatch;
  if (file->failure == no_failure) {
    ensure_parent_directories(path);
    uint32_t const error = rename_over(file->handle, path);
    if (error != 0) {
      file->failure = place_failed;
      file->code = error;
    } else if (!tree_file_is_at(file->handle, path)) {
      file->failure = landed_elsewhere;
    }
  }
  if (file->failure == no_failure && entry != nullptr) read_attributes(file->handle, size, entry);
  if (file->failure != no_failure && file->failure != landed_elsewhere) discard(file->handle);
  os_file_close(file->handle);
  file->handle = os_no_file;
  return file->failure;
}

void tree_file_discard(TreeFile *file) {
  if (!os_file_is_open(file->handle)) return;
  discard(file->handle);
  os_file_close(file->handle);
  file->handle = os_no_file;
}

// ------------------------------------------------------------ taken from another tree

/// The file at `source` opened to prove it and to link or copy it: for
/// reading only, shared with readers and deleters and with no writer.
static OsFile open_source(const char16_t *source) {
  return os_file_open(source, os_access_read, os_share_read | os_share_delete, os_open_existing,
                      os_open_sequential | os_open_link_itself);
}

bool tree_file_look(OsFile handle, FileLook *look) { return os_file_look(handle, look); }

/// Whether the open file's size, times and attributes are the entry's.
static bool handle_shows(OsFile handle, const StampEntry &entry) {
  FileLook look;
  return tree_file_look(handle, &look) && look.size == entry.size && look.write_time == entry.write_time &&
         look.creation_time == entry.creation_time && look.attributes == entry.attributes;
}

/// Whether the open file's bytes from where it stands are `size` bytes
/// that give `stored_crc`.
static bool bytes_give(OsFile handle, uint64_t size, uint32_t stored_crc, unsigned char *buffer, size_t buffer_bytes) {
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (uint32_t got = 1; got > 0 && total <= size;) {
    if (!os_file_read(handle, buffer, static_cast<uint32_t>(buffer_bytes), &got)) return false;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  return total == size && payload_format::stored_crc(static_cast<uint32_t>(crc)) == stored_crc;
}

static bool proven_to_hold(OsFile source, uint64_t size, uint32_t stored_crc, const StampEntry &proven,
                           unsigned char *buffer, size_t buffer_bytes) {
  if (proven.attributes != 0 && proven.size == size && !tree_stamp_is_racy(proven)) return handle_shows(source, proven);
  return bytes_give(source, size, stored_crc, buffer, buffer_bytes);
}

/// How a link of the source was put at a path.
enum LinkOutcome { linked, cannot_link, not_placed, placed_elsewhere };

/// Links `source` at `path` when no name is there, else under a temporary
/// name renamed over it (the only moment the file is open with delete
/// access). A link the system cannot make gives cannot_link; one that it
/// made but could not put at `path` gives not_placed, with `code`, and one
/// that the rename put at another name placed_elsewhere.
static LinkOutcome link_at(const char16_t *source, const char16_t *path, uint32_t *code) {
  *code = 0;
  if (os_hard_link(path, source)) return linked;
  if (os_error_kind(os_last_error()) != os_error_exists) return cannot_link;
  char16_t temporary[path_capacity + 64];
  bool made = false;
  for (int attempt = 0; attempt < 16 && !made; ++attempt) {
    if (!temporary_name(temporary)) return cannot_link;
    made = os_hard_link(temporary, source);
    if (!made && os_error_kind(os_last_error()) != os_error_exists) return cannot_link;
  }
  if (!made) return cannot_link;
  OsFile const link = os_file_open(temporary, os_access_delete | os_access_attributes, os_share_all, os_open_existing,
                                   os_open_link_itself);
  if (!os_file_is_open(link)) {
    *code = os_last_error();
    os_delete_file(temporary);
    return not_placed;
  }
  *code = rename_over(link, path);
  bool const elsewhere = *code == 0 && !tree_file_is_at(link, path);
  if (*code != 0) discard(link);
  os_file_close(link);
  if (elsewhere) return placed_elsewhere;
  return *code == 0 ? linked : not_placed;
}

/// Copies the open source from its start into a temporary and puts it in
/// place as a written file is, checked by the bytes it took.
static WriteFailure copy_into_place(OsFile source, const char16_t *path, uint64_t size, uint32_t stored_crc,
                                    unsigned char *buffer, size_t buffer_bytes) {
  if (!os_file_rewind(source)) return open_failed;
  TreeFile copy = tree_file_create_temporary();
  for (uint32_t got = 1; copy.failure == no_failure && got > 0;) {
    if (!os_file_read(source, buffer, static_cast<uint32_t>(buffer_bytes), &got)) copy.failure = content_mismatch;
    tree_file_write(&copy, buffer, got);
  }
  return tree_file_place(&copy, path, size, stored_crc);
}

WriteFailure tree_file_take_from(const char16_t *source, const char16_t *path, uint64_t size, uint32_t stored_crc,
                                 const StampEntry &proven, unsigned char *buffer, size_t buffer_bytes,
                                 uint64_t reference_time, StampEntry *entry, bool *copied) {
  *copied = false;
  OsFile const held = open_source(source);
  if (!os_file_is_open(held)) return open_failed;
  WriteFailure failure = proven_to_hold(held, size, stored_crc, proven, buffer, buffer_bytes) ? no_failure
                                                                                                : content_mismatch;
  if (failure == no_failure) {
    ensure_parent_directories(path);
    uint32_t code = 0;
    LinkOutcome const outcome = link_at(source, path, &code);
    *copied = outcome == cannot_link;
    if (*copied) failure = copy_into_place(held, path, size, stored_crc, buffer, buffer_bytes);
    if (outcome == placed_elsewhere) failure = landed_elsewhere;
    if (outcome == not_placed) failure = place_failed;
  }
  if (failure == no_failure) {
    *entry = tree_stamp_query(path, reference_time);
    // The name links the file held, which nobody could write meanwhile.
    if (!*copied && !handle_shows(held, *entry)) failure = landed_elsewhere;
  }
  os_file_close(held);
  return failure;
}

void tree_file_end_temporaries() {
  os_lock(&temporary_lock);
  if (temporary_folder_made) os_remove_folder(temporary_folder);
  temporary_folder_made = false;
  os_unlock(&temporary_lock);
}

/// Ends the start with `format`, its "%s" the path, and the system's code.
[[noreturn]] static void fail_naming_with_code(const char *format, const char16_t *path, uint32_t code) {
  static char message[path_capacity * 4 + 256];
  format_text(message, sizeof message, format, message_text(path));
  fail_os_error(message, code);
}

void tree_file_fail(WriteFailure failure, const char16_t *path, uint32_t code) {
  switch (failure) {
    case open_failed:
      fail_with("Error, failed to open '%s' for writing.", message_text(path));
    case short_write:
      fail_with("Error, couldn't write all of '%s' (the disk may be full).", message_text(path));
    case content_mismatch:
      fail_with("Error, the data for '%s' does not give its record's checksum.", message_text(path));
    case place_failed:
      fail_naming_with_code("Error, couldn't put '%s' in place.", path, code);
    case landed_elsewhere:
      fail_with("Error, '%s' names another file on this disk: two records would land in one file.", message_text(path));
    case write_failed:
    case no_failure:
      break;
  }
  fail_os_error("Error, couldn't unpack file to target path.", code);
}
