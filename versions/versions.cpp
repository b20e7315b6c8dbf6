#include "versions/versions.h"

#include "versions/siblings.h"

#include <string.h>
#include <zlib.h>

#include "base/capacities.h"
#include "base/job_pool.h"
#include "extract/tree_file.h"
#include "extract/tree_stamp.h"
#include "os/files.h"
#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/version_family.h"

static constexpr unsigned char record_marker[4] = {'K', 'T', 'V', '1'};
static constexpr char16_t record_suffix[] = u".korbix-version";
static constexpr size_t record_suffix_units = sizeof record_suffix / sizeof(char16_t) - 1;
/// The largest record read or written; a tree whose record would not fit
/// gets none, and is then no version of its family.
static constexpr size_t record_capacity = 16u << 20;
static constexpr size_t family_capacity = path_capacity + 2 * config_name_capacity + 8;


static char16_t family[family_capacity];
static size_t family_units;
static size_t parent_units;  // of the target: its folder and the separator before the version's name
static version_family::Kind family_kind = version_family::no_family;

static unsigned char record_bytes[record_capacity];
char16_t record_path[path_capacity + 32];

// ------------------------------------------------------------ the family

static bool append_family(const char16_t *text, size_t units) {
  if (family_units + units + 1 >= family_capacity) return false;
  text16_copy_units(family + family_units, text, units);
  family_units += units;
  family[family_units++] = u'\n';
  return true;
}

bool versions_family_known() { return family_units != 0; }
version_family::Kind versions_family_kind() { return family_kind; }
size_t versions_parent_units() { return parent_units; }

bool versions_find_family(const char16_t *target_directory, const char16_t *target_template, const char16_t *company,
                          const char16_t *product) {
  family_units = 0;
  version_family::Found const found = version_family::find(target_template, text16_length(target_template));
  if (found.kind == version_family::no_family) return false;
  family_kind = found.kind;
  size_t separator = text16_length(target_directory);
  while (separator > 0 && target_directory[separator - 1] != u'\\') --separator;
  if (separator == 0) return false;
  parent_units = separator;
  // The automatic target's checksum is its varying part: left open.
  bool const automatic = found.kind == version_family::automatic;
  if (!append_family(target_template, found.open_start) || !append_family(u"{CRC}", automatic ? 5 : 0) ||
      !append_family(company, text16_length(company)) || !append_family(product, text16_length(product))) {
    family_units = 0;
    return false;
  }
  return true;
}

// ------------------------------------------------------------ the record

static unsigned char *put(unsigned char *at, uint64_t value, int bytes) {
  store_le(at, value, bytes);
  return at + bytes;
}

static unsigned char *put_text(unsigned char *at, const char16_t *text, size_t units) {
  at = put(at, units, 4);
  for (size_t u = 0; u < units; ++u) at = put(at, static_cast<uint16_t>(text[u]), 2);
  return at;
}

/// Encodes the record of `tree`; gives its length, 0 when it does not fit.
static size_t encode_record(const char16_t *target_directory, const ListedTree &tree, uint64_t list_hash,
                            uint64_t data_length) {
  size_t const target_units = text16_length(target_directory);
  size_t needed = 4 + 4 + 8 + 8 + 4 + 2 * family_units + 4 + 2 * target_units + 4;
  for (size_t i = 0; i < tree.count; ++i) needed += 8 + 4 + 4 + 2 * tree.records[i].units;
  if (needed > record_capacity) return 0;
  unsigned char *at = record_bytes;
  memcpy(at, record_marker, 4);
  at = put(at + 4, tree.count, 4);
  at = put(at, list_hash, 8);
  at = put(at, data_length, 8);
  at = put_text(at, family, family_units);
  at = put_text(at, target_directory, target_units);
  for (size_t i = 0; i < tree.count; ++i) {
    const record_list::Entry &entry = tree.records[i];
    at = put(at, entry.size, 8);
    at = put(at, entry.stored_crc, 4);
    at = put(at, entry.units, 4);
    memcpy(at, entry.name, 2 * entry.units);
    at += 2 * entry.units;
  }
  size_t const length = static_cast<size_t>(at - record_bytes);
  put(at, static_cast<uint32_t>(crc32_z(0, record_bytes, length)), 4);
  return length + 4;
}

bool name_record_path(const char16_t *target_directory) {
  size_t const length = text16_length(target_directory);
  if (length > max_path_units) return false;
  text16_copy_units(record_path, target_directory, length);
  text16_copy_units(record_path + length, record_suffix, record_suffix_units + 1);
  return true;
}

