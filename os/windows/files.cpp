// rand_s: the system's random numbers, which no other process can predict.
#define _CRT_RAND_S
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "os/files.h"

// wchar_t and char16_t are both UTF-16 units here: the text goes to the
// system as it is.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide text is UTF-16");
// The const overload keeps callers' const text const; the other one is for calls that write into
// the buffer or fold it in place.
static const wchar_t *wide(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }
static wchar_t *wide(char16_t *text) { return reinterpret_cast<wchar_t *>(text); }

// os_file_open stores the system's handle as a number and this turns it back, with no check, so an
// OsFile holding os_no_file reaches the system as an invalid handle and the call there fails.
static HANDLE handle_of(OsFile file) { return reinterpret_cast<HANDLE>(file.value); }
static_assert(sizeof(HANDLE) == sizeof(uintptr_t), "a handle is held as a number");

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 4294967298.
static uint64_t time_of(const FILETIME &time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The seam's bits and kinds of an open are the system's own values.
static_assert(os_access_read == GENERIC_READ && os_access_write == GENERIC_WRITE && os_access_delete == DELETE &&
                  os_access_attributes == FILE_READ_ATTRIBUTES,
              "access as the system's");
static_assert(os_share_read == FILE_SHARE_READ && os_share_write == FILE_SHARE_WRITE &&
                  os_share_delete == FILE_SHARE_DELETE,
              "sharing as the system's");
static_assert(os_open_existing == OPEN_EXISTING && os_create_anew == CREATE_ALWAYS &&
                  os_create_exclusive == CREATE_NEW && os_open_or_create == OPEN_ALWAYS,
              "dispositions as the system's");
static_assert(os_open_sequential == FILE_FLAG_SEQUENTIAL_SCAN && os_open_link_itself == FILE_FLAG_OPEN_REPARSE_POINT &&
                  os_open_folder_too == FILE_FLAG_BACKUP_SEMANTICS && os_open_normal_attributes == FILE_ATTRIBUTE_NORMAL,
              "flags as the system's");
static_assert(os_attribute_read_only == FILE_ATTRIBUTE_READONLY && os_attribute_hidden == FILE_ATTRIBUTE_HIDDEN &&
                  os_attribute_system == FILE_ATTRIBUTE_SYSTEM && os_attribute_folder == FILE_ATTRIBUTE_DIRECTORY &&
                  os_attribute_archive == FILE_ATTRIBUTE_ARCHIVE && os_attribute_normal == FILE_ATTRIBUTE_NORMAL &&
                  os_attribute_reparse_point == FILE_ATTRIBUTE_REPARSE_POINT && os_no_attributes == INVALID_FILE_ATTRIBUTES,
              "attributes as the system's");
// INVALID_HANDLE_VALUE is the handle of all bits set, as os_no_file is.

OsFile os_file_open(const char16_t *path, uint32_t access, uint32_t share, OsCreation creation, uint32_t how) {
  // The values pass straight through because the assertions above hold them equal to the system's.
  // A failed open needs no case of its own: the system's all-bits-set handle becomes os_no_file,
  // and the reason is left for os_last_error.
  return OsFile{reinterpret_cast<uintptr_t>(CreateFileW(wide(path), access, share, nullptr, creation, how, nullptr))};
}

void os_file_close(OsFile file) { CloseHandle(handle_of(file)); }

// At the end of a file the read succeeds with `*got` at 0, so a caller tells the end from a
// failure by looking at both. The count goes through a DWORD of its own, as that is a different
// type from uint32_t.
bool os_file_read(OsFile file, void *into, uint32_t want, uint32_t *got) {
  DWORD done = 0;
  bool const read = ReadFile(handle_of(file), into, want, &done, nullptr) != 0;
  *got = done;
  return read;
}

bool os_file_write(OsFile file, const void *bytes, uint32_t want, uint32_t *written) {
  DWORD done = 0;
  bool const wrote = WriteFile(handle_of(file), bytes, want, &done, nullptr) != 0;
  *written = done;
  return wrote;
}

bool os_file_write_at(OsFile file, uint64_t offset, const void *bytes, uint32_t want, uint32_t *written) {
  // An OVERLAPPED carries the offset in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
  // 1. On a handle opened as os_file_open does, the call still finishes before it returns, and it
  // leaves the file's position after the written bytes.
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  bool const wrote = WriteFile(handle_of(file), bytes, want, &done, &position) != 0;
  *written = done;
  return wrote;
}

bool os_file_rewind(OsFile file) {
  LARGE_INTEGER start = {};
  return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) != 0;
}

