#include "extract/extract.h"

#include <stdlib.h>
#include <string.h>

#include "extract/check_in_place.h"
#include "extract/directories.h"
#include "extract/name_clash.h"
#include "base/capacities.h"
#include "base/fail.h"
#include "base/text16.h"
#include "extract/tree_file.h"
#include "extract/tree_folders.h"
#include "extract/tree_stamp.h"
#include "extract/write_queue.h"
#include "os/files.h"
#include "payload/payload_frames.h"
#include "payload/payload_list.h"
#include "rules/payload_format.h"
#include "rules/record_name.h"
#include "rules/record_stream.h"
#include "payload/payload_stream.h"

static char16_t record_name[record_name_capacity];
static char16_t file_path[path_capacity];
static char16_t main_program_path[main_program_path_capacity];
static unsigned char copy_buffer[copy_buffer_bytes];

// The records of a listed payload and whether each file in place is current.
// A longer list is ignored: such a payload is unpacked from its data alone.
static constexpr size_t listed_record_capacity = record_count_capacity;
static record_list::Entry listed_records[listed_record_capacity];
static bool listed_current[listed_record_capacity];
static bool listed_missing[listed_record_capacity];
static_assert(listed_record_capacity <= tree_stamp_capacity, "every listed tree can be stamped");


// The record stream's one reader, handed each field's bytes as the stream
// gives them: the name a unit at a time, then the size and the checksum.
// A record's content is copied, skipped or checked here, without it.
static record_stream::Reader header_reader;

/// Hands `n` more bytes of the stream to the reader; gives its event.
static record_stream::Event read_field(size_t n) {
  unsigned char bytes[8];
  payload_read(bytes, n);
  const unsigned char *at = bytes;
  return record_stream::next(&header_reader, &at, bytes + n);
}

/// Reads one zero-terminated name into record_name; gives its length.
static size_t read_record_name() {
  record_stream::start(&header_reader);
  record_stream::Event event;
  while ((event = read_field(sizeof(char16_t))) == record_stream::needs_bytes) {
  }
  if (event == record_stream::name_too_long)
    fail_with("Error, attached data holds a file name longer than 1023 characters: '%s'.",
              message_text(header_reader.name));
  text16_copy_units(record_name, header_reader.name, header_reader.name_units + 1);
  return header_reader.name_units;
}

/// Reads the size and the stored checksum that follow a record's name.
static void read_record_sizes(uint64_t *size, uint32_t *stored_checksum) {
  read_field(sizeof *size);
  read_field(sizeof *stored_checksum);
  *size = header_reader.size;
  *stored_checksum = header_reader.stored_crc;
}

/// Writes the full path of the record named record_name to `path`.
static void build_file_path(const char16_t *target_directory, size_t name_length, char16_t *path) {
  if (!record_name_is_safe(record_name, name_length))
    fail_with("Error, attached data holds an unsafe file name '%s'.", message_text(record_name));
  size_t const directory_length = text16_length(target_directory);
  if (directory_length + 1 + name_length > max_path_units)
    fail_with("Error, target path for '%s' is longer than 4095 characters.", message_text(record_name));
  text16_copy_units(path, target_directory, directory_length);
  path[directory_length] = u'\\';
  text16_copy_units(path + directory_length + 1, record_name, name_length + 1);
}

/// The first record's `path` is the main program's.
static void keep_main_program_path(const char16_t *path) {
  if (main_program_path[0] != u'\0') return;
  size_t const length = text16_length(path);
  if (length > main_program_path_capacity - 1)
    fail_with("Error, main program path '%s' is longer than 1023 characters.", message_text(path));
  text16_copy_units(main_program_path, path, length + 1);
}

/// Copies the next `size` bytes of the stream into `file`, counted and
/// summed as they are written; stops at the file's first failure.
static void copy_content(TreeFile *file, uint64_t size) {
  while (size > 0 && file->failure == no_failure) {
    size_t const n = size < sizeof copy_buffer ? static_cast<size_t>(size) : sizeof copy_buffer;
    payload_read(copy_buffer, n);
    tree_file_write(file, copy_buffer, n);
    size -= n;
  }
}

