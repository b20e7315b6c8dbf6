#include "versions/retire.h"

#include <string.h>
#include <zlib.h>

#include <atomic>

#include "base/capacities.h"
#include "extract/tree_file.h"
#include "extract/tree_stamp.h"
#include "extract/unpack_lock.h"
#include "os/files.h"
#include "os/threads.h"
#include "rules/payload_format.h"
#include "versions/siblings.h"

// Set on the main thread before the thread starts; then read only.
static char16_t own_target[path_capacity];
static unsigned keep_newest;
// Set by the main thread when the child has ended; the retiring thread
// looks at it between its steps.
static std::atomic<bool> stop_requested{false};
static OsThread retire_thread;
static bool retire_thread_started = false;
// This launcher's own running mark, open.
static OsFile own_mark = os_no_file;

/// The files of the version being retired that are to go, held open by
/// nobody else, and which entry each is.
static OsFile held[tree_stamp_capacity];
static uint32_t held_entry[tree_stamp_capacity];
static unsigned char read_buffer[1u << 18];

void versions_mark_running(const char16_t *target_directory) {
  char16_t path[path_capacity + 32];
  if (!name_beside(target_directory, running_suffix, path)) return;
  // Shared with every other launcher of this version, never with a
  // retirer (which opens it shared with nobody); never inherited, so it
  // goes with this process.
  OsFile const mark = os_file_open_sharing(path, os_access_write, os_share_read | os_share_write, os_open_or_create,
                                           os_open_normal_attributes | os_open_link_itself);
  if (!os_file_is_open(mark)) return;
  os_file_set_write_time(mark, os_system_time());
  // Left open for the life of the process (the child's end may close it
  // first, to see whether another launcher holds it too).
  own_mark = mark;
}

/// After the child ended, the last steps (the sweep of names moved aside,
/// which only its end may have freed, and the names of a retired version's
/// files that other trees share) run on until this time of os_tick_ms.
static uint64_t final_sweep_until = 0;
static constexpr uint64_t final_sweep_ms = 20;

/// Whether the work at hand is to stop: on the thread when it is asked to,
/// after the child's end when its few milliseconds are over.
static bool stop_asked() {
  if (final_sweep_until != 0) return os_tick_ms() >= final_sweep_until;
  return stop_requested.load(std::memory_order_acquire);
}

/// When the version at sibling_target was last started: its running
/// mark's write time, else its record's.
static uint64_t last_started() {
  char16_t path[path_capacity + 32];
  OsFileLook look;
  if (name_beside(sibling_target, running_suffix, path) && os_path_look(path, &look)) return look.write_time;
  if (name_record_path(sibling_target) && os_path_look(record_path, &look)) return look.write_time;
  return 0;
}

static void name_sibling(int s) {
  size_t const parent_units = versions_parent_units();
  text16_copy_units(sibling_target, own_target, parent_units);
  text16_copy(sibling_target + parent_units, sibling_names[s]);
}

/// What tells the looked-at file from another that took its name
/// meanwhile: its creation and write times and its size; never 0.
static uint64_t file_index(const OsFileLook &look) {
  uint64_t const mark = look.creation_time * 0x9e3779b97f4a7c15ull ^ look.write_time ^ look.size << 40;
  return mark != 0 ? mark : 1;
}

/// Whether the open file (`entry`'s, as `look` shows it) still holds what
/// the record names: it answers its stamp entry, else its bytes give the
/// record's CRC-32.
static bool still_matches(OsFile file, const OsFileLook &look, const SiblingEntry &entry, const StampEntry *stamped) {
  if (look.size != entry.size || (look.attributes & os_attribute_reparse_point) != 0) return false;
  if (stamped != nullptr && !tree_stamp_is_racy(*stamped) && look.write_time == stamped->write_time &&
      look.attributes == stamped->attributes)
    return true;
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    if (stop_asked()) return false;
    uint32_t got = 0;
    if (!os_file_read(file, read_buffer, sizeof read_buffer, &got)) return false;
    if (got == 0) break;
    crc = crc32_z(crc, read_buffer, got);
    total += got;
  }
  return total == entry.size && payload_format::stored_crc(static_cast<uint32_t>(crc)) == entry.stored_crc;
}