void versions_record(const char16_t *target_directory, const ListedTree &tree, const unsigned char *data,
                     size_t list_bytes, uint64_t data_length) {
  if (family_units == 0 || !name_record_path(target_directory)) return;
  // A version started again after it began to retire is whole again.
  char16_t mark[path_capacity + 32];
  if (name_beside(target_directory, retiring_suffix, mark)) os_delete_file(mark);
  if (!tree.changes && os_path_attributes(record_path) != os_no_attributes) return;
  size_t const length = encode_record(target_directory, tree, tree_stamp_hash(data, list_bytes), data_length);
  if (length == 0) return;
  // The same verified write as the tree's files and its stamp.
  TreeFile file = tree_file_create_temporary();
  tree_file_write(&file, record_bytes, length);
  uint32_t const crc = static_cast<uint32_t>(crc32_z(0, record_bytes, length));
  tree_file_place(&file, record_path, length, payload_format::stored_crc(crc));
}


/// Reads the record at record_path whole into record_bytes; gives its length, 0 if none.
static size_t read_record_file() {
  OsFile const file =
      os_file_open(record_path, os_access_read, os_share_read, os_open_existing, os_open_sequential | os_open_link_itself);
  if (!os_file_is_open(file)) return 0;
  uint64_t size = 0;
  size_t done = 0;
  bool sound = os_file_size(file, &size) && size >= 40 && size <= record_capacity;
  size_t const expected = sound ? static_cast<size_t>(size) : 0;
  while (sound && done < expected) {
    uint32_t got = 0;
    sound = os_file_read(file, record_bytes + done, static_cast<uint32_t>(expected - done), &got) && got > 0;
    done += got;
  }
  os_file_close(file);
  return sound && done == expected ? expected : 0;
}

/// Whether the `units` UTF-16 units at `at` are `text`: exactly for the
/// family, as the system compares names for a path (os_same_name).
static bool text_is(const unsigned char *at, const char16_t *text, size_t units, bool ignore_case) {
  char16_t stored[path_capacity];
  if (units >= path_capacity) return false;
  for (size_t u = 0; u < units; ++u) stored[u] = static_cast<char16_t>(load_le(at + 2 * u, 2));
  return ignore_case ? os_same_name(stored, text, units) : text16_same_units(stored, text, units);
}

/// Reads the record of the version at `sibling` when it is whole and names
/// this family and that very folder.
bool load_sibling_record(const char16_t *sibling, SiblingRecord *record) {
  if (!name_record_path(sibling)) return false;
  size_t const length = read_record_file();
  if (length == 0 || memcmp(record_bytes, record_marker, 4) != 0) return false;
  if (static_cast<uint32_t>(load_le(record_bytes + length - 4, 4)) !=
      static_cast<uint32_t>(crc32_z(0, record_bytes, length - 4)))
    return false;
  const unsigned char *at = record_bytes + 4;
  const unsigned char *const end = record_bytes + length - 4;
  record->count = static_cast<uint32_t>(load_le(at, 4));
  record->list_hash = load_le(at + 4, 8);
  record->data_length = load_le(at + 12, 8);
  at += 20;
  size_t const family_stored = static_cast<size_t>(load_le(at, 4));
  if (family_stored != family_units || static_cast<size_t>(end - at) < 4 + 2 * family_stored + 4 ||
      !text_is(at + 4, family, family_units, false))
    return false;
  at += 4 + 2 * family_stored;
  size_t const target_stored = static_cast<size_t>(load_le(at, 4));
  if (target_stored != text16_length(sibling) || static_cast<size_t>(end - at) < 4 + 2 * target_stored ||
      !text_is(at + 4, sibling, target_stored, true))
    return false;
  record->entries = at + 4 + 2 * target_stored;
  record->end = end;
  return record->count <= tree_stamp_capacity;
}

// ------------------------------------------------------------ seeding

SiblingEntry sibling_entries[tree_stamp_capacity];
StampEntry sibling_stamp[tree_stamp_capacity];
static constexpr size_t index_capacity = 2 * tree_stamp_capacity;
static uint32_t index_slots[index_capacity];  // entry + 1, 0 for none
char16_t sibling_target[path_capacity];
char16_t sibling_final[path_capacity + 8];
char16_t source_path[path_capacity + 8];

