// rand_s: the system's random numbers, which no other process can predict.
#define _CRT_RAND_S
#include "extract/tree_file.h"

#include <stdlib.h>
#include <wchar.h>
#include <zlib.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text_format.h"
#include "extract/directories.h"
#include "rules/payload_format.h"

static bool no_such_file(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

/// A file that is there but cannot be read, or has nothing to read: by the
/// plain rule its checksum is 0.
static bool no_usable_copy(CurrentRule rule, uint32_t stored_crc) { return rule == by_checksum && stored_crc == 0; }

bool tree_file_is_current(const wchar_t *path, uint64_t size, uint32_t stored_crc, CurrentRule rule,
                          unsigned char *buffer, size_t buffer_bytes, bool *missing) {
  *missing = false;
  HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *missing = no_such_file(GetLastError());
    return no_usable_copy(rule, stored_crc);
  }
  LARGE_INTEGER length_now;
  if (!GetFileSizeEx(file, &length_now)) {
    CloseHandle(file);
    return no_usable_copy(rule, stored_crc);
  }
  uint64_t const length = static_cast<uint64_t>(length_now.QuadPart);
  if (rule == by_length_and_checksum && length != size) {
    CloseHandle(file);
    return false;
  }
  if (length == 0) {
    CloseHandle(file);
    return rule == by_length_and_checksum || no_usable_copy(rule, stored_crc);
  }
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(buffer_bytes), &got, nullptr)) {
      CloseHandle(file);
      return no_usable_copy(rule, stored_crc);
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  CloseHandle(file);
  if (total != length) return no_usable_copy(rule, stored_crc);
  return payload_format::stored_crc(static_cast<uint32_t>(crc)) == stored_crc;
}

static TreeFile opened(HANDLE handle) {
  TreeFile file = {handle, no_failure, 0, 0, static_cast<uint32_t>(crc32_z(0, nullptr, 0))};
  if (handle == INVALID_HANDLE_VALUE) file.failure = open_failed;
  return file;
}

TreeFile tree_file_create(const wchar_t *path) {
  ensure_parent_directories(path);
  return opened(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr));
}

// Added to by the writer threads and the main thread, read by the progress window's.
static volatile LONG64 bytes_written = 0;

uint64_t tree_file_bytes_written() { return static_cast<uint64_t>(InterlockedCompareExchange64(&bytes_written, 0, 0)); }

// ------------------------------------------------------------ temporaries

/// A temporary's name in the folder: this many hexadecimal digits.
static constexpr size_t temporary_name_digits = 16;

// Set on the main thread before any temporary is made; then read only.
static wchar_t temporary_folder[path_capacity + 32];
static size_t target_length;  // of the target as given: records' paths begin so
// Whether the folder was made by this start: changed only under the lock.
static SRWLOCK temporary_lock = SRWLOCK_INIT;
static bool temporary_folder_made = false;

bool tree_file_is_temporary_name(const wchar_t *name) {
  size_t length = 0;
  for (; name[length] != L'\0'; ++length)
    if (!iswxdigit(name[length])) return false;
  return length == temporary_name_digits;
}

FolderLink tree_file_folder_link(const wchar_t *path) {
  HANDLE const folder = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  if (folder == INVALID_HANDLE_VALUE) return foreign_link;
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  bool const told = GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag) != 0;
  CloseHandle(folder);
  if (!told || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return foreign_link;
  if (tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT || tag.ReparseTag == IO_REPARSE_TAG_SYMLINK)
    return replaceable_link;
  return no_link;
}

/// Whether the folder of temporaries is a link that stays: no temporary
/// is made in a folder that another may have put there.
static bool temporary_folder_is_foreign = false;

/// Removes the temporaries in the folder (a real one): each entry itself,
/// so a link there is removed, not what it names; then the folder when
/// that left it empty.
static void remove_temporaries_inside() {
  wchar_t pattern[path_capacity + 64];
  format_wide(pattern, sizeof pattern / sizeof pattern[0], L"%ls\\*", temporary_folder);
  WIN32_FIND_DATAW found;
  HANDLE const search = FindFirstFileW(pattern, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !tree_file_is_temporary_name(found.cFileName)) continue;
      wchar_t leftover[path_capacity + 64];
      format_wide(leftover, sizeof leftover / sizeof leftover[0], L"%ls\\%ls", temporary_folder, found.cFileName);
      DeleteFileW(leftover);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(temporary_folder);
}

