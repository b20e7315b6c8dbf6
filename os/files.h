// What unpacking a tree (extract/) and keeping its versions (versions/)
// ask of a system's files and folders: open files by a value of their own,
// read, write, look at, rename, link and remove them; make, list and
// remove folders; the named lock of a target; a few numbers of the system
// (unpredictable bits, its clock, its last error). Paths are UTF-16,
// '\' or '/' between their levels.
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
// Where POSIX has no counterpart of a Windows notion (sharing modes,
// short names, a folder link of another kind), its adapter says what it
// does instead, beside the function.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// An open file (or folder), or none: the system's own handle or
/// descriptor, held as a number.
struct OsFile {
  uintptr_t value;
};
/// What an open that failed gives (Windows' invalid handle; no descriptor).
inline constexpr OsFile os_no_file = {~static_cast<uintptr_t>(0)};
inline bool os_file_is_open(OsFile file) { return file.value != os_no_file.value; }

// The values of the bits and kinds of an open are Windows' own, as the
// attributes' are below: its adapter hands them to the system as they
// are, and the POSIX adapter reads them.

/// What an open may do with the file (bits; 0 for none: a look at it only).
enum OsAccess : uint32_t {
  os_access_read = 0x80000000u,
  os_access_write = 0x40000000u,
  os_access_delete = 0x10000u,    // rename it, or mark it for removal
  os_access_attributes = 0x80u,   // read its attributes (and no more, alone)
};

/// Who else may open the file while it is open (bits). POSIX has no
/// sharing modes: its adapter takes them as given and refuses nobody.
enum OsShare : uint32_t {
  os_share_read = 1,
  os_share_write = 2,
  os_share_delete = 4,
};
inline constexpr uint32_t os_share_all = os_share_read | os_share_write | os_share_delete;

/// Whether an open finds, makes or replaces the file.
enum OsCreation : uint32_t {
  os_open_existing = 3,     // only a file that is there
  os_create_anew = 2,       // made, or emptied where one is there
  os_create_exclusive = 1,  // made, failing where any name is there (a link too)
  os_open_or_create = 4,    // opened where it is there, else made
};

/// How an open goes about it (bits).
enum OsOpenHow : uint32_t {
  os_open_sequential = 0x08000000u,       // read from start to end (a hint)
  os_open_link_itself = 0x00200000u,      // a link at the path is opened, not what it names
  os_open_folder_too = 0x02000000u,       // the path may name a folder
  os_open_normal_attributes = 0x80u,      // a file made gets the plain attribute alone
};

/// Opens `path`; os_no_file when the system refuses (os_last_error).
OsFile os_file_open(const char16_t *path, uint32_t access, uint32_t share, OsCreation creation, uint32_t how);

void os_file_close(OsFile file);

/// Reads up to `want` bytes at the file's position into `into`; sets `got`
/// (0 at the end). False when the system refuses.
bool os_file_read(OsFile file, void *into, uint32_t want, uint32_t *got);

/// Writes `want` bytes at the file's position; sets `written` to what the
/// system took, which may be less. False when the system refuses.
bool os_file_write(OsFile file, const void *bytes, uint32_t want, uint32_t *written);

/// The same at `offset`, from any thread: the file's position is not used
/// (on Windows it may move).
bool os_file_write_at(OsFile file, uint64_t offset, const void *bytes, uint32_t want, uint32_t *written);

/// Puts the file's position back at its start.
bool os_file_rewind(OsFile file);

/// The file's length, in one query.
bool os_file_size(OsFile file, uint64_t *size);

/// The attribute bits, Windows' own values, which a stamp stores as they
/// are. The POSIX adapter makes them from what stat tells: a folder, a
/// link (a reparse point), read-only (no one may write), else plain.
enum OsAttribute : uint32_t {
  os_attribute_read_only = 0x1,
  os_attribute_hidden = 0x2,
  os_attribute_system = 0x4,
  os_attribute_folder = 0x10,
  os_attribute_archive = 0x20,
  os_attribute_normal = 0x80,
  os_attribute_reparse_point = 0x400,
};
/// What os_path_attributes gives for a path where nothing is.
inline constexpr uint32_t os_no_attributes = 0xffffffffu;