/// Writes the next `size` bytes of the stream to `path` in place, on this
/// thread: a plain payload's record, whose bytes must give `stored_crc`.
static void write_content(const char16_t *path, uint64_t size, uint32_t stored_crc) {
  TreeFile file = tree_file_create(path);
  if (file.failure != no_failure) tree_file_fail(file.failure, path, file.code);
  copy_content(&file, size);
  if (tree_file_close(&file, stored_crc) != no_failure) tree_file_fail(file.failure, path, file.code);
}

const char16_t *extract_payload(const char16_t *target_directory) {
  for (;;) {
    size_t const name_length = read_record_name();
    if (name_length == 0) break;
    build_file_path(target_directory, name_length, file_path);
    keep_main_program_path(file_path);
    uint64_t size;
    uint32_t stored_checksum;
    read_record_sizes(&size, &stored_checksum);
    bool missing;
    if (tree_file_is_current(file_path, size, stored_checksum, by_checksum, copy_buffer, sizeof copy_buffer,
                             &missing))
      payload_skip(size);
    else
      write_content(file_path, size, stored_checksum);
  }
  return main_program_path;
}

/// A listed name as a zero-terminated wide string at `to`.
static void copy_name_to(char16_t *to, const record_list::Entry &record) {
  for (size_t u = 0; u < record.units; ++u) to[u] = record_list::name_unit(record, u);
  to[record.units] = u'\0';
}

static void copy_listed_name(const record_list::Entry &record) { copy_name_to(record_name, record); }

/// Every listed name passes the rules and limits of a record of the stream
/// before any file is looked at; the first one is the main program's.
static void check_listed_names(const char16_t *target_directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    copy_listed_name(listed_records[i]);
    build_file_path(target_directory, listed_records[i].units, file_path);
    keep_main_program_path(file_path);
  }
}

/// Reads the next record's header from the stream, its full path into
/// `path`; gives its size. Ends the start unless it is the listed record.
static uint64_t read_listed_record(const char16_t *target_directory, const record_list::Entry &record,
                                   char16_t *path) {
  size_t const name_length = read_record_name();
  if (name_length != record.units) payload_fail_list_mismatch();
  for (size_t u = 0; u < name_length; ++u)
    if (record_name[u] != record_list::name_unit(record, u)) payload_fail_list_mismatch();
  build_file_path(target_directory, name_length, path);
  uint64_t size;
  uint32_t stored_checksum;
  read_record_sizes(&size, &stored_checksum);
  if (size != record.size || stored_checksum != record.stored_crc) payload_fail_list_mismatch();
  return size;
}

/// Passes over the record of a current file: its header is still held
/// against the list where it lies in a frame that is decoded, but no
/// frame is decoded for it alone.
static void pass_over_listed_record(const char16_t *target_directory, const record_list::Entry &record) {
  uint64_t const header = payload_format::record_header_size(record.units);
  if (payload_holds(header))
    payload_skip(read_listed_record(target_directory, record, file_path));
  else
    payload_skip(header + record.size);
}

/// Opens every file in place that is to be written for writing, without
/// truncating it and sharing it with nobody, and closes it again: a file
/// that a running program holds ends the start before any file is changed,
/// so that an update cannot leave old and new files mixed.
static void make_sure_stale_files_can_be_written(const char16_t *target_directory, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (listed_current[i] || listed_missing[i]) continue;
    copy_listed_name(listed_records[i]);
    build_file_path(target_directory, listed_records[i].units, file_path);
    OsFile const file = os_file_open(file_path, os_access_write, 0, os_open_existing, 0);
    if (os_file_is_open(file)) {
      bool const at_its_name = tree_file_is_at(file, file_path);
      os_file_close(file);
      if (!at_its_name) tree_file_fail(landed_elsewhere, file_path, 0);
      continue;
    }
    OsErrorKind const error = os_error_kind(os_last_error());
    if (error == os_error_no_file || error == os_error_no_folder) continue;
    if (error == os_error_in_use)
      fail_with("Error, '%s' is in use, the application may still be running: nothing was changed.",
                     message_text(file_path));
    fail_with("Error, failed to open '%s' for writing.", message_text(file_path));
  }
}

static size_t count_current(size_t count) {
  size_t current = 0;
  for (size_t i = 0; i < count; ++i)
    if (listed_current[i]) ++current;
  return current;
}

static uint64_t bytes_to_write(size_t count) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i)
    if (!listed_current[i]) bytes += listed_records[i].size;
  return bytes;
}