/// Removes what a killed start left at the folder's name: only names of
/// its temporaries inside it. A file there is removed; a folder that is a
/// link is removed as a link where the system can remove the link alone,
/// and else marked foreign.
static void remove_leftovers() {
  DWORD const attributes = GetFileAttributesW(temporary_folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(temporary_folder);
    return;
  }
  FolderLink const link =
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tree_file_folder_link(temporary_folder) : no_link;
  temporary_folder_is_foreign = link == foreign_link;
  if (link == replaceable_link) RemoveDirectoryW(temporary_folder);
  if (link == no_link) remove_temporaries_inside();
}

/// The folder that `target_directory` names when it is a link or junction
/// (people relocate folders that way), resolved once, so that the
/// temporaries lie on the volume of the files they become; else the
/// target as given.
static const wchar_t *resolved_target(const wchar_t *target_directory) {
  DWORD const attributes = GetFileAttributesW(target_directory);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return target_directory;
  HANDLE const folder = CreateFileW(target_directory, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return target_directory;
  static wchar_t resolved[path_capacity + 8];
  DWORD const length = GetFinalPathNameByHandleW(folder, resolved, path_capacity, FILE_NAME_NORMALIZED);
  CloseHandle(folder);
  if (length == 0 || length >= path_capacity) return target_directory;
  // "\\?\C:\…" is given as "C:\…", "\\?\UNC\server\…" as "\\server\…".
  if (wcsncmp(resolved, L"\\\\?\\UNC\\", 8) == 0) {
    resolved[6] = L'\\';
    return resolved + 6;
  }
  if (wcsncmp(resolved, L"\\\\?\\", 4) == 0) return resolved + 4;
  return resolved;
}

void tree_file_use_temporaries(const wchar_t *target_directory) {
  target_length = wcslen(target_directory);
  target_directory = resolved_target(target_directory);
  size_t length = wcslen(target_directory);
  if (length > max_path_units) length = max_path_units;
  wmemcpy(temporary_folder, target_directory, length);
  wchar_t const last = length > 0 ? target_directory[length - 1] : L'\0';
  // A root has no folder around it: the temporaries go in a hidden name of
  // its own, which the data's names are not checked against.
  bool const root = last == L'\\' || last == L'/' || last == L':';
  if (root && last == L':') temporary_folder[length++] = L'\\';
  wcscpy(temporary_folder + length, tree_file_temporaries_suffix);
  temporary_folder_made = false;
  temporary_folder_is_foreign = false;
  remove_leftovers();
}

/// Makes the folder of temporaries once per start: a link in its place
/// (planted since the leftovers were removed) is removed first.
static void make_temporary_folder() {
  AcquireSRWLockExclusive(&temporary_lock);
  if (!temporary_folder_made) {
    // The target's own parents may not exist yet on a first start.
    ensure_parent_directories(temporary_folder);
    DWORD const attributes = GetFileAttributesW(temporary_folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      remove_leftovers();
    if (!temporary_folder_is_foreign &&
        (CreateDirectoryW(temporary_folder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS))
      temporary_folder_made = true;
  }
  ReleaseSRWLockExclusive(&temporary_lock);
}

uint64_t tree_file_unpredictable_number() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) {
    // Never seen; the name is still created exclusively.
    high = GetCurrentThreadId() ^ static_cast<unsigned int>(GetTickCount64());
    low = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&high));
  }
  return static_cast<uint64_t>(high) << 32 | low;
}