static void close_held(size_t count) {
  for (size_t h = 0; h < count; ++h) os_file_close(held[h]);
}

enum Gathered { gathered, tree_in_use, stopped };

/// Files of the version that have other names (a newer version linked to
/// them) and are to lose this one: never held open with delete access,
/// which would keep the newer version's program from opening them.
static uint32_t shared_entry[tree_stamp_capacity];
static uint64_t shared_index[tree_stamp_capacity];

/// Opens `entry`'s file to look at it (`look`). One without other names
/// is opened for removal, shared with nobody: a program that holds it
/// through this tree sets `in_use`. One with other names is opened for
/// reading only, shared with everyone. Gives null for a file that is not
/// there or cannot be looked at. POSIX has no sharing: no program that
/// holds a file is seen there, and one that does keeps what it opened.
static OsFile open_to_look(bool *in_use, OsFileLook *look) {
  *in_use = false;
  uint32_t const how = os_open_link_itself | os_open_sequential;
  OsFile file = os_file_open(source_path, os_access_read, os_share_all, os_open_existing, how);
  if (!os_file_is_open(file)) {
    *in_use = os_error_kind(os_last_error()) == os_error_in_use;
    return os_no_file;
  }
  if (!os_file_look(file, look)) {
    os_file_close(file);
    return os_no_file;
  }
  if (look->links > 1) return file;
  os_file_close(file);
  file = os_file_open(source_path, os_access_read | os_access_delete, 0, os_open_existing, how);
  if (os_file_is_open(file)) return file;
  *in_use = os_error_kind(os_last_error()) == os_error_in_use;
  return os_no_file;
}

/// Opens every file of the sibling's record that is to go: each in its
/// real folders and still matching. Those with no other name stay open
/// (`held_count`), the others are noted (`shared_count`). A file that
/// another process holds through this tree stops it all.
static Gathered gather_files(uint32_t count, bool stamped, size_t *held_count, size_t *shared_count) {
  *held_count = 0;
  *shared_count = 0;
  static KnownFolder known;
  known.units = 0;
  for (uint32_t j = 0; j < count; ++j) {
    if (stop_asked()) return stopped;
    const SiblingEntry &entry = sibling_entries[j];
    if (!name_source(entry)) continue;
    bool in_use = false;
    OsFileLook look;
    OsFile const file = open_to_look(&in_use, &look);
    if (in_use) return tree_in_use;
    if (!os_file_is_open(file)) continue;
    bool const going = source_lies_inside(source_path, entry, &known) &&
                       still_matches(file, look, entry, stamped ? &sibling_stamp[j] : nullptr);
    if (going && look.links > 1) {
      shared_entry[*shared_count] = j;
      shared_index[*shared_count] = file_index(look);
      ++*shared_count;
    }
    if (going && look.links == 1) {
      held[*held_count] = file;
      held_entry[*held_count] = j;
      ++*held_count;
    } else {
      os_file_close(file);
    }
    if (stop_asked()) return stopped;
  }
  return gathered;
}


/// Writes `value` as 16 lower-case hexadecimal digits at `to`, with a terminator.
static void put_hex(char16_t *to, uint64_t value) {
  static constexpr char16_t digits[] = u"0123456789abcdef";
  for (int d = 15; d >= 0; --d, value >>= 4) to[d] = digits[value & 0xf];
  to[16] = u'\0';
}

/// `folder`, '\' and `name` in `path` (path_capacity + 40); false when they do not fit.
static bool join_path(char16_t *path, const char16_t *folder, const char16_t *name) {
  size_t const folder_units = text16_length(folder);
  size_t const name_units = text16_length(name);
  if (folder_units + 1 + name_units >= path_capacity + 40) return false;
  text16_copy_units(path, folder, folder_units);
  path[folder_units] = u'\\';
  text16_copy_units(path + folder_units + 1, name, name_units + 1);
  return true;
}