/// Times are in Windows' unit: 100 ns since 1601-01-01 (UTC). POSIX has no
/// creation time of a file: its adapter gives the time of the file's last
/// change of status (ctime), which moves when the file is written,
/// renamed, linked or has its mode changed.
struct OsFileLook {
  uint64_t size;
  uint64_t creation_time;
  uint64_t write_time;
  uint32_t attributes;  // never 0 for a file that is there
  uint32_t links;       // the names the file has
};

/// Fills `look` for the open file from its handle alone (on Windows two
/// queries, none of the volume); false when the system does not answer.
bool os_file_look(OsFile file, OsFileLook *look);

/// The times and attributes alone, in one query; leaves the size and the
/// links as they are.
bool os_file_look_times(OsFile file, OsFileLook *look);

/// Fills `look` for `path` in one query, without opening it and without
/// following a link at it (the links are left as they are); false when
/// nothing is there or the system refuses (os_last_error).
bool os_path_look(const char16_t *path, OsFileLook *look);

/// Sets the open file's last-write time.
bool os_file_set_write_time(OsFile file, uint64_t time);

/// Renames the open file (opened with os_access_delete) to `path`,
/// replacing a file or a link there, never writing through one. False
/// when the system refuses (os_last_error); the caller decides on a retry.
bool os_file_rename(OsFile file, const char16_t *path);

/// Marks the open file (opened with os_access_delete) for removal when its
/// last handle closes, or takes the mark back. POSIX removes a name at
/// once: its adapter removes the file's name now (and cannot take it
/// back), which is what the name's users see once the handle is closed.
bool os_file_mark_for_removal(OsFile file, bool remove);

/// The final path of the open file as the system gives it (on Windows
/// "\\?\C:\…" with its names as stored on the disk); its length, 0 when
/// the system gives none, `capacity` or more when it does not fit.
size_t os_file_final_path(OsFile file, char16_t *path, size_t capacity);

/// The full path of `path`: relative parts resolved against the current
/// folder as the system would resolve them, without a look at the disk;
/// its length, 0 on failure, `capacity` or more when it does not fit.
size_t os_full_path(const char16_t *path, char16_t *full, size_t capacity);

/// Whether the `units` code units at `a` and `b` name one file to the
/// system: on Windows ignoring case as its file names do
/// (CompareStringOrdinal); on POSIX, whose names are bytes, exactly.
bool os_same_name(const char16_t *a, const char16_t *b, size_t units);

/// Upper-cases the `units` units at `text` in place, unit by unit, as the
/// system folds file names for comparing them (on Windows the invariant
/// mapping; on POSIX, whose names are bytes, the ASCII letters alone).
void os_fold_case(char16_t *text, size_t units);

/// The path's attributes (without following a link at it), or
/// os_no_attributes when nothing is there (os_last_error tells why).
uint32_t os_path_attributes(const char16_t *path);

bool os_set_path_attributes(const char16_t *path, uint32_t attributes);

/// What a folder whose attributes say it is a reparse point is.
enum OsFolderLink : uint32_t {
  /// A reparse point that is no link (a cloud file's placeholder, say):
  /// used as a folder.
  os_folder_no_link,
  /// A junction or a symbolic link: os_remove_folder removes the link
  /// itself, never what it names. POSIX: every symbolic link.
  os_folder_replaceable_link,
  /// A link that the system shows without its reparse data (under Wine, a
  /// link of the Linux side, whose removal would act on the folder it
  /// names), or one that does not answer: neither written through nor
  /// removed. POSIX has none.
  os_folder_foreign_link,
};
OsFolderLink os_folder_link(const char16_t *path);

/// Removes the file (or link) at `path`.
bool os_delete_file(const char16_t *path);

/// Makes the folder `path` (its parent must be there); false when it
/// cannot be made or a name is there already (os_last_error:
/// os_error_exists).
bool os_make_folder(const char16_t *path);

