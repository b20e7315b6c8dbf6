// The user's folders that {HOME} and {CACHE_DIR} name, against the
// system's folder API in the same process: the same text (or the same
// refusal) with the prefix as set up, with the environment variables
// removed or pointing elsewhere, and with the local application data
// redirected in the registry; and the API asked (shell32 loaded) only where
// the registry cannot answer alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/user_folders.h"
#include "paths/expand.h"

namespace {

// Values under this key may hold variables such as %USERPROFILE%, unexpanded; it is the one the
// cases rewrite to redirect the folder.
constexpr const wchar_t *shell_folders_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// The copy of the resolved paths that the system keeps (and the API writes).
constexpr const wchar_t *resolved_folders_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const wchar_t *local_app_data_value = L"Local AppData";

/// What the folder API answers: the text on success, nothing otherwise.
std::optional<std::wstring> api_folder(int csidl) {
  wchar_t path[MAX_PATH];
  // Only S_OK counts: S_FALSE, a success code too, is taken as a refusal.
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return std::nullopt;
  return std::wstring(path);
}

/// The launcher's answer, and whether it had to ask the API for it.
std::pair<std::optional<std::wstring>, bool> own_folder(OsUserFolder folder) {
  wchar_t path[MAX_PATH];
  // The casts are sound because wchar_t is 16 bits wide on Windows, as char16_t is.
  OsUserFolderAnswer const answer = os_user_folder(folder, reinterpret_cast<char16_t *>(path), MAX_PATH);
  // The second part is true for everything but an answer read from the registry, so a refusal also
  // counts as having asked the API.
  return {answer == os_user_folder_none ? std::nullopt : std::optional<std::wstring>(path), answer != os_user_folder_read};
}

std::wstring without_trailing_backslashes(std::wstring text) {
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

std::wstring temp_directory() {
  wchar_t path[MAX_PATH + 1];
  DWORD const length = GetTempPathW(MAX_PATH + 1, path);
  // GetTempPathW gives the length without the terminator, and a path that ends in a backslash;
  // callers strip it.
  return std::wstring(path, length);
}

std::optional<std::wstring> read_variable(const wchar_t *name) {
  // Asked without a buffer, the call gives the size with the terminator, and with one the length
  // without it: a four-character value gives 5, then 4, and the resize drops the spare character.
  // An empty variable gives 1, so it is kept apart from a missing one.
  DWORD const size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

/// A registry value as it was, put back when the case ends.
struct SavedValue {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  // Stays false when the key or the value cannot be read; restore_value then deletes the value
  // instead of writing it.
  bool present = false;
};

SavedValue save_value(HKEY root, const wchar_t *key_path, const wchar_t *name) {
  SavedValue saved;
  HKEY key;
  if (RegOpenKeyExW(root, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return saved;
  DWORD bytes = 0;
  // The first query gives the size, the second the data. The bytes are kept raw, terminator
  // included, so that they can be written back unchanged with their type.
  if (RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &bytes) == ERROR_SUCCESS) {
    saved.bytes.resize(bytes);
    saved.present = RegQueryValueExW(key, name, nullptr, &saved.type, saved.bytes.data(), &bytes) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return saved;
}

void store_local_app_data(const std::optional<std::wstring> &text, DWORD type) {
  HKEY key;
  // ASSERT_EQ returns from this helper only, which has to be void for it; the calling test carries
  // on.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  // The size is in bytes and counts the terminator: "ab" is stored as 6 bytes. Without a text the
  // value is deleted, which is the state the "no_value" case needs.
  if (text)
    EXPECT_EQ(RegSetValueExW(key, local_app_data_value, 0, type, reinterpret_cast<const BYTE *>(text->c_str()),
                             static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  else
    RegDeleteValueW(key, local_app_data_value);
  RegCloseKey(key);
}

void restore_value(HKEY root, const wchar_t *key_path, const wchar_t *name, const SavedValue &saved) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(root, key_path, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  if (saved.present)
    RegSetValueExW(key, name, 0, saved.type, saved.bytes.data(), static_cast<DWORD>(saved.bytes.size()));
  else
    RegDeleteValueW(key, name);
  RegCloseKey(key);
}

enum class Variables { as_set_up, removed, elsewhere };

/// `{...}` in a value: a folder made for the case (`{TEMP_DIR}`), or a
/// variable the system expands itself (`%TEMP%`, `%USERPROFILE%`).
struct FolderCase {
  // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char *name;
  Variables variables;
  bool change_value;                   // false: the prefix's own value
  std::optional<std::wstring> value;   // nullopt: no value at all
  // The registry type the value is written with; it has no effect when there is no value to write.
  DWORD type;
  bool make_folder;                    // whether the redirected folder exists
  bool local_app_data_by_registry;     // answered without the API
};

// The process id keeps test processes that run side by side from sharing a folder.
std::wstring case_folder_name() { return L"korbix-user-folders-" + std::to_wstring(GetCurrentProcessId()); }

/// The redirected value with its placeholders filled in, and the folder it names.
std::wstring filled(const std::wstring &value, const std::wstring &temp_dir) {
  std::wstring text = value;
  std::wstring const placeholder = L"{TEMP_DIR}";
  // Replaces the first occurrence only. With a `temp_dir` of C:\t\x, "{TEMP_DIR}\Local" becomes
  // "C:\t\x\Local".
  size_t const at = text.find(placeholder);
  if (at != std::wstring::npos) text.replace(at, placeholder.size(), temp_dir);
  size_t const name = text.find(L"{NAME}");
  // 6 is the length of "{NAME}".
  if (name != std::wstring::npos) text.replace(name, 6, case_folder_name());
  return text;
}

std::wstring expanded(const std::wstring &text) {
  wchar_t path[MAX_PATH];
  DWORD const length = ExpandEnvironmentStringsW(text.c_str(), path, MAX_PATH);
  // The returned length counts the terminator, so a length equal to MAX_PATH still fits. On
  // failure or a longer result the text is given back unexpanded.
  return length > 0 && length <= MAX_PATH ? std::wstring(path) : text;
}

class UserFolders : public ::testing::TestWithParam<FolderCase> {};

// Each case saves the registry and the environment, changes them, collects the answers, puts
// everything back and only then compares. The collected answers are plain copies, so the
// comparisons do not depend on the state that has been restored.
TEST_P(UserFolders, GiveWhatTheFolderApiGives) {
  FolderCase const &c = GetParam();
  std::wstring const temp_dir = without_trailing_backslashes(temp_directory()) + L"\\" + case_folder_name();
  SavedValue const saved = save_value(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value);
  // The test does not write this value itself, but the API calls below may, so it has to be put
  // back as well.
  SavedValue const saved_resolved = save_value(HKEY_CURRENT_USER, resolved_folders_key, local_app_data_value);
  std::optional<std::wstring> const profile_variable = read_variable(L"USERPROFILE");
  std::optional<std::wstring> const local_variable = read_variable(L"LOCALAPPDATA");

  std::wstring made;
  if (c.change_value) {
    std::optional<std::wstring> value;
    if (c.value) {
      value = filled(*c.value, temp_dir);
      // Expanded while the variables are still as set up, so that %USERPROFILE% names the real
      // profile here. After the changes below it could stay unexpanded or lead to C:\elsewhere.
      made = without_trailing_backslashes(expanded(*value));
      if (c.make_folder) {
        // CreateDirectoryW makes one level at a time, so the parent comes first.
        CreateDirectoryW(temp_dir.c_str(), nullptr);
        CreateDirectoryW(made.c_str(), nullptr);
      }
    }
    store_local_app_data(value, c.type);
  }
  if (c.variables == Variables::removed) {
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  } else if (c.variables == Variables::elsewhere) {
    SetEnvironmentVariableW(L"USERPROFILE", L"C:\\elsewhere");
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\elsewhere\\local");
  }

  // The launcher's code answers before the test calls the API itself, so those calls cannot have
  // refreshed the system's resolved copy for it.
  auto const [home, home_asked] = own_folder(os_user_folder_profile);
  auto const [cache, cache_asked] = own_folder(os_user_folder_local_app_data);
  wchar_t template_cache[4096];
  bool const template_expanded = expand_path_template(template_cache, L"{CACHE_DIR}", 4096);
  std::optional<std::wstring> const api_home = api_folder(CSIDL_PROFILE);
  std::optional<std::wstring> const api_cache = api_folder(CSIDL_LOCAL_APPDATA);

  // Put back before anything can fail.
  SetEnvironmentVariableW(L"USERPROFILE", profile_variable ? profile_variable->c_str() : nullptr);
  // A null value removes the variable, which is right for one that was not set before.
  SetEnvironmentVariableW(L"LOCALAPPDATA", local_variable ? local_variable->c_str() : nullptr);
  restore_value(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value, saved);
  restore_value(HKEY_CURRENT_USER, resolved_folders_key, local_app_data_value, saved_resolved);
  // RemoveDirectoryW takes only empty directories, so the inner folder goes before its parent.
  // Where nothing was made, the calls fail without effect.
  if (!made.empty()) RemoveDirectoryW(made.c_str());
  RemoveDirectoryW(temp_dir.c_str());

  // Comparing the optionals covers both outcomes: the same text, or no folder on either side.
  EXPECT_EQ(home, api_home);
  EXPECT_FALSE(home_asked) << "the profile is in the registry";
  EXPECT_EQ(cache, api_cache);
  EXPECT_EQ(cache_asked, !c.local_app_data_by_registry);
  // The template has to expand exactly when the API names a folder, so a refusal must reach the
  // caller as a failure.
  EXPECT_EQ(template_expanded, api_cache.has_value());
  if (template_expanded && api_cache) {
    // The template's result carries no trailing backslash, whereas a redirected value such as
    // "{TEMP_DIR}\Local\" ends in one.
    EXPECT_EQ(std::wstring(template_cache), without_trailing_backslashes(*api_cache));
  }
}

// The last flag says whether the registry alone should answer. %USERPROFILE% is expected to
// resolve without the API even when the variable is removed or points elsewhere, whereas %TEMP%, a
// missing folder and a missing value are expected to need it.
INSTANTIATE_TEST_SUITE_P(
    States, UserFolders,
    ::testing::Values(
        FolderCase{"as_set_up", Variables::as_set_up, false, std::nullopt, 0, false, true},
        FolderCase{"without_variables", Variables::removed, false, std::nullopt, 0, false, true},
        FolderCase{"variables_elsewhere", Variables::elsewhere, false, std::nullopt, 0, false, true},
        FolderCase{"redirected_plain", Variables::as_set_up, true, L"{TEMP_DIR}\\Local\\", REG_SZ, true, true},
        FolderCase{"redirected_plain_without_variables", Variables::removed, true, L"{TEMP_DIR}\\Local", REG_EXPAND_SZ,
                   true, true},
        FolderCase{"redirected_below_profile", Variables::removed, true, L"%USERPROFILE%\\{NAME}", REG_EXPAND_SZ,
                   true, true},
        FolderCase{"redirected_below_profile_variables_elsewhere", Variables::elsewhere, true,
                   L"%USERPROFILE%\\{NAME}", REG_EXPAND_SZ, true, true},
        FolderCase{"redirected_through_another_variable", Variables::as_set_up, true, L"%TEMP%\\{NAME}",
                   REG_EXPAND_SZ, true, false},
        FolderCase{"redirected_to_no_folder", Variables::as_set_up, true, L"{TEMP_DIR}\\Missing", REG_SZ, false,
                   false},
        FolderCase{"no_value", Variables::as_set_up, true, std::nullopt, 0, false, false}),
    [](const ::testing::TestParamInfo<FolderCase> &param) { return std::string(param.param.name); });

/// The profile list's key of this process's user.
std::wstring profile_key() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  // The SID lies behind the structure in the same buffer, so room for the longest SID saves a
  // first call for the size. The alignment suits the pointer inside TOKEN_USER.
  alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  BOOL const got = GetTokenInformation(token, TokenUser, user, sizeof user, &needed);
  CloseHandle(token);
  wchar_t *sid = nullptr;
  // An empty key stands for failure; the test asserts against it before touching the registry.
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user)->User.Sid, &sid)) return L"";
  // Each profile's key is named by its user's SID in text form. The text is copied here, so
  // LocalFree can release it next.
  std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sid;
  LocalFree(sid);
  return key;
}

// Windows keeps a profile's path as "%SystemDrive%\Users\…": the same
// folder written so gives the same text, from the registry while the
// environment names the drive, from the API without it.
TEST(UserFolderProfile, WrittenWithTheSystemDriveGivesWhatTheFolderApiGives) {
  std::wstring const key = profile_key();
  ASSERT_FALSE(key.empty());
  SavedValue const saved = save_value(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath");
  ASSERT_TRUE(saved.present);
  std::wstring const path(reinterpret_cast<const wchar_t *>(saved.bytes.data()));
  ASSERT_TRUE(path.size() > 2 && path[1] == L':') << "a drive's path as the prefix sets it up";
  std::optional<std::wstring> const drive = read_variable(L"SystemDrive");
  ASSERT_TRUE(drive.has_value());

  std::wstring const written = L"%SystemDrive%" + path.substr(2);
  HKEY opened;
  // The key is machine-wide, so this needs the right to write there; without it the case ends
  // before anything has changed.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &opened), ERROR_SUCCESS);
  RegSetValueExW(opened, L"ProfileImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(written.c_str()),
                 static_cast<DWORD>((written.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
  auto const [home, home_asked] = own_folder(os_user_folder_profile);
  auto const [cache, cache_asked] = own_folder(os_user_folder_local_app_data);
  // Without the variable the stored path cannot be expanded from the registry, so this call has to
  // go through the API.
  SetEnvironmentVariableW(L"SystemDrive", nullptr);
  auto const [home_without, home_without_asked] = own_folder(os_user_folder_profile);
  SetEnvironmentVariableW(L"SystemDrive", drive->c_str());
  // Restored before the checks, so a failed one cannot leave the profile's path rewritten.
  restore_value(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", saved);

  // The API is asked only now, with the original path back in place, so the answers for the
  // rewritten form are held against those for the plain one.
  EXPECT_EQ(home, api_folder(CSIDL_PROFILE));
  EXPECT_FALSE(home_asked);
  EXPECT_EQ(cache, api_folder(CSIDL_LOCAL_APPDATA));
  EXPECT_FALSE(cache_asked);
  EXPECT_EQ(home_without, api_folder(CSIDL_PROFILE));
  EXPECT_TRUE(home_without_asked);
}

}  // namespace