/// A name in the version's folder of temporaries (made when missing),
/// of the form its starts remove: 16 hexadecimal digits.
static bool name_temporary(char16_t *path, size_t capacity) {
  char16_t folder[path_capacity + 32];
  if (!name_beside(sibling_target, tree_file_temporaries_name, folder)) return false;
  if (!os_make_folder(folder) && os_error_kind(os_last_error()) != os_error_exists) return false;
  size_t const units = text16_length(folder);
  if (units + 1 + 16 >= capacity) return false;
  text16_copy_units(path, folder, units);
  path[units] = u'\\';
  put_hex(path + units + 1, tree_file_unpredictable_number());
  return true;
}

/// Whether this start's retiring moved a name aside (set on its thread,
/// read once it is joined).
static bool moved_aside = false;

/// Moves an open file out of the version's folder into its folder of
/// temporaries, where a later start removes it: a running program's image
/// cannot be removed, but its name can be moved.
static bool move_aside(OsFile file) {
  moved_aside = true;
  char16_t path[path_capacity + 48];
  return name_temporary(path, sizeof path / sizeof path[0]) && os_file_rename_new(file, path);
}

/// Marks every held file (none has another name) for removal. When the
/// system refuses one (the image of a program that runs from this very
/// tree), takes every mark back and gives false.
static bool mark_held_for_removal(size_t count) {
  for (size_t h = 0; h < count; ++h) {
    if (os_file_mark_for_removal(held[h], true)) continue;
    for (size_t back = 0; back < h; ++back) os_file_mark_for_removal(held[back], false);
    return false;
  }
  return true;
}

/// Removes this version's name of each noted file that has other names,
/// each opened for a moment only and only while it is still the file that
/// was looked at. A name that the system will not remove (the image of a
/// newer version's program, linked to it) is moved aside into the
/// version's folder of temporaries; one that cannot be opened so is left,
/// `left_some`.
static void unlink_shared(size_t count, bool *left_some) {
  *left_some = false;
  for (size_t s = 0; s < count; ++s) {
    // The child ended: the rest, marked, goes at a later start.
    if (stop_asked()) {
      *left_some = true;
      return;
    }
    const SiblingEntry &entry = sibling_entries[shared_entry[s]];
    if (!name_source(entry)) continue;
    OsFile const file = os_file_open(source_path, os_access_delete | os_access_attributes, os_share_all,
                                     os_open_existing, os_open_link_itself);
    if (!os_file_is_open(file)) {
      *left_some = *left_some || os_error_kind(os_last_error()) != os_error_no_file;
      continue;
    }
    OsFileLook look;
    bool const same = os_file_look(file, &look) && file_index(look) == shared_index[s];
    if (same && !os_file_mark_for_removal(file, true) && !move_aside(file)) *left_some = true;
    os_file_close(file);
  }
}

/// Removes the folders above `entry`'s file that are left empty, up to
/// the version's own folder; a folder that holds anything stays. `tried`
/// is the last folder tried: the files of one folder follow each other in
/// the record, and its removal is tried once for them.
static void remove_empty_folders_above(const SiblingEntry &entry, char16_t *tried) {
  if (!name_source(entry)) return;
  size_t const root_units = text16_length(sibling_target);
  size_t end = text16_length(source_path);
  while (end > root_units + 1 && source_path[end] != u'\\' && source_path[end] != u'/') --end;
  source_path[end] = u'\0';
  if (end <= root_units + 1 || text16_equal(source_path, tried)) return;
  text16_copy(tried, source_path);
  for (; end > root_units + 1; --end) {
    if (source_path[end] != u'\\' && source_path[end] != u'/' && source_path[end] != u'\0') continue;
    source_path[end] = u'\0';
    if (!os_remove_folder(source_path)) break;
  }
}

/// Removes the folders that the removed files (`entries`, `count` of them)
/// left empty.
static void remove_empty_folders(const uint32_t *entries, size_t count) {
  static char16_t tried[path_capacity + 8];
  tried[0] = u'\0';
  for (size_t h = 0; h < count; ++h) remove_empty_folders_above(sibling_entries[entries[h]], tried);
}