/// Removes the empty folder at `path`, or a link to a folder there (the
/// link itself).
bool os_remove_folder(const char16_t *path);

/// Puts a second name, `link`, on the file at `existing`. False when the
/// system cannot (another volume, a file system without links, a name
/// there already: os_error_exists).
bool os_hard_link(const char16_t *link, const char16_t *existing);

/// The longest name of one entry of a folder, with its terminator.
inline constexpr size_t os_name_capacity = 260;

/// A search of a folder, and the entry it stands at: what one listing
/// tells of it, without a further query.
struct OsFolderSearch {
  uintptr_t value;
  char16_t name[os_name_capacity];
  uint32_t attributes;
  uint64_t size;
  uint64_t creation_time;
  uint64_t write_time;
};

/// Starts listing the folder that `pattern` ends in: a path whose last
/// level may hold '*' for any run of characters (letters matching either
/// case, as on Windows). Stands at the first entry; false when there is
/// none or the folder cannot be listed. "." and ".." are never given.
bool os_folder_first(OsFolderSearch *search, const char16_t *pattern);
/// Moves to the next entry; false at the end.
bool os_folder_next(OsFolderSearch *search);
/// Ends a search that os_folder_first started.
void os_folder_end(OsFolderSearch *search);

/// 64 random bits from the system, which no other process can predict.
uint64_t os_unpredictable_number();

/// Sleeps for about `ms` milliseconds.
void os_sleep_ms(uint32_t ms);

/// The system's clock: 100 ns since 1601-01-01 (UTC).
uint64_t os_system_time();

/// The system's code of the calling thread's last failure.
uint32_t os_last_error();

/// What a failure's code says, for the decisions that depend on it.
enum OsErrorKind : uint32_t {
  os_error_other,
  os_error_no_file,    // no such file (on Windows: its folder is there)
  os_error_no_folder,  // a folder above is missing (POSIX cannot tell: no_file)
  os_error_exists,     // a name is there already
  os_error_in_use,     // another holds the file (sharing or lock), for now
  os_error_denied,     // access denied (on Windows also a file being removed)
};
OsErrorKind os_error_kind(uint32_t code);

/// A named lock of the whole system (of this user's session), or none
/// (value 0).
struct OsNamedLock {
  uintptr_t value;
};

/// Takes the lock named `name` (at most 63 units, its own namespace
/// given on Windows as "Local\…"): waits while another process or thread
/// holds it when `wait`, else gives none at once. A lock whose holder died
/// counts as taken. None when it cannot be had. Windows: a named mutex.
/// POSIX: flock on a file of that name (the part after the last '\') in
/// the temporary folder, which outlives the lock and is never removed
/// (removing it would let two holders lock two files of one name).
OsNamedLock os_named_lock_take(const char16_t *name, bool wait);

/// Releases a lock that os_named_lock_take gave.
void os_named_lock_release(OsNamedLock lock);

// ------------------------------------------------------------ for versions/
// What keeping a program's versions side by side asks beyond the above:
// a mark that the launchers running a version hold together and a retirer
// takes alone, and a clock for a few milliseconds' budget.

/// Opens `path` as os_file_open does, with `access` of reading or writing.
/// Windows: the very same open. POSIX, which has no sharing modes: the
/// opens made through this function keep theirs among themselves by a lock
/// of the open file (flock), never waited for: one shared with nobody
/// holds it alone, any other shares it, and an open that the lock refuses
/// fails as in use (os_error_in_use). A holder that dies lets go of it,
/// as the system closes a dead process's handles.
OsFile os_file_open_sharing(const char16_t *path, uint32_t access, uint32_t share, OsCreation creation,
                            uint32_t how);

/// Renames the open file (opened with os_access_delete) to `path` as
/// os_file_rename does, but only where no name is there (os_error_exists).
bool os_file_rename_new(OsFile file, const char16_t *path);

/// Milliseconds of a clock that never goes back (since the system started).
uint64_t os_tick_ms();
