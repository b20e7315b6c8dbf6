#include "extract/check_in_place.h"

#include <string.h>

#include <atomic>

#include "base/capacities.h"
#include "base/job_pool.h"
#include "base/text16.h"
#include "extract/tree_file.h"
#include "os/files.h"

// Each worker reads a file through its own buffer: reading kept the working
// set small and was faster under Wine than mapping whole files.
static unsigned char check_buffers[max_check_workers][check_buffer_bytes];
static char16_t check_paths[max_check_workers][path_capacity];
// The last folder that worker w found missing (its length; 0: none): the
// files of a folder that does not exist are missing without a look.
static char16_t missing_folders[max_check_workers][path_capacity];
static size_t missing_folder_lengths[max_check_workers];
// Records (to look at) for each worker: a thread started for fewer costs
// more than it saves.
static constexpr size_t records_per_worker = 64;

// What the workers do with each record: one pass of one kind at a time.
enum CheckKind { by_content, by_stamp };

/// One pass over the records. Every field but next_record is set only
/// before the threads start; next_record is taken by one atomic increment
/// at a time; worker w writes only the entries of the records it
/// took, and the buffers and paths of index w.
struct CheckPass {
  CheckKind kind;
  const char16_t *target;
  const record_list::Entry *records;
  size_t count;
  bool *current;              // by_content, by_stamp
  bool *missing;              // by_content, by_stamp
  StampEntry *recorded;       // by_content, null when no stamp is kept
  const StampEntry *known;    // by_stamp
  std::atomic<long> next_record;  // the last record taken
};
static CheckPass pass;

static void join_path(char16_t *path, const record_list::Entry &record) {
  size_t const directory_length = text16_copy(path, pass.target);
  path[directory_length] = u'\\';
  for (size_t i = 0; i < record.units; ++i) path[directory_length + 1 + i] = record_list::name_unit(record, i);
  path[directory_length + 1 + record.units] = u'\0';
}

static bool no_such_file(uint32_t error) {
  OsErrorKind const kind = os_error_kind(error);
  return kind == os_error_no_file || kind == os_error_no_folder;
}

/// The length of the folder part of `path` (up to its last separator).
static size_t folder_length(const char16_t *path) {
  size_t length = text16_length(path);
  while (length > 0 && path[length - 1] != u'\\' && path[length - 1] != u'/') --length;
  return length;
}

static bool in_missing_folder(int worker, const char16_t *path) {
  size_t const length = missing_folder_lengths[worker];
  return length > 0 && folder_length(path) == length && text16_same_units(path, missing_folders[worker], length);
}

/// After a query of `path` that found nothing: remembers its folder when
/// the system said that the folder is not there.
static void note_missing(int worker, const char16_t *path, uint32_t error) {
  if (os_error_kind(error) != os_error_no_folder) return;
  size_t const length = folder_length(path);
  text16_copy_units(missing_folders[worker], path, length);
  missing_folder_lengths[worker] = length;
}

/// The file's attributes (tree_stamp_query); sets `missing` when the
/// system says that there is no such file, or folder above it.
static StampEntry query(int worker, const char16_t *path, uint64_t reference_time, bool *missing) {
  StampEntry const entry = tree_stamp_query(path, reference_time);
  // A failed query leaves the system's code as its last call gave it.
  uint32_t const error = entry.attributes == 0 ? os_last_error() : 0;
  *missing = entry.attributes == 0 && no_such_file(error);
  if (*missing) note_missing(worker, path, error);
  return entry;
}

static bool matches_stamp(int worker, const char16_t *path, const StampEntry &stamped, bool *missing) {
  if (stamped.attributes == 0 || tree_stamp_is_racy(stamped)) return false;
  StampEntry const now = query(worker, path, 0, missing);
  return now.attributes == stamped.attributes && now.size == stamped.size &&
         now.write_time == stamped.write_time && now.creation_time == stamped.creation_time;
}

static bool is_at_its_name(const char16_t *path) {
  if (text16_find(path, u'~') == nullptr) return true;
  OsFile const file = os_file_open(path, 0, os_share_all, os_open_existing, 0);
  if (!os_file_is_open(file)) return true;
  bool const at = tree_file_is_at(file, path);
  os_file_close(file);
  return at;
}