bool os_file_size(OsFile file, uint64_t *size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle_of(file), &length)) return false;
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

// Fills the two times and the attributes, and leaves size and links as they were; os_file_look
// adds those.
bool os_file_look_times(OsFile file, OsFileLook *look) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic)) return false;
  look->creation_time = static_cast<uint64_t>(basic.CreationTime.QuadPart);
  look->write_time = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  look->attributes = basic.FileAttributes;
  return true;
}

// Two queries of the handle: GetFileInformationByHandle would ask for the
// volume too, which under Wine costs more than the rest of a small file's step.
bool os_file_look(OsFile file, OsFileLook *look) {
  // When this second query fails, the times and attributes are already in `look`, so a false
  // result leaves it partly filled.
  FILE_STANDARD_INFO standard;
  if (!os_file_look_times(file, look) ||
      !GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &standard, sizeof standard))
    return false;
  look->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  look->links = standard.NumberOfLinks;
  return true;
}

// Needs no open handle. The system's answer here has no link count, so `look->links` keeps
// whatever it held before.
bool os_path_look(const char16_t *path, OsFileLook *look) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data)) return false;
  look->size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  look->write_time = time_of(data.ftLastWriteTime);
  look->creation_time = time_of(data.ftCreationTime);
  look->attributes = data.dwFileAttributes;
  return true;
}

bool os_file_set_write_time(OsFile file, uint64_t time) {
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(time);
  written.dwHighDateTime = static_cast<DWORD>(time >> 32);
  // The null pointers leave the creation and last-access times unchanged. The handle needs the
  // right to write attributes, which os_access_write includes.
  return SetFileTime(handle_of(file), nullptr, nullptr, &written) != 0;
}

// A rename by the open handle: FileRenameInfo names the new path in the
// request itself, so the request holds the longest path the launcher names.
static bool rename_by_handle(OsFile file, const char16_t *path, bool replace) {
  // Counted without the terminator. At most 4159 units pass the check below, which leaves the last
  // of the 4160 for the terminator.
  size_t const units = wcslen(wide(path));
  // The longest path the launcher names, and room for its terminator; no
  // longer one is given.
  constexpr size_t path_units = 4096 + 64;
  if (units >= path_units) {
    // Sets the error by hand, so that a caller asking os_last_error finds a reason just as after a
    // refusal by the system.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // The name follows the structure's fields in the same block, so one buffer holds both; a plain
  // byte array has no alignment of its own, hence the alignas.
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + path_units * sizeof(wchar_t)];
  FILE_RENAME_INFO *const rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer);
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  // The system wants bytes here, without the terminator: a path of 10 units gives 20. The copy
  // below still takes units + 1, to bring the terminator along.
  rename->FileNameLength = static_cast<DWORD>(units * sizeof(wchar_t));
  wmemcpy(rename->FileName, wide(path), units + 1);
  return SetFileInformationByHandle(handle_of(file), FileRenameInfo, rename, static_cast<DWORD>(sizeof buffer)) != 0;
}

// Takes the place of a file already at `path`, where os_file_rename_new fails instead. Either way
// the handle must have been opened with os_access_delete.
bool os_file_rename(OsFile file, const char16_t *path) { return rename_by_handle(file, path, true); }

// The file goes when its last handle is closed, not at this call, so until then a call with
// `remove` false takes the mark back. The handle needs os_access_delete.
bool os_file_mark_for_removal(OsFile file, bool remove) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
  return SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

size_t os_file_final_path(OsFile file, char16_t *path, size_t capacity) {
  return GetFinalPathNameByHandleW(handle_of(file), wide(path), static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED);
}

