#include "extract/tree_folders.h"

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text16.h"
#include "extract/tree_file.h"
#include "os/files.h"

static char16_t record_path[path_capacity];
static char16_t level[path_capacity];
static char16_t other_path[path_capacity];
// The folder of the record looked at before: all its levels were seen.
static char16_t seen_folder[path_capacity];

static void join_path(char16_t *path, const char16_t *target, const record_list::Entry &record) {
  size_t const length = text16_copy(path, target);
  path[length] = u'\\';
  for (size_t i = 0; i < record.units; ++i) {
    char16_t const unit = record_list::name_unit(record, i);
    path[length + 1 + i] = unit == u'/' ? u'\\' : unit;
  }
  path[length + 1 + record.units] = u'\0';
}

/// Whether `folder` is `seen` or one of the folders above it.
static bool is_at_or_above(const char16_t *folder, const char16_t *seen) {
  size_t const length = text16_length(folder);
  return text16_same_units(folder, seen, length) && (seen[length] == u'\\' || seen[length] == u'\0');
}

/// Whether `path` lies below the folder `above`.
static bool is_below(const char16_t *path, const char16_t *above) {
  size_t const length = text16_length(above);
  return text16_same_units(path, above, length) && path[length] == u'\\';
}

static bool is_link(uint32_t attributes) { return (attributes & os_attribute_reparse_point) != 0; }

/// Removes the link at `level` and marks the records below it.
static void replace_link(const char16_t *target, const record_list::Entry *records, size_t count, bool *current,
                         bool *missing) {
  // The removal of a folder removes a junction or a folder link itself.
  if (!os_remove_folder(level)) fail_with("Error, failed to open '%s' for writing.", message_text(record_path));
  for (size_t j = 0; j < count; ++j) {
    join_path(other_path, target, records[j]);
    if (!is_below(other_path, level)) continue;
    current[j] = false;
    missing[j] = true;
  }
}

/// Walks the levels of the record at record_path that the one before did
/// not share, deepest first, up to the target; gives whether one is a link
/// (removed and its records marked when `replacing`).
static bool look_at_levels(const char16_t *target, const record_list::Entry *records, size_t count, bool *current,
                           bool *missing, bool replacing) {
  size_t const target_length = text16_length(target);
  text16_copy(level, record_path);
  bool linked = false;
  for (;;) {
    char16_t *const last = text16_find_last(level, u'\\');
    if (last == nullptr || static_cast<size_t>(last - level) <= target_length) break;
    *last = u'\0';
    if (level[0] == u'\0' || is_at_or_above(level, seen_folder)) break;
    uint32_t const attributes = os_path_attributes(level);
    if (attributes == os_no_attributes) continue;
    if ((attributes & os_attribute_folder) == 0 && !is_link(attributes))
      fail_with("Error, failed to open '%s' for writing.", message_text(record_path));
    if (!is_link(attributes)) continue;
    FolderLink const link = tree_file_folder_link(level);
    if (link == no_link) continue;
    if (link == foreign_link)
      fail_with("Error, '%s' is a link that the launcher cannot replace: nothing was written through it.",
                     message_text(level));
    linked = true;
    if (replacing) replace_link(target, records, count, current, missing);
  }
  text16_copy(seen_folder, record_path);
  *text16_find_last(seen_folder, u'\\') = u'\0';
  return linked;
}

static bool pass_over_records(const char16_t *target, const record_list::Entry *records, size_t count,
                              bool *current, bool *missing, bool replacing) {
  seen_folder[0] = u'\0';
  bool linked = false;
  for (size_t i = 0; i < count; ++i) {
    join_path(record_path, target, records[i]);
    if (look_at_levels(target, records, count, current, missing, replacing)) linked = true;
  }
  return linked;
}

void tree_folders_check(const char16_t *target_directory, const record_list::Entry *records, size_t count,
                        bool *current, bool *missing) {
  // First every obstacle, with nothing changed; then the links.
  if (pass_over_records(target_directory, records, count, current, missing, false))
    pass_over_records(target_directory, records, count, current, missing, true);
}