static size_t slot_of(uint64_t size, uint32_t stored_crc) {
  uint64_t const key = (size * 0x9e3779b97f4a7c15ull) ^ stored_crc;
  return static_cast<size_t>(key ^ key >> 29) & (index_capacity - 1);
}

/// Reads a sibling's entries and indexes them; false when the record is not sound.
bool index_sibling(const SiblingRecord &record) {
  memset(index_slots, 0, sizeof index_slots);
  const unsigned char *at = record.entries;
  for (uint32_t j = 0; j < record.count; ++j) {
    if (record.end - at < 16) return false;
    SiblingEntry &entry = sibling_entries[j];
    entry.size = load_le(at, 8);
    entry.stored_crc = static_cast<uint32_t>(load_le(at + 8, 4));
    entry.units = static_cast<uint32_t>(load_le(at + 12, 4));
    at += 16;
    if (entry.units == 0 || entry.units > payload_format::max_name_units ||
        static_cast<size_t>(record.end - at) < 2 * static_cast<size_t>(entry.units))
      return false;
    entry.name = at;
    at += 2 * entry.units;
    size_t slot = slot_of(entry.size, entry.stored_crc);
    while (index_slots[slot] != 0) slot = (slot + 1) & (index_capacity - 1);
    index_slots[slot] = j + 1;
  }
  return at == record.end;
}

/// The final path of the folder or file at `path`, as the system gives it
/// for what it opened without following a last link; false if none.
bool final_path_of(const char16_t *path, char16_t *final_path) {
  OsFile const file = os_file_open(path, os_access_attributes, os_share_all, os_open_existing,
                                   os_open_folder_too | os_open_link_itself);
  if (!os_file_is_open(file)) return false;
  size_t const length = os_file_final_path(file, final_path, path_capacity);
  os_file_close(file);
  return length > 0 && length < path_capacity;
}

/// Names sibling entry `j`'s file in source_path; false when the path does not fit.
/// Names `entry`'s file below sibling_target in `path`.
static bool name_source_at(const SiblingEntry &entry, char16_t *path) {
  size_t const length = text16_length(sibling_target);
  if (length + 1 + entry.units > max_path_units) return false;
  text16_copy_units(path, sibling_target, length);
  path[length] = u'\\';
  for (uint32_t u = 0; u < entry.units; ++u) path[length + 1 + u] = static_cast<char16_t>(load_le(entry.name + 2 * u, 2));
  path[length + 1 + entry.units] = u'\0';
  return true;
}

bool name_source(const SiblingEntry &entry) { return name_source_at(entry, source_path); }

/// One of the threads that seed a tree: every `step`th record from
/// `first`, with buffers of its own. The sibling's index, entries and
/// stamp are only read while they run; each sets only its own records'
/// entries of `current` and `recorded`.
struct SeedWorker {
  const char16_t *target_directory;
  const ListedTree *tree;
  size_t first;
  size_t step;
  size_t placed;
  char16_t source[path_capacity + 8];
  char16_t destination[path_capacity + 8];
  KnownFolder known;
  unsigned char buffer[1u << 18];
};
static constexpr int seed_thread_capacity = 4;
static SeedWorker seed_workers[seed_thread_capacity];

/// Whether the sibling's file is current by its own stamp (one attribute
/// query, as a warm start asks) and lies in the sibling's own folders: no
/// folder on the way is a link or junction, and it is none itself. A racy
/// entry counts too (the first start of a version leaves every entry
/// racy): what proves its content then is a read of all its bytes.
static bool source_is_current(const SiblingEntry &entry, const StampEntry &stamped, char16_t *path,
                              KnownFolder *known) {
  if (!name_source_at(entry, path)) return false;
  StampEntry const now = tree_stamp_query(path, stamped.reference_time);
  if (now.size != stamped.size || now.write_time != stamped.write_time ||
      now.creation_time != stamped.creation_time || now.attributes != stamped.attributes ||
      (now.attributes & (os_attribute_reparse_point | os_attribute_folder)) != 0)
    return false;
  return source_lies_inside(path, entry, known);
}

/// Whether the final path of what `path` opens is sibling_final's folder
/// followed by `entry`'s name.
static bool final_path_is_entry(const char16_t *path, const SiblingEntry &entry) {
  char16_t final_path[path_capacity + 8];
  if (!final_path_of(path, final_path)) return false;
  size_t const folder_units = text16_length(sibling_final);
  size_t const final_units = text16_length(final_path);
  if (final_units != folder_units + 1 + entry.units || final_path[folder_units] != u'\\' ||
      !os_same_name(final_path, sibling_final, folder_units))
    return false;
  for (uint32_t u = 0; u < entry.units; ++u) {
    char16_t unit = static_cast<char16_t>(load_le(entry.name + 2 * u, 2));
    if (unit == u'/') unit = u'\\';
    char16_t const given = final_path[folder_units + 1 + u];
    if (!os_same_name(&unit, &given, 1)) return false;
  }
  return true;
}

static bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

/// Whether the first `units` of `path` name a folder that `known` holds
/// (it or one below it).
static bool known_holds(const KnownFolder &known, const char16_t *path, size_t units) {
  return units <= known.units && (units == known.units || is_separator(known.path[units])) &&
         text16_same_units(known.path, path, units);
}

/// Whether every folder of `path` after its first `root_units` up to
/// `folder_units` is a real folder, one attribute query each that `known`
/// does not hold already; `known` then holds the deepest.
static bool folders_are_real(char16_t *path, size_t root_units, size_t folder_units, KnownFolder *known) {
  for (size_t end = root_units + 1; end <= folder_units; ++end) {
    if (end < folder_units && !is_separator(path[end])) continue;
    if (known_holds(*known, path, end)) continue;
    char16_t const kept = path[end];
    path[end] = u'\0';
    uint32_t const attributes = os_path_attributes(path);
    path[end] = kept;
    if (attributes == os_no_attributes || (attributes & os_attribute_folder) == 0 ||
        (attributes & os_attribute_reparse_point) != 0)
      return false;
  }
  text16_copy_units(known->path, path, folder_units);
  known->units = folder_units;
  return true;
}

bool source_lies_inside(const char16_t *path, const SiblingEntry &entry, KnownFolder *known) {
  size_t const root_units = text16_length(sibling_target);
  size_t const units = text16_length(path);
  size_t folder_units = units;
  while (folder_units > root_units && !is_separator(path[folder_units])) --folder_units;
  if (units != root_units + 1 + entry.units || holds_unit(path + root_units, entry.units + 1, u'~'))
    return final_path_is_entry(path, entry);
  if (folder_units == root_units) return true;
  char16_t folder[path_capacity + 8];
  text16_copy_units(folder, path, units + 1);
  return folders_are_real(folder, root_units, folder_units, known);
}

/// Names `record`'s file of this tree in `path`.
static void name_destination(const char16_t *target_directory, const record_list::Entry &record, char16_t *path) {
  size_t const length = text16_length(target_directory);
  text16_copy_units(path, target_directory, length);
  path[length] = u'\\';
  for (size_t u = 0; u < record.units; ++u) path[length + 1 + u] = record_list::name_unit(record, u);
  path[length + 1 + record.units] = u'\0';
}

/// Puts the sibling's file at the worker's source in place as record `i`,
/// linked (or copied) once its stamp entry `stamped` or its bytes prove
/// it; true when it did.
static bool place_from_sibling(SeedWorker *worker, size_t i, const StampEntry &stamped) {
  const ListedTree &tree = *worker->tree;
  const record_list::Entry &record = tree.records[i];
  uint64_t const reference_time = tree_stamp_now();
  name_destination(worker->target_directory, record, worker->destination);
  StampEntry placed;
  bool copied = false;
  if (tree_file_take_from(worker->source, worker->destination, record.size, record.stored_crc, stamped,
                          worker->buffer, sizeof worker->buffer, reference_time, &placed, &copied) != no_failure)
    return false;
  if (tree.recorded != nullptr) tree.recorded[i] = placed;
  tree.current[i] = true;
  return true;
}

/// Seeds the worker's share of the files still to be written that the
/// indexed sibling holds.
static void seed_share(void *parameter) {
  SeedWorker *const worker = static_cast<SeedWorker *>(parameter);
  const ListedTree &tree = *worker->tree;
  for (size_t i = worker->first; i < tree.count; i += worker->step) {
    if (tree.current[i]) continue;
    const record_list::Entry &record = tree.records[i];
    for (size_t slot = slot_of(record.size, record.stored_crc); index_slots[slot] != 0;
         slot = (slot + 1) & (index_capacity - 1)) {
      uint32_t const j = index_slots[slot] - 1;
      const SiblingEntry &entry = sibling_entries[j];
      if (entry.size != record.size || entry.stored_crc != record.stored_crc) continue;
      if (!source_is_current(entry, sibling_stamp[j], worker->source, &worker->known)) continue;
      if (place_from_sibling(worker, i, sibling_stamp[j])) {
        ++worker->placed;
        break;
      }
    }
  }
}