TreeFile tree_file_create_temporary() {
  make_temporary_folder();
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (temporary_folder_is_foreign) return opened(handle);
  // A name that exists already (a chance of one in 2^64, or planted) is
  // never opened: another is drawn.
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    wchar_t path[path_capacity + 64];
    format_wide(path, sizeof path / sizeof path[0], L"%ls\\%016I64x", temporary_folder,
             static_cast<unsigned long long>(tree_file_unpredictable_number()));
    handle = CreateFileW(path, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return opened(handle);
}

/// A fresh temporary name in the folder (made when missing) at `path`, or
/// false when no temporary may be made.
static bool temporary_name(wchar_t *path, size_t capacity) {
  make_temporary_folder();
  if (temporary_folder_is_foreign) return false;
  format_wide(path, capacity, L"%ls\\%016I64x", temporary_folder, static_cast<unsigned long long>(tree_file_unpredictable_number()));
  return true;
}

void tree_file_write(TreeFile *file, const void *bytes, size_t n) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  while (file->failure == no_failure && n > 0) {
    DWORD const want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
    DWORD written = 0;
    if (!WriteFile(file->handle, at, want, &written, nullptr)) {
      file->failure = write_failed;
      file->code = GetLastError();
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
    InterlockedExchangeAdd64(&bytes_written, static_cast<LONG64>(written));
    at += written;
    n -= written;
  }
}

/// Writes `n` bytes at `offset`, or through the handle's own position when
/// `at_offset` is false; see tree_file_write_at and tree_file_write_whole.
static WriteFailure write_through(HANDLE handle, bool at_offset, uint64_t offset, const void *bytes, size_t n,
                                  uint32_t *crc, DWORD *code) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  uLong sum = crc32_z(0, nullptr, 0);
  while (n > 0) {
    DWORD const want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(handle, at, want, &written, at_offset ? &position : nullptr)) {
      *code = GetLastError();
      return write_failed;
    }
    if (written == 0 || written > want) return short_write;
    sum = crc32_z(sum, at, written);
    InterlockedExchangeAdd64(&bytes_written, static_cast<LONG64>(written));
    offset += written;
    at += written;
    n -= written;
  }
  *crc = static_cast<uint32_t>(sum);
  return no_failure;
}

WriteFailure tree_file_write_at(HANDLE handle, uint64_t offset, const void *bytes, size_t n, uint32_t *crc,
                                DWORD *code) {
  return write_through(handle, true, offset, bytes, n, crc, code);
}

WriteFailure tree_file_write_whole(HANDLE handle, const void *bytes, size_t n, uint32_t *crc, DWORD *code) {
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
  if (file->handle != INVALID_HANDLE_VALUE) CloseHandle(file->handle);
  file->handle = INVALID_HANDLE_VALUE;
  if (file->failure == no_failure && !gives(*file, file->written, stored_crc)) file->failure = content_mismatch;
  return file->failure;
}

bool tree_file_is_at(HANDLE handle, const wchar_t *path) {
  size_t const length = wcslen(path);
  if (length <= target_length + 1 || wcschr(path + target_length + 1, L'~') == nullptr) return true;
  const wchar_t *const name = path + target_length + 1;
  int const name_units = static_cast<int>(length - target_length - 1);
  wchar_t final_path[path_capacity + 8];
  DWORD const final_length = GetFinalPathNameByHandleW(handle, final_path, path_capacity, FILE_NAME_NORMALIZED);
  if (final_length == 0 || final_length >= path_capacity) return true;
  if (final_length < static_cast<DWORD>(name_units) + 1) return false;
  const wchar_t *const tail = final_path + final_length - name_units;
  // The record's name with '/' as '\\', as the system gives a path back.
  wchar_t as_given[path_capacity];
  for (int i = 0; i < name_units; ++i) as_given[i] = name[i] == L'/' ? L'\\' : name[i];
  return tail[-1] == L'\\' &&
         CompareStringOrdinal(tail, name_units, as_given, name_units, TRUE) == CSTR_EQUAL;
}

/// Marks the open temporary for removal when its handle closes.
static void discard(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

static bool refused_for_a_moment(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

/// The system refuses to replace a hidden or system file for its
/// attributes alone (a read-only one stays refused: an obstacle).
static void clear_hidden_and_system(const wchar_t *path) {
  DWORD const attributes = GetFileAttributesW(path);
  DWORD const in_the_way = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & in_the_way) == 0) return;
  if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return;
  SetFileAttributesW(path, attributes & ~in_the_way);
}

// A rename that a scanner or indexer refuses while it has the old file
// open is tried again: ten tries, 100 ms apart.
static constexpr int rename_tries = 10;
static constexpr DWORD rename_pause_ms = 100;

