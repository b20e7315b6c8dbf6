// What the seeding and the retiring of versions share: the family's
// records beside the target, one sibling version at a time. Used only
// inside versions/, and by one thread at a time (the seeding runs before
// the child starts, the retiring after).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/capacities.h"
#include "base/text16.h"
#include "extract/tree_stamp.h"
#include "os/files.h"
#include "rules/version_family.h"

/// Versions looked at by one start: the newest of a family are enough to
/// seed an update, and a pile is retired a few at a time.
inline constexpr int sibling_capacity = 16;

inline constexpr char16_t retiring_suffix[] = u".korbix-retiring";
inline constexpr char16_t running_suffix[] = u".korbix-running";
inline constexpr char16_t stamp_suffix[] = u".korbix-stamp";

/// A sibling's record as read: its payload and where its entries begin.
struct SiblingRecord {
  uint32_t count;
  uint64_t list_hash;
  uint64_t data_length;
  const unsigned char *entries;
  const unsigned char *end;
};

/// One file that a sibling's record names.
struct SiblingEntry {
  uint64_t size;
  uint32_t stored_crc;
  uint32_t units;
  const unsigned char *name;  // UTF-16LE, in the record's bytes
};

/// Whether versions_find_family found a family (and how long the target's
/// folder is, with the separator after it).
bool versions_family_known();
/// Which kind of family it is: versions, or a tree per run.
version_family::Kind versions_family_kind();
size_t versions_parent_units();

/// The names of up to sibling_capacity other versions beside
/// `target_directory` that have a record, in sibling_names; gives how many.
int find_siblings(const char16_t *target_directory);
extern char16_t sibling_names[sibling_capacity][path_capacity];

/// The sibling looked at: its path, its final path (sibling_is_real_folder
/// and final_path_of set them), its entries and stamp.
extern char16_t sibling_target[path_capacity];
extern char16_t sibling_final[path_capacity + 8];
extern SiblingEntry sibling_entries[tree_stamp_capacity];
extern StampEntry sibling_stamp[tree_stamp_capacity];
/// The path that name_source gives.
extern char16_t source_path[path_capacity + 8];

/// Whether the folder at sibling_target is a real one (no link or junction).
bool sibling_is_real_folder();
/// Whether it is marked as retiring.
bool sibling_is_retiring();
/// Reads the record beside `sibling` when it is whole and names this family and that very folder.
bool load_sibling_record(const char16_t *sibling, SiblingRecord *record);
/// Reads the record's entries into sibling_entries; false when they are not sound.
bool index_sibling(const SiblingRecord &record);
/// Names `entry`'s file below sibling_target in source_path.
bool name_source(const SiblingEntry &entry);
/// The deepest folder below sibling_target that one caller last found real
/// all the way down (no link or junction), so that the files of one folder
/// cost one look at it; units 0 for none.
struct KnownFolder {
  char16_t path[path_capacity + 8];
  size_t units;
};

/// Whether `path`, `entry`'s file below sibling_target (name_source), lies
/// in sibling_target's own folders, no link or junction on the way: each
/// folder between them is a real folder (`known` remembers the last). A
/// name holding '~', as a short name does, is held against the final path
/// that the system gives for what it opens (sibling_final's folder followed
/// by the name), since a short name may name another file.
bool source_lies_inside(const char16_t *path, const SiblingEntry &entry, KnownFolder *known);
/// The final path of what `path` opens without following a last link.
bool final_path_of(const char16_t *path, char16_t *final_path);
/// `target_directory` followed by `suffix` in `path` (path_capacity + 32).
bool name_beside(const char16_t *target_directory, const char16_t *suffix, char16_t *path);
/// The path of the record beside `target_directory`, set by name_record_path.
bool name_record_path(const char16_t *target_directory);
extern char16_t record_path[path_capacity + 32];

// ------------------------------------------------------------ text
// What base/text16.h lacks.

/// Whether `text` holds `unit` within its first `units`.
inline bool holds_unit(const char16_t *text, size_t units, char16_t unit) {
  for (size_t u = 0; u < units; ++u)
    if (text[u] == unit) return true;
  return false;
}
/// Whether the `units` units at `a` and `b` are the same, ASCII letters of
/// either case alike, as the C library's case-blind comparison in its own
/// locale takes them.
inline bool same_ascii_folded(const char16_t *a, const char16_t *b, size_t units) {
  for (size_t u = 0; u < units; ++u) {
    char16_t const x = a[u] >= u'A' && a[u] <= u'Z' ? static_cast<char16_t>(a[u] + 32) : a[u];
    char16_t const y = b[u] >= u'A' && b[u] <= u'Z' ? static_cast<char16_t>(b[u] + 32) : b[u];
    if (x != y) return false;
  }
  return true;
}