/// Seeds every file still to be written that the indexed sibling holds,
/// in up to four shares: the main thread's and the pool's jobs.
static size_t seed_from_sibling(const char16_t *target_directory, const ListedTree &tree, size_t stale) {
  int const count = job_threads_for(stale, seed_thread_capacity);
  void *shares[seed_thread_capacity];
  for (int w = 0; w < count; ++w) {
    SeedWorker &worker = seed_workers[w];
    worker.target_directory = target_directory;
    worker.tree = &tree;
    worker.first = static_cast<size_t>(w);
    worker.step = static_cast<size_t>(count);
    worker.placed = 0;
    worker.known.units = 0;
    shares[w] = &worker;
  }
  job_pool_run_shares(seed_share, shares, count);
  size_t placed = 0;
  for (int w = 0; w < count; ++w) placed += seed_workers[w].placed;
  return placed;
}

bool sibling_is_real_folder() {
  uint32_t const attributes = os_path_attributes(sibling_target);
  return attributes != os_no_attributes && (attributes & os_attribute_folder) != 0 &&
         (attributes & os_attribute_reparse_point) == 0;
}

bool name_beside(const char16_t *target_directory, const char16_t *suffix, char16_t *path) {
  size_t const length = text16_length(target_directory);
  size_t const suffix_units = text16_length(suffix);
  if (length + suffix_units > max_path_units + 24) return false;
  text16_copy_units(path, target_directory, length);
  text16_copy_units(path + length, suffix, suffix_units + 1);
  return true;
}

bool sibling_is_retiring() {
  char16_t mark[path_capacity + 32];
  return !name_beside(sibling_target, retiring_suffix, mark) || os_path_attributes(mark) != os_no_attributes;
}

/// Whether the sibling at sibling_target is a real folder (no link) whose
/// record names this family and whose stamp is sound; indexes it then.
static bool take_sibling() {
  if (!sibling_is_real_folder() || sibling_is_retiring()) return false;
  SiblingRecord record;
  if (!load_sibling_record(sibling_target, &record) || !index_sibling(record)) return false;
  if (!tree_stamp_load_other(sibling_target, record.count, record.list_hash, record.data_length, sibling_stamp))
    return false;
  return final_path_of(sibling_target, sibling_final);
}

/// The names of the family's records beside the target (at most
/// sibling_capacity), each as the version folder it belongs to.
char16_t sibling_names[sibling_capacity][path_capacity];

int find_siblings(const char16_t *target_directory) {
  char16_t pattern[path_capacity + 32];
  text16_copy_units(pattern, target_directory, parent_units);
  pattern[parent_units] = u'*';
  text16_copy_units(pattern + parent_units + 1, record_suffix, record_suffix_units + 1);
  const char16_t *const own = target_directory + parent_units;
  size_t const own_units = text16_length(own);
  OsFolderSearch found;
  if (!os_folder_first(&found, pattern)) return 0;
  int siblings = 0;
  do {
    if ((found.attributes & (os_attribute_folder | os_attribute_reparse_point)) != 0) continue;
    size_t const units = text16_length(found.name);
    if (units <= record_suffix_units ||
        !same_ascii_folded(found.name + units - record_suffix_units, record_suffix, record_suffix_units))
      continue;
    size_t const name_units = units - record_suffix_units;
    if (name_units == own_units && same_ascii_folded(found.name, own, name_units)) continue;
    text16_copy_units(sibling_names[siblings], found.name, name_units);
    sibling_names[siblings][name_units] = u'\0';
    ++siblings;
  } while (siblings < sibling_capacity && os_folder_next(&found));
  os_folder_end(&found);
  return siblings;
}

size_t versions_seed(const char16_t *target_directory, const ListedTree &tree) {
  if (family_units == 0 || text16_length(target_directory) + record_suffix_units + 2 > max_path_units) return 0;
  int const siblings = find_siblings(target_directory);
  size_t placed = 0;
  for (int s = 0; s < siblings && placed < tree.stale; ++s) {
    if (parent_units + text16_length(sibling_names[s]) > max_path_units) continue;
    text16_copy_units(sibling_target, target_directory, parent_units);
    text16_copy(sibling_target + parent_units, sibling_names[s]);
    if (take_sibling()) placed += seed_from_sibling(target_directory, tree, tree.stale - placed);
  }
  return placed;
}