/// Renames the open file to `path`, replacing what is there (the entry
/// itself, a link too); gives 0 or the system's code.
static DWORD rename_over(HANDLE handle, const wchar_t *path) {
  size_t const units = wcslen(path);
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + path_capacity * sizeof(wchar_t)];
  FILE_RENAME_INFO *const rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(units * sizeof(wchar_t));
  wmemcpy(rename->FileName, path, units + 1);
  DWORD error = 0;
  for (int attempt = 0; attempt < rename_tries; ++attempt) {
    if (attempt > 0) Sleep(rename_pause_ms);
    if (SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(sizeof buffer))) return 0;
    error = GetLastError();
    if (!refused_for_a_moment(error)) return error;
    if (error == ERROR_ACCESS_DENIED) clear_hidden_and_system(path);
  }
  return error;
}

/// The times and attributes of the open file, as GetFileAttributesExW gives
/// them for its path, and its `size`. Only what the file's own handle
/// answers: GetFileInformationByHandle would ask for the volume too, which
/// under Wine costs more than the rest of a small file's writing.
static void read_attributes(HANDLE handle, uint64_t size, StampEntry *entry) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    entry->attributes = 0;  // no entry: the next start reads the file
    return;
  }
  entry->size = size;
  entry->write_time = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  entry->creation_time = static_cast<uint64_t>(basic.CreationTime.QuadPart);
  entry->attributes = basic.FileAttributes;
}

WriteFailure tree_file_place(TreeFile *file, const wchar_t *path, uint64_t size, uint32_t stored_crc,
                             StampEntry *entry) {
  if (file->handle == INVALID_HANDLE_VALUE) return file->failure;
  if (file->failure == no_failure && !gives(*file, size, stored_crc)) file->failure = content_mismatch;
  if (file->failure == no_failure) {
    ensure_parent_directories(path);
    DWORD const error = rename_over(file->handle, path);
    if (error != 0) {
      file->failure = place_failed;
      file->code = error;
    } else if (!tree_file_is_at(file->handle, path)) {
      file->failure = landed_elsewhere;
    }
  }
  if (file->failure == no_failure && entry != nullptr) read_attributes(file->handle, size, entry);
  if (file->failure != no_failure && file->failure != landed_elsewhere) discard(file->handle);
  CloseHandle(file->handle);
  file->handle = INVALID_HANDLE_VALUE;
  return file->failure;
}

void tree_file_discard(TreeFile *file) {
  if (file->handle == INVALID_HANDLE_VALUE) return;
  discard(file->handle);
  CloseHandle(file->handle);
  file->handle = INVALID_HANDLE_VALUE;
}

// ------------------------------------------------------------ taken from another tree

/// The file at `source` opened to prove it and to link or copy it: for
/// reading only, shared with readers and deleters and with no writer.
static HANDLE open_source(const wchar_t *source) {
  return CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool tree_file_look(HANDLE handle, FileLook *look) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
    return false;
  look->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  look->creation_time = static_cast<uint64_t>(basic.CreationTime.QuadPart);
  look->write_time = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  look->attributes = basic.FileAttributes;
  look->links = standard.NumberOfLinks;
  return true;
}

/// Whether the open file's size, times and attributes are the entry's.
static bool handle_shows(HANDLE handle, const StampEntry &entry) {
  FileLook look;
  return tree_file_look(handle, &look) && look.size == entry.size && look.write_time == entry.write_time &&
         look.creation_time == entry.creation_time && look.attributes == entry.attributes;
}

/// Whether the open file's bytes from where it stands are `size` bytes
/// that give `stored_crc`.
static bool bytes_give(HANDLE handle, uint64_t size, uint32_t stored_crc, unsigned char *buffer, size_t buffer_bytes) {
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  for (DWORD got = 1; got > 0 && total <= size;) {
    if (!ReadFile(handle, buffer, static_cast<DWORD>(buffer_bytes), &got, nullptr)) return false;
    crc = crc32_z(crc, buffer, got);
    total += got;
  }
  return total == size && payload_format::stored_crc(static_cast<uint32_t>(crc)) == stored_crc;
}

static bool proven_to_hold(HANDLE source, uint64_t size, uint32_t stored_crc, const StampEntry &proven,
                           unsigned char *buffer, size_t buffer_bytes) {
  if (proven.attributes != 0 && proven.size == size && !tree_stamp_is_racy(proven)) return handle_shows(source, proven);
  return bytes_give(source, size, stored_crc, buffer, buffer_bytes);
}