/// Removes every folder of the record (`count` entries) left empty: when
/// a retirement is finished at a later start, the files that earlier ones
/// removed are no longer there to be found, but their folders may be.
static void remove_record_folders(uint32_t count) {
  static char16_t tried[path_capacity + 8];
  tried[0] = u'\0';
  for (uint32_t j = 0; j < count; ++j) remove_empty_folders_above(sibling_entries[j], tried);
}

static void remove_beside(const char16_t *suffix) {
  char16_t path[path_capacity + 32];
  if (name_beside(sibling_target, suffix, path)) os_delete_file(path);
}

/// Marks the version at sibling_target as retiring; false when the mark
/// cannot be made.
static bool mark_retiring() {
  char16_t path[path_capacity + 32];
  if (!name_beside(sibling_target, retiring_suffix, path)) return false;
  OsFile const mark =
      os_file_open(path, os_access_write, 0, os_open_or_create, os_open_normal_attributes | os_open_link_itself);
  if (!os_file_is_open(mark)) return false;
  os_file_close(mark);
  return true;
}

/// The version whose names of files that other trees share are left for
/// the child's end, how many, and how many entries its record has; those
/// entries and files stay in sibling_entries and shared_entry (the
/// retiring stops at it).
static char16_t pending_target[path_capacity];
static size_t pending_shared = 0;
static uint32_t pending_count = 0;
/// Set at the child's end when no launcher of the family runs: names of
/// shared files may go.
static bool may_unlink_shared = false;

/// The last of a version: the folders of its record (`count` entries)
/// left empty, its stamp, its retiring mark, its record, its running mark
/// (held, exclusively, as `running`) and its folder when empty. The stamp
/// stays until then: the starts that finish a retirement prove the files
/// left by it, not by reading them all again (a retiring version is no
/// start's source, and its own start checks every file's attributes
/// against it, so the files already gone are found missing).
static void remove_marks_and_record(uint32_t count, OsFile running) {
  remove_record_folders(count);
  remove_beside(stamp_suffix);
  remove_beside(retiring_suffix);
  name_record_path(sibling_target);
  os_delete_file(record_path);
  if (os_file_is_open(running)) os_file_mark_for_removal(running, true);
  os_remove_folder(sibling_target);
}

/// Removes the version's listed files that still match, under its running
/// mark held exclusively; then its folders left empty, its stamp, its
/// retiring mark and its record. Leaves it whole when a file is held.
/// Files that other trees share (the running child's, among them) keep
/// this version's names until the child's end: removing a name opens the
/// file for deletion for a moment, which would refuse any program that
/// opens the file just then.
static void remove_version(OsFile running) {
  SiblingRecord record;
  if (!load_sibling_record(sibling_target, &record) || !index_sibling(record) || !mark_retiring()) return;
  bool const stamped =
      tree_stamp_load_other(sibling_target, record.count, record.list_hash, record.data_length, sibling_stamp);
  size_t count = 0;
  size_t shared = 0;
  Gathered const outcome = gather_files(record.count, stamped, &count, &shared);
  if (outcome != gathered || !mark_held_for_removal(count)) {
    close_held(count);
    return;
  }
  close_held(count);
  remove_empty_folders(held_entry, count);
  bool left_some = false;
  if (shared > 0 && may_unlink_shared) unlink_shared(shared, &left_some);
  if (shared == 0 || (may_unlink_shared && !left_some)) {
    remove_marks_and_record(record.count, running);
    return;
  }
  if (may_unlink_shared) return;
  text16_copy(pending_target, sibling_target);
  pending_shared = shared;
  pending_count = record.count;
}

/// Opens the running mark of the version at sibling_target shared with
/// nobody, as `running` (none when it has no mark); false when a launcher
/// runs that version.
static bool run_by_none(OsFile *running) {
  *running = os_no_file;
  char16_t path[path_capacity + 32];
  if (!name_beside(sibling_target, running_suffix, path)) return false;
  *running = os_file_open_sharing(path, os_access_read | os_access_delete, 0, os_open_existing, os_open_link_itself);
  return os_file_is_open(*running) || os_error_kind(os_last_error()) == os_error_no_file;
}