/// Decodes the frames that hold the files still to be written (the whole
/// data where the list tells no frames), holds every record whose header
/// a decoded frame holds against the list, and the list's end against the
/// data's where the last frame is decoded, and writes each file that is
/// not current once its record is confirmed (empty files too).
static void decode_and_write(const char16_t *target_directory, const record_list::Found &list,
                             const unsigned char *data, size_t data_length, size_t count, StampEntry *recorded) {
  // Its template can fail: on this thread, before any writer starts.
  directories_seed();
  write_queue_start(count - count_current(count), bytes_to_write(count));
  // The frames on several threads where the list tells where they lie.
  payload_frames_start(list, data, data_length, listed_current);
  for (size_t i = 0; i < count; ++i) {
    if (listed_current[i]) {
      pass_over_listed_record(target_directory, listed_records[i]);
      continue;
    }
    uint64_t const size = read_listed_record(target_directory, listed_records[i], file_path);
    StampEntry *const entry = recorded != nullptr ? &recorded[i] : nullptr;
    write_queue_file(file_path, size, listed_records[i].stored_crc, entry);
  }
  // The end record, one zero code unit, is held only where its frame is decoded.
  if (payload_holds(sizeof(char16_t)) && read_record_name() != 0) payload_fail_list_mismatch();
  payload_frames_finish();
  write_queue_finish();
}


/// What extract_listed_check found, for the steps between it and
/// extract_listed_write.
static ListedTree listed_tree;
static const record_list::Found *listed_list;
static const unsigned char *listed_data;
static size_t listed_data_length;
static bool listed_stamped;
static size_t listed_matched;

const ListedTree *extract_listed_check(const char16_t *target_directory, const record_list::Found &list,
                                       const unsigned char *data, size_t data_length, ListedCheck check) {
  size_t const count = list.count;
  if (count > listed_record_capacity) return nullptr;
  const unsigned char *at = list.entries;
  for (size_t i = 0; i < count; ++i) at = record_list::read_entry(at, &listed_records[i]);
  check_listed_names(target_directory, count);
  tree_file_use_temporaries(target_directory);

  // The list's whole frame, as stored, names the payload.
  bool const stamped = check == listed_check_stamp &&
                       tree_stamp_identify(target_directory, data, list.list_bytes, list.count, data_length);
  bool const stamp_sound = stamped && tree_stamp_load();
  // A sound stamp binds this very list, which the start that wrote it found
  // free of clashes: only a start without one looks for them again.
  if (!stamp_sound) refuse_name_clashes(listed_records, count);
  // Without a sound stamp of this payload and target, every file is read.
  if (stamp_sound) check_by_stamp(target_directory, listed_records, count, tree_stamp_entries(), listed_current, listed_missing);
  size_t const matched = count_current(count);
  // Each file's entry of the new stamp is taken when that file is found
  // current or has been written, with the clock read just before.
  StampEntry *const recorded = stamped ? tree_stamp_entries() : nullptr;
  size_t const stale =
      check_in_place(target_directory, listed_records, count, listed_current, listed_missing, recorded);
  if (stale > 0) {
    make_sure_stale_files_can_be_written(target_directory, count);
    // A file where a folder goes ends the start here too; a folder that is
    // a link is replaced, and every file below it is written anew.
    tree_folders_check(target_directory, listed_records, count, listed_current, listed_missing);
  }
  listed_list = &list;
  listed_data = data;
  listed_data_length = data_length;
  listed_stamped = stamped;
  listed_matched = matched;
  listed_tree = {listed_records, count, listed_current, recorded, count - count_current(count), matched < count};
  return &listed_tree;
}

const char16_t *extract_listed_write(const char16_t *target_directory) {
  size_t const count = listed_tree.count;
  size_t const stale = count - count_current(count);
  if (stale > 0)
    decode_and_write(target_directory, *listed_list, listed_data, listed_data_length, count, listed_tree.recorded);
  // When every file matched its stamp, nothing is written at all.
  if (listed_stamped && listed_matched < count) tree_stamp_write();
  return main_program_path;
}

void extract_listed_end() { tree_file_end_temporaries(); }

const char16_t *extract_listed_payload(const char16_t *target_directory, const record_list::Found &list,
                                      const unsigned char *data, size_t data_length, ListedCheck check) {
  if (extract_listed_check(target_directory, list, data, data_length, check) == nullptr)
    return extract_payload(target_directory);
  extract_listed_write(target_directory);
  extract_listed_end();
  return main_program_path;
}