/// How a link of the source was put at a path.
enum LinkOutcome { linked, cannot_link, not_placed };

/// Links `source` at `path` when no name is there, else under a temporary
/// name renamed over it (the only moment the file is open with delete
/// access). A link the system cannot make gives cannot_link; one that it
/// made but could not put at `path` gives not_placed, with `code`.
static LinkOutcome link_at(const wchar_t *source, const wchar_t *path, DWORD *code) {
  *code = 0;
  if (CreateHardLinkW(path, source, nullptr)) return linked;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return cannot_link;
  wchar_t temporary[path_capacity + 64];
  bool made = false;
  for (int attempt = 0; attempt < 16 && !made; ++attempt) {
    if (!temporary_name(temporary, sizeof temporary / sizeof temporary[0])) return cannot_link;
    made = CreateHardLinkW(temporary, source, nullptr) != 0;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return cannot_link;
  }
  if (!made) return cannot_link;
  DWORD const everyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE const link = CreateFileW(temporary, DELETE | FILE_READ_ATTRIBUTES, everyone, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (link == INVALID_HANDLE_VALUE) {
    *code = GetLastError();
    DeleteFileW(temporary);
    return not_placed;
  }
  *code = rename_over(link, path);
  bool const elsewhere = *code == 0 && !tree_file_is_at(link, path);
  if (*code != 0) discard(link);
  CloseHandle(link);
  if (elsewhere) *code = ERROR_FILE_EXISTS;
  return *code == 0 ? linked : not_placed;
}

/// Copies the open source from its start into a temporary and puts it in
/// place as a written file is, checked by the bytes it took.
static WriteFailure copy_into_place(HANDLE source, const wchar_t *path, uint64_t size, uint32_t stored_crc,
                                    unsigned char *buffer, size_t buffer_bytes) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return open_failed;
  TreeFile copy = tree_file_create_temporary();
  for (DWORD got = 1; copy.failure == no_failure && got > 0;) {
    if (!ReadFile(source, buffer, static_cast<DWORD>(buffer_bytes), &got, nullptr)) copy.failure = content_mismatch;
    tree_file_write(&copy, buffer, got);
  }
  return tree_file_place(&copy, path, size, stored_crc);
}

WriteFailure tree_file_take_from(const wchar_t *source, const wchar_t *path, uint64_t size, uint32_t stored_crc,
                                 const StampEntry &proven, unsigned char *buffer, size_t buffer_bytes,
                                 uint64_t reference_time, StampEntry *entry, bool *copied) {
  *copied = false;
  HANDLE const held = open_source(source);
  if (held == INVALID_HANDLE_VALUE) return open_failed;
  WriteFailure failure = proven_to_hold(held, size, stored_crc, proven, buffer, buffer_bytes) ? no_failure
                                                                                                : content_mismatch;
  if (failure == no_failure) {
    ensure_parent_directories(path);
    DWORD code = 0;
    LinkOutcome const outcome = link_at(source, path, &code);
    *copied = outcome == cannot_link;
    if (*copied) failure = copy_into_place(held, path, size, stored_crc, buffer, buffer_bytes);
    if (outcome == not_placed) failure = code == ERROR_FILE_EXISTS ? landed_elsewhere : place_failed;
  }
  if (failure == no_failure) {
    *entry = tree_stamp_query(path, reference_time);
    // The name links the file held, which nobody could write meanwhile.
    if (!*copied && !handle_shows(held, *entry)) failure = landed_elsewhere;
  }
  CloseHandle(held);
  return failure;
}

void tree_file_end_temporaries() {
  AcquireSRWLockExclusive(&temporary_lock);
  if (temporary_folder_made) RemoveDirectoryW(temporary_folder);
  temporary_folder_made = false;
  ReleaseSRWLockExclusive(&temporary_lock);
}

/// Ends the start with `format`, its "%s" the path, and the system's code.
[[noreturn]] static void fail_naming_with_code(const char *format, const wchar_t *path, DWORD code) {
  static char message[path_capacity * 4 + 256];
  format_text(message, sizeof message, format, message_text(path));
  fail_os_error(message, code);
}

void tree_file_fail(WriteFailure failure, const wchar_t *path, DWORD code) {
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