// Works on the text and the current folder alone; the path need not exist. The result is the
// length without the terminator if it fits, the room needed with it if not, and 0 on failure. For
// C:\a, a capacity of 5 returns 4, but a capacity of 4 returns 5, so a result not below the
// capacity means no usable text.
size_t os_full_path(const char16_t *path, char16_t *full, size_t capacity) {
  return GetFullPathNameW(wide(path), static_cast<DWORD>(capacity), wide(full), nullptr);
}

// Compares by unit values with case ignored, not by a language's rules, as file names are
// compared. Both texts are read for `units` units and need no terminator. A failed comparison
// returns 0, which is not CSTR_EQUAL, and so counts as different.
bool os_same_name(const char16_t *a, const char16_t *b, size_t units) {
  return CompareStringOrdinal(wide(a), static_cast<int>(units), wide(b), static_cast<int>(units), TRUE) == CSTR_EQUAL;
}

void os_fold_case(char16_t *text, size_t units) {
  // Windows folds a file name unit by unit: a surrogate pair stays as it is
  // (the mapping would fold the character it encodes), so the mapping gets
  // the runs between surrogates.
  for (size_t start = 0; start < units;) {
    // For "ab", a surrogate pair and "c", the first run is units 0 to 2 and is mapped; the search
    // resumes at 3, finds the second surrogate and an empty run, then maps unit 4. Upper-casing
    // may write over its own source, and keeps the length.
    size_t end = start;
    while (end < units && (text[end] < 0xd800 || text[end] > 0xdfff)) ++end;
    if (end > start)
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide(text + start), static_cast<int>(end - start),
                    wide(text + start), static_cast<int>(end - start), nullptr, nullptr, 0);
    start = end + 1;
  }
}

// A failure comes back as os_no_attributes, which is asserted above to be the system's own value
// for it.
uint32_t os_path_attributes(const char16_t *path) { return GetFileAttributesW(wide(path)); }

// Replaces the settable attributes rather than adding to them: passing os_attribute_hidden alone
// clears read-only. Read the old ones first to keep them.
bool os_set_path_attributes(const char16_t *path, uint32_t attributes) {
  return SetFileAttributesW(wide(path), attributes) != 0;
}

OsFolderLink os_folder_link(const char16_t *path) {
  // Backup semantics are what let a folder be opened at all, and the reparse-point flag opens the
  // link itself rather than its target. Asking for attributes alone and sharing everything keeps
  // this look from getting in the way of other users of the folder.
  HANDLE const folder = CreateFileW(wide(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  if (folder == INVALID_HANDLE_VALUE) return os_folder_foreign_link;
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  bool const told = GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag) != 0;
  CloseHandle(folder);
  if (!told || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return os_folder_foreign_link;
  if (tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT || tag.ReparseTag == IO_REPARSE_TAG_SYMLINK)
    return os_folder_replaceable_link;
  return os_folder_no_link;
}

bool os_delete_file(const char16_t *path) { return DeleteFileW(wide(path)) != 0; }
bool os_make_folder(const char16_t *path) { return CreateDirectoryW(wide(path), nullptr) != 0; }
// Removes an empty folder; one that still has entries makes it fail.
bool os_remove_folder(const char16_t *path) { return RemoveDirectoryW(wide(path)) != 0; }

// The new name comes first and the existing file second. It fails if `link` is already there or
// lies on another volume.
bool os_hard_link(const char16_t *link, const char16_t *existing) {
  return CreateHardLinkW(wide(link), wide(existing), nullptr) != 0;
}

static bool is_dot_or_dot_dot(const wchar_t *name) {
  // Each unit is read only after the one before it proved not to be the terminator, so a short
  // name is not read past its end. Names such as ".x" and "..a" are kept.
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

/// Copies what the search found into the seam's entry; false for "." and "..".
static bool take_found(OsFolderSearch *search, const WIN32_FIND_DATAW &found) {
  if (is_dot_or_dot_dot(found.cFileName)) return false;
  static_assert(sizeof found.cFileName / sizeof found.cFileName[0] <= os_name_capacity, "a name fits");
  wcscpy(wide(search->name), found.cFileName);
  search->attributes = found.dwFileAttributes;
  search->size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
  search->creation_time = time_of(found.ftCreationTime);
  search->write_time = time_of(found.ftLastWriteTime);
  return true;
}

bool os_folder_next(OsFolderSearch *search) {
  WIN32_FIND_DATAW found;
  // False means the end of the folder or a failure alike; os_last_error tells them apart, with
  // ERROR_NO_MORE_FILES at the end. The search stays open in both cases, for os_folder_end to
  // close.
  while (FindNextFileW(reinterpret_cast<HANDLE>(search->value), &found))
    if (take_found(search, found)) return true;
  return false;
}

bool os_folder_first(OsFolderSearch *search, const char16_t *pattern) {
  // The basic level: no short names, which nothing here reads.
  WIN32_FIND_DATAW found;
  HANDLE const handle = FindFirstFileExW(wide(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // Stored before the check, so after a failed search os_folder_end finds the invalid handle and
  // does nothing.
  search->value = reinterpret_cast<uintptr_t>(handle);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // The first match is often ".", in which case os_folder_next looks on for a real entry. If there
  // is none the search is closed here, so a caller has something to end only after true.
  if (take_found(search, found) || os_folder_next(search)) return true;
  os_folder_end(search);
  return false;
}

void os_folder_end(OsFolderSearch *search) {
  HANDLE const handle = reinterpret_cast<HANDLE>(search->value);
  // A search handle is closed by FindClose, not CloseHandle. Resetting the value afterwards makes
  // a second call harmless.
  if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  search->value = reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE);
}

uint64_t os_unpredictable_number() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) {
    // Never seen; a name made of it is still created exclusively.
    high = GetCurrentThreadId() ^ static_cast<unsigned int>(GetTickCount64());
    low = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&high));
  }
  return static_cast<uint64_t>(high) << 32 | low;
}

