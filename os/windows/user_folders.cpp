// Windows: the folders in exactly the text the system's folder API
// (SHGetFolderPathW, current path) gives, without loading shell32 for a
// start. Read where the system keeps them: the profile in the profile list
// under the user's SID, the local application data in the user's shell
// folders (redirected or not), whose %USERPROFILE% is that profile: not
// the environment, which the process may have changed (but for
// %SystemDrive%, which the system sets in every environment). Where that
// cannot answer (a value that names any other variable, or none at all),
// and to decide about a folder that is not there, the API itself answers,
// and only then is shell32 loaded.
#include <windows.h>

#include <shlobj.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "os/format.h"
#include "os/user_folders.h"

// shell32 brings a good part of the system's GUI with it (under Wine some
// 25 ms of a start, more than the rest of a warm start); advapi32, whose
// registry and token calls answer here, costs about 1 ms.

static_assert(os_user_folder_capacity == MAX_PATH, "the folder API writes at most MAX_PATH");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's text is UTF-16");

static constexpr wchar_t shell_folders_key[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
static constexpr wchar_t profile_list_key[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

/// A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) of the registry
/// into `text`, which holds `capacity` wide characters; false for any other
/// or none.
static bool read_text_value(HKEY root, const wchar_t *key, const wchar_t *name, wchar_t *text, size_t capacity) {
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  return RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, text, &bytes) ==
             ERROR_SUCCESS &&
         text[0] != L'\0';
}

/// printf of `format` into `out` (`capacity` wide characters), through
/// this adapter's own formatting: cut to fit, always zero-terminated.
static void format_wide(wchar_t *out, size_t capacity, const wchar_t *format, ...) {
  if (capacity == 0) return;
  va_list arguments;
  va_start(arguments, format);
  os_format_wide(out, capacity, format, arguments);
  va_end(arguments);
}

static wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

/// The length of the variable `%NAME%` (`name` in upper-case ASCII; any
/// case in `text`) at the start of `text`, 0 when it does not stand there.
static size_t leading_variable(const wchar_t *text, const char *name) {
  if (text[0] != L'%') return 0;
  size_t i = 0;
  for (; name[i] != '\0'; ++i)
    if (upper(text[i + 1]) != static_cast<wchar_t>(name[i])) return 0;
  return text[i + 1] == L'%' ? i + 2 : 0;
}

/// Replaces the variable `%NAME%` at the start of `text` by `value`; false
/// when it does not stand there or the result does not fit.
static bool replace_leading_variable(wchar_t *text, size_t capacity, const char *name, const wchar_t *value) {
  size_t const variable_length = leading_variable(text, name);
  if (variable_length == 0) return false;
  size_t const value_length = wcslen(value);
  size_t const rest_length = wcslen(text + variable_length);
  if (value_length + rest_length + 1 > capacity) return false;
  wmemmove(text + value_length, text + variable_length, rest_length + 1);
  wmemcpy(text, value, value_length);
  return true;
}

/// The text of `sid` as the system writes it: "S-1-5-21-…", the authority
/// in decimal below 2^32, else in hex.
static bool format_sid(const SID *sid, wchar_t *text, size_t capacity) {
  const BYTE *const authority = sid->IdentifierAuthority.Value;
  unsigned long long value = 0;
  for (int i = 0; i < 6; ++i) value = value << 8 | authority[i];
  if (value >> 32 == 0)
    format_wide(text, capacity, L"S-%u-%I64u", static_cast<unsigned>(sid->Revision), value);
  else
    format_wide(text, capacity, L"S-%u-0x%012I64X", static_cast<unsigned>(sid->Revision), value);
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) {
    size_t const length = wcslen(text);
    format_wide(text + length, capacity - length, L"-%lu", sid->SubAuthority[i]);
  }
  return wcslen(text) + 1 < capacity;
}

/// The user of this process, as the text of its SID.
static bool user_sid_text(wchar_t *text, size_t capacity) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  BOOL const got = GetTokenInformation(token, TokenUser, user, sizeof user, &needed);
  CloseHandle(token);
  return got && format_sid(static_cast<const SID *>(reinterpret_cast<TOKEN_USER *>(user)->User.Sid), text, capacity);
}