/// The pending version's names of files that other trees share, then,
/// when none is left, the rest of it (`running`, its running mark, held).
static void remove_pending_names(OsFile running) {
  bool left_some = false;
  unlink_shared(pending_shared, &left_some);
  if (!left_some) remove_marks_and_record(pending_count, running);
}

/// Retires the version at sibling_target unless a launcher runs it or
/// holds its unpack lock; with `pending`, only what its retiring left for
/// the child's end.
static void retire_version(bool pending) {
  if (!sibling_is_real_folder() || !final_path_of(sibling_target, sibling_final)) return;
  OsNamedLock const lock = unpack_lock_try(sibling_target);
  if (lock.value == 0) return;
  // A launcher marks its tree under that tree's unpack lock, held here:
  // a version without a mark is run by no launcher.
  OsFile running;
  if (run_by_none(&running)) {
    if (pending)
      remove_pending_names(running);
    else
      remove_version(running);
  }
  if (os_file_is_open(running)) os_file_close(running);
  unpack_lock_drop(lock);
}

/// Removes what was moved aside into the folder of temporaries of a
/// version that is gone (no record), under its unpack lock:
/// only names of the temporaries' form, then the folder when empty.
static void sweep_temporaries(const char16_t *folder_name) {
  size_t const parent_units = versions_parent_units();
  size_t const units = text16_length(folder_name) - text16_length(tree_file_temporaries_name);
  if (parent_units + units >= path_capacity) return;
  text16_copy_units(sibling_target, own_target, parent_units);
  text16_copy_units(sibling_target + parent_units, folder_name, units);
  sibling_target[parent_units + units] = u'\0';
  if (!name_record_path(sibling_target) || os_path_attributes(record_path) != os_no_attributes) return;
  OsNamedLock const lock = unpack_lock_try(sibling_target);
  if (lock.value == 0) return;
  char16_t folder[path_capacity + 32];
  char16_t path[path_capacity + 40];
  if (name_beside(sibling_target, tree_file_temporaries_name, folder) &&
      (os_path_attributes(folder) & os_attribute_reparse_point) == 0 && join_path(path, folder, u"*")) {
    OsFolderSearch found;
    if (os_folder_first(&found, path)) {
      do {
        if ((found.attributes & os_attribute_folder) != 0 || !tree_file_is_temporary_name(found.name))
          continue;
        if (join_path(path, folder, found.name)) os_delete_file(path);
      } while (!stop_asked() && os_folder_next(&found));
      os_folder_end(&found);
    }
    os_remove_folder(folder);
  }
  unpack_lock_drop(lock);
}

/// Starts the search for the folders of temporaries beside the target.
static bool find_first_temporaries_folder(OsFolderSearch *found) {
  char16_t pattern[path_capacity + 32];
  size_t const parent_units = versions_parent_units();
  text16_copy_units(pattern, own_target, parent_units);
  pattern[parent_units] = u'*';
  text16_copy(pattern + parent_units + 1, tree_file_temporaries_name);
  return os_folder_first(found, pattern);
}

static bool is_real_folder(const OsFolderSearch &found) {
  return (found.attributes & os_attribute_folder) != 0 && (found.attributes & os_attribute_reparse_point) == 0;
}

/// Whether any folder of temporaries lies beside the target: one look,
/// taken while the child starts, so that a start that finds none and
/// moves nothing aside has nothing to sweep once the child has ended.
static bool temporaries_folder_beside() {
  OsFolderSearch found;
  if (!find_first_temporaries_folder(&found)) return false;
  bool any = false;
  do any = is_real_folder(found);
  while (!any && os_folder_next(&found));
  os_folder_end(&found);
  return any;
}

/// Sweeps the folders of temporaries beside the target whose version is gone.
static void sweep_gone_versions() {
  OsFolderSearch found;
  if (!find_first_temporaries_folder(&found)) return;
  do {
    if (is_real_folder(found)) sweep_temporaries(found.name);
  } while (!stop_asked() && os_folder_next(&found));
  os_folder_end(&found);
}