void os_sleep_ms(uint32_t ms) { Sleep(ms); }

// On the same scale as the times in OsFileLook, so it can be compared with them or given to
// os_file_set_write_time.
uint64_t os_system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return time_of(now);
}

// The code is kept per thread and later system calls may overwrite it, so read it right after the
// failure. It means something only then: a successful os_create_anew over an existing file also
// leaves ERROR_ALREADY_EXISTS.
uint32_t os_last_error() { return GetLastError(); }

OsErrorKind os_error_kind(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return os_error_no_file;
    case ERROR_PATH_NOT_FOUND:
      return os_error_no_folder;
    case ERROR_FILE_EXISTS:
    // The system has two codes for a taken name: an exclusive file creation gives the first,
    // making a folder the second.
    case ERROR_ALREADY_EXISTS:
      return os_error_exists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return os_error_in_use;
    case ERROR_ACCESS_DENIED:
      return os_error_denied;
    default:
      return os_error_other;
  }
}

OsNamedLock os_named_lock_take(const char16_t *name, bool wait) {
  // Opens the mutex if another process has made it already. It is created unowned, so that the
  // wait below alone decides who holds it.
  HANDLE const mutex = CreateMutexW(nullptr, FALSE, wide(name));
  if (mutex == nullptr) return OsNamedLock{0};
  // Without `wait` the timeout is 0, which tries once and returns. The mutex belongs to the
  // thread, so the same thread must release it, and a thread that already holds it gets it again.
  DWORD const waited = WaitForSingleObject(mutex, wait ? INFINITE : 0);
  // WAIT_ABANDONED: the last holder died mid-way; the new holder repairs.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return OsNamedLock{reinterpret_cast<uintptr_t>(mutex)};
  CloseHandle(mutex);
  return OsNamedLock{0};
}

void os_named_lock_release(OsNamedLock lock) {
  if (lock.value == 0) return;
  HANDLE const mutex = reinterpret_cast<HANDLE>(lock.value);
  // Closing the handle does not give up ownership, so the release comes first.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// ------------------------------------------------------------ for versions/

// The system keeps the sharing of every open: nothing to add.
OsFile os_file_open_sharing(const char16_t *path, uint32_t access, uint32_t share, OsCreation creation,
                            uint32_t how) {
  return os_file_open(path, access, share, creation, how);
}

bool os_file_rename_new(OsFile file, const char16_t *path) { return rename_by_handle(file, path, false); }

// Counts from the system's start and is not moved by changes to the clock, so it suits measuring
// spans, unlike os_system_time.
uint64_t os_tick_ms() { return GetTickCount64(); }