/// The user's profile folder, where the system keeps it: the profile list
/// under the user's SID. Its %SystemDrive% is the system's drive, which
/// the system puts into every environment.
static bool read_profile(wchar_t *path, size_t capacity) {
  wchar_t key[sizeof profile_list_key / sizeof(wchar_t) + 256];
  size_t const prefix = sizeof profile_list_key / sizeof(wchar_t) - 1;
  wmemcpy(key, profile_list_key, prefix);
  if (!user_sid_text(key + prefix, sizeof key / sizeof(wchar_t) - prefix)) return false;
  if (!read_text_value(HKEY_LOCAL_MACHINE, key, L"ProfileImagePath", path, capacity)) return false;
  if (path[0] != L'%') return true;
  // A drive that does not fit MAX_PATH could not fit the profile either.
  wchar_t drive[MAX_PATH];
  DWORD const length = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
  return length != 0 && length < MAX_PATH && replace_leading_variable(path, capacity, "SYSTEMDRIVE", drive);
}

/// The folder as the registry holds it: the profile, or the local
/// application data as the user's shell folders hold it (a redirected one
/// too), its %USERPROFILE% being the profile folder.
static bool read_folder(OsUserFolder folder, wchar_t *path, size_t capacity) {
  wchar_t profile[MAX_PATH];
  if (!read_profile(profile, MAX_PATH)) return false;
  if (folder == os_user_folder_profile) {
    if (wcslen(profile) + 1 > capacity) return false;
    wcscpy(path, profile);
    return true;
  }
  if (!read_text_value(HKEY_CURRENT_USER, shell_folders_key, L"Local AppData", path, capacity)) return false;
  return path[0] != L'%' || replace_leading_variable(path, capacity, "USERPROFILE", profile);
}

/// A path that the folder API gives as it stands: a drive's or a share's
/// absolute path, shorter than MAX_PATH, without a variable left, a '/',
/// an empty, "." or ".." component, naming a directory that exists.
/// Anything else the API is asked about, so that its answer stays the one.
static bool is_plain_existing_directory(const wchar_t *path) {
  size_t const length = wcslen(path);
  if (length >= MAX_PATH) return false;
  bool const drive = length >= 3 && path[1] == L':' && path[2] == L'\\' &&
                     ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  bool const share = length >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
  if (!drive && !share) return false;
  for (const wchar_t *p = path; *p != L'\0'; ++p)
    if (*p == L'%' || *p == L'/') return false;
  // A backslash at the very end is kept as the API keeps it (the template
  // trims it); no other component may be empty.
  for (const wchar_t *p = path + (drive ? 3 : 2); *p != L'\0';) {
    const wchar_t *end = p;
    while (*end != L'\0' && *end != L'\\') ++end;
    size_t const units = static_cast<size_t>(end - p);
    if (units == 0 || (units == 1 && p[0] == L'.') || (units == 2 && p[0] == L'.' && p[1] == L'.')) return false;
    if (*end == L'\0') break;
    p = end + 1;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path, GetFileExInfoStandard, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// The folder API itself, shell32 loaded for it from the system folder.
static bool ask_folder_api(OsUserFolder folder, wchar_t *path, size_t capacity) {
  path[0] = L'\0';
  if (capacity < MAX_PATH) return false;
  HMODULE const shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell32 == nullptr) return false;
  auto const get_folder_path = reinterpret_cast<HRESULT(WINAPI *)(HWND, int, HANDLE, DWORD, LPWSTR)>(
      reinterpret_cast<void (*)()>(GetProcAddress(shell32, "SHGetFolderPathW")));
  if (get_folder_path == nullptr) return false;
  int const csidl = folder == os_user_folder_profile ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA;
  return get_folder_path(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK;
}

OsUserFolderAnswer os_user_folder(OsUserFolder folder, char16_t *path, size_t capacity) {
  wchar_t *const text = reinterpret_cast<wchar_t *>(path);
  if (read_folder(folder, text, capacity) && is_plain_existing_directory(text)) return os_user_folder_read;
  return ask_folder_api(folder, text, capacity) ? os_user_folder_asked : os_user_folder_none;
}