/// Checks the content of the file of record i. For the stamp, the clock
/// and the attributes are read before the content: a change while or after
/// it is read shows in the attributes, or makes the entry racy.
static void check_content(int worker, size_t i) {
  const record_list::Entry &record = pass.records[i];
  // Nothing to read where the folder is missing, or the file.
  if (in_missing_folder(worker, check_paths[worker])) {
    pass.missing[i] = true;
    return;
  }
  StampEntry const entry =
      query(worker, check_paths[worker], pass.recorded != nullptr ? tree_stamp_now() : 0, &pass.missing[i]);
  if (pass.missing[i]) return;
  // A link in the file's place is replaced, whatever the file it names holds.
  if (entry.attributes & os_attribute_reparse_point) return;
  pass.current[i] = tree_file_is_current(check_paths[worker], record.size, record.stored_crc, by_length_and_checksum,
                                         check_buffers[worker], check_buffer_bytes, &pass.missing[i]);
  // A name that the disk takes for another file's is never current: the
  // check before writing then ends the start.
  if (pass.current[i] && !is_at_its_name(check_paths[worker])) pass.current[i] = false;
  if (pass.recorded != nullptr && pass.current[i]) pass.recorded[i] = entry;
}

static void visit_record(int worker, size_t i) {
  const record_list::Entry &record = pass.records[i];
  join_path(check_paths[worker], record);
  if (pass.kind == by_stamp)
    pass.current[i] =
        record.size == pass.known[i].size && matches_stamp(worker, check_paths[worker], pass.known[i], &pass.missing[i]);
  else if (!pass.current[i] && !pass.missing[i])
    check_content(worker, i);
}

/// One worker's job: the records not yet taken, one at a time.
static void check_worker(void *parameter) {
  int const worker = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  for (;;) {
    size_t const i = static_cast<size_t>(++pass.next_record);
    if (i >= pass.count) return;
    visit_record(worker, i);
  }
}

/// Runs the pass of `kind` on every record with the workers, as many as
/// `work` records to look at make worth it; the caller has set the fields
/// of `pass` that this kind uses.
static void run_pass(CheckKind kind, const char16_t *target_directory, const record_list::Entry *records,
                     size_t count, size_t work) {
  pass.kind = kind;
  pass.target = target_directory;
  pass.records = records;
  pass.count = count;
  pass.next_record = -1;
  for (size_t &length : missing_folder_lengths) length = 0;
  // The main thread is worker 0; a job that waits for a thread finds the
  // records taken by the others.
  void *worker_index[max_check_workers];
  for (int w = 0; w < max_check_workers; ++w) worker_index[w] = reinterpret_cast<void *>(static_cast<intptr_t>(w));
  job_pool_run_shares(check_worker, worker_index,
                      job_threads_for((work + records_per_worker - 1) / records_per_worker, max_check_workers));
}

static size_t count_stale(const bool *current, size_t count) {
  size_t stale = 0;
  for (size_t i = 0; i < count; ++i)
    if (!current[i]) ++stale;
  return stale;
}

/// The records to read: neither current nor known to be missing.
static size_t count_to_read(const bool *current, const bool *missing, size_t count) {
  size_t to_read = 0;
  for (size_t i = 0; i < count; ++i)
    if (!current[i] && !missing[i]) ++to_read;
  return to_read;
}

/// Where the target directory itself is not there, every file is missing.
static bool target_is_missing(const char16_t *target_directory) {
  if (os_path_attributes(target_directory) != os_no_attributes) return false;
  return no_such_file(os_last_error());
}

size_t check_in_place(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                      bool *current, bool *missing, StampEntry *recorded) {
  // After a stamp that every file matched there is nothing to read: no
  // threads are started for it.
  size_t const stale = count_stale(current, count);
  if (stale == 0) return 0;
  if (target_is_missing(target_directory)) {
    for (size_t i = 0; i < count; ++i) missing[i] = !current[i];
    return stale;
  }
  size_t const to_read = count_to_read(current, missing, count);
  if (to_read == 0) return stale;
  pass.current = current;
  pass.missing = missing;
  pass.recorded = recorded;
  run_pass(by_content, target_directory, records, count, to_read);
  return count_stale(current, count);
}

void check_by_stamp(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                    const StampEntry *stamped, bool *current, bool *missing) {
  pass.current = current;
  pass.missing = missing;
  pass.known = stamped;
  run_pass(by_stamp, target_directory, records, count, count);
}
