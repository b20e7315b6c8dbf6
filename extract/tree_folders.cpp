#include "extract/tree_folders.h"

#include <wchar.h>
#include <windows.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "extract/tree_file.h"

static wchar_t record_path[path_capacity];
static wchar_t level[path_capacity];
static wchar_t other_path[path_capacity];
// The folder of the record looked at before: all its levels were seen.
static wchar_t seen_folder[path_capacity];

static void join_path(wchar_t *path, const wchar_t *target, const record_list::Entry &record) {
  size_t const length = wcslen(target);
  wmemcpy(path, target, length);
  path[length] = L'\\';
  for (size_t i = 0; i < record.units; ++i) {
    wchar_t const unit = static_cast<wchar_t>(record_list::name_unit(record, i));
    path[length + 1 + i] = unit == L'/' ? L'\\' : unit;
  }
  path[length + 1 + record.units] = L'\0';
}

/// Whether `folder` is `seen` or one of the folders above it.
static bool is_at_or_above(const wchar_t *folder, const wchar_t *seen) {
  size_t const length = wcslen(folder);
  return wcsncmp(folder, seen, length) == 0 && (seen[length] == L'\\' || seen[length] == L'\0');
}

/// Whether `path` lies below the folder `above`.
static bool is_below(const wchar_t *path, const wchar_t *above) {
  size_t const length = wcslen(above);
  return wcsncmp(path, above, length) == 0 && path[length] == L'\\';
}

static bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

/// Removes the link at `level` and marks the records below it.
static void replace_link(const wchar_t *target, const record_list::Entry *records, size_t count, bool *current,
                         bool *missing) {
  // RemoveDirectoryW removes a junction or a directory link itself.
  if (!RemoveDirectoryW(level)) fail_with("Error, failed to open '%s' for writing.", message_text(record_path));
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
static bool look_at_levels(const wchar_t *target, const record_list::Entry *records, size_t count, bool *current,
                           bool *missing, bool replacing) {
  size_t const target_length = wcslen(target);
  wcscpy(level, record_path);
  bool linked = false;
  for (;;) {
    wchar_t *const last = wcsrchr(level, L'\\');
    if (last == nullptr || static_cast<size_t>(last - level) <= target_length) break;
    *last = L'\0';
    if (level[0] == L'\0' || is_at_or_above(level, seen_folder)) break;
    DWORD const attributes = GetFileAttributesW(level);
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !is_link(attributes))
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
  wcscpy(seen_folder, record_path);
  *wcsrchr(seen_folder, L'\\') = L'\0';
  return linked;
}

static bool pass_over_records(const wchar_t *target, const record_list::Entry *records, size_t count,
                              bool *current, bool *missing, bool replacing) {
  seen_folder[0] = L'\0';
  bool linked = false;
  for (size_t i = 0; i < count; ++i) {
    join_path(record_path, target, records[i]);
    if (look_at_levels(target, records, count, current, missing, replacing)) linked = true;
  }
  return linked;
}

void tree_folders_check(const wchar_t *target_directory, const record_list::Entry *records, size_t count,
                        bool *current, bool *missing) {
  // First every obstacle, with nothing changed; then the links.
  if (pass_over_records(target_directory, records, count, current, missing, false))
    pass_over_records(target_directory, records, count, current, missing, true);
}