/// The siblings by the time each was last started, newest first.
static void sort_newest_first(int count, uint64_t *started, int *order) {
  for (int s = 0; s < count; ++s) {
    name_sibling(s);
    started[s] = last_started();
    order[s] = s;
  }
  for (int a = 1; a < count; ++a)
    for (int b = a; b > 0 && started[order[b]] > started[order[b - 1]]; --b) {
      int const swap = order[b];
      order[b] = order[b - 1];
      order[b - 1] = swap;
    }
}

/// How many siblings the retiring looked at (in sibling_names).
static int sibling_count = 0;

/// Whether no launcher of the family runs, this one's child ended: no
/// other holds this version's running mark (this one's own is closed
/// first; the process is about to end) or any sibling's.
static bool no_launcher_of_the_family_runs() {
  if (os_file_is_open(own_mark)) os_file_close(own_mark);
  own_mark = os_no_file;
  text16_copy(sibling_target, own_target);
  for (int s = -1; s < sibling_count; ++s) {
    if (s >= 0) name_sibling(s);
    OsFile running;
    bool const free = run_by_none(&running);
    if (os_file_is_open(running)) os_file_close(running);
    if (!free) return false;
  }
  return true;
}

/// The siblings by the time each was last started, newest first, as the
/// retiring thread found them.
static uint64_t started[sibling_capacity];
static int order[sibling_capacity];

/// Retires, the oldest first, the versions beyond the newest kept, until
/// asked to stop; while the child runs, until one leaves names of shared
/// files for the child's end.
static void retire_the_old() {
  for (int rank = sibling_count - 1; rank >= 0 && !stop_asked() && pending_shared == 0; --rank) {
    if (static_cast<unsigned>(rank) < keep_newest) break;
    // One whose last start cannot be told from the oldest kept one's (FAT
    // keeps a write time to 2 s) may be the newer: it is kept too.
    if (keep_newest > 0 && started[order[rank]] == started[order[keep_newest - 1]]) continue;
    name_sibling(order[rank]);
    retire_version(false);
  }
}

static void retire_versions(void *) {
  sibling_count = find_siblings(own_target);
  sort_newest_first(sibling_count, started, order);
  retire_the_old();
}

/// Whether a folder of temporaries lay beside the target as the child started.
static bool leftovers_beside = false;

/// Forgets what an earlier retiring of this process noted: a launcher
/// retires once, but one process may run several (as the tests' tables do).
static void begin_afresh() {
  stop_requested.store(false, std::memory_order_relaxed);
  final_sweep_until = 0;
  sibling_count = 0;
  pending_shared = 0;
  may_unlink_shared = false;
  moved_aside = false;
}

bool versions_retiring(const char16_t *target_directory, unsigned keep) {
  if (!versions_family_known() || keep == keep_all_versions || text16_length(target_directory) >= path_capacity) return false;
  begin_afresh();
  text16_copy(own_target, target_directory);
  // A tree per run is never started again once its run ended: none of
  // those is kept, whatever number the packer stored.
  keep_newest = version_family::kept_others(versions_family_kind(), keep);
  leftovers_beside = temporaries_folder_beside();
  return true;
}

void versions_retire_start() {
  retire_thread_started =
      os_joined_thread_start(&retire_thread, retire_versions, nullptr, 256 * 1024, os_thread_background);
}

void versions_retire_stop() {
  if (retire_thread_started) {
    stop_requested.store(true, std::memory_order_release);
    os_thread_join(&retire_thread);
    retire_thread_started = false;
  }
  // A linked image that a retirement moved aside is freed when the last
  // program that runs it ends: often this very child, or that of an
  // earlier start. Another launcher's retiring that moves one aside
  // meanwhile sweeps it at its own end, else the next start does.
  final_sweep_until = os_tick_ms() + final_sweep_ms;
  // Only a start whose retiring looked at the family has old versions to
  // finish; a warm start whose child ended within the pause has none.
  if (sibling_count > 0 && no_launcher_of_the_family_runs()) {
    may_unlink_shared = true;
    // The version whose names of shared files were left for now, within
    // the last few milliseconds (what is left waits for a later start).
    if (pending_shared > 0) {
      text16_copy(sibling_target, pending_target);
      retire_version(true);
    }
    pending_shared = 0;
    retire_the_old();
  }
  if (leftovers_beside || moved_aside) sweep_gone_versions();
}
