// A branded exe as Windows itself reads it: the version API
// (GetFileVersionInfoW, VerQueryValueW) for its version block, and the
// resource API on the exe loaded as data for its icon. The Windows build of
// the packer brands it, so this is also the packer's branding on Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/packer/ico_writer.h"

namespace {

namespace fs = std::filesystem;

// Gives the folder of the running test program, where the tests expect sample_app.exe,
// korbix-pack.exe and launcher.exe. The buffer has room for the longest path Windows uses, and the
// returned length then trims the unused nulls, which would otherwise stay part of the path.
fs::path own_directory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

/// Runs `command_line` with no window and gives its exit code.
DWORD run(std::wstring command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, so it gets the function's own by-value copy,
  // never a literal.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return 0xFFFFFFFF;
  // A process still going after two minutes reports 259 (STILL_ACTIVE) as its exit code, so a
  // caller that expects 0 fails instead of hanging.
  WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// Keeps a path with spaces as one argument. Nothing is escaped: a Windows file name cannot hold a
// quote, but a path ending in a backslash would swallow the closing one.
std::wstring quoted(const fs::path &path) { return L"\"" + path.wstring() + L"\""; }

/// The exe's version block as the version API hands it out.
std::vector<BYTE> version_info(const fs::path &exe) {
  DWORD handle = 0;
  DWORD const size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  std::vector<BYTE> block(size);
  // An empty block is the one sign of failure, whether the exe has no version resource or reading
  // it failed.
  if (size == 0 || !GetFileVersionInfoW(exe.c_str(), 0, size, block.data())) block.clear();
  return block;
}

// Looks a string up in the table 040904B0, the language and code page that the test also checks
// under Translation. A missing string gives "(none)", which shows up readably in a failed
// comparison.
std::wstring version_string(std::vector<BYTE> &block, const std::wstring &name) {
  void *value = nullptr;
  UINT length = 0;
  std::wstring const query = L"\\StringFileInfo\\040904B0\\" + name;
  if (block.empty() || !VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr)
    return L"(none)";
  // The length may count the terminating null: "Acme" then comes as 5 and is cut to 4. The copy no
  // longer depends on the block.
  return std::wstring(static_cast<const wchar_t *>(value), wcsnlen(static_cast<const wchar_t *>(value), length));
}

// Copies a resource out of the module, so the bytes stay valid after FreeLibrary. A resource that
// is not found gives an empty string.
std::string resource_bytes(HMODULE module, const wchar_t *type, WORD id) {
  HRSRC const found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return {};
  const char *const data = static_cast<const char *>(LockResource(LoadResource(module, found)));
  return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

// `ids` carries a pointer to the caller's vector. Resources named by text have no number and are
// passed over; returning TRUE keeps the enumeration going.
BOOL CALLBACK collect_id(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR ids) {
  if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<WORD> *>(ids)->push_back(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
  return TRUE;
}

class VersionInfo : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::path(temp) / (L"korbix-version-info-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / L"app");
    fs::copy_file(own_directory() / L"sample_app.exe", dir_ / L"app" / L"Rocket.exe");
    // The temporary stream closes at the end of this statement, so the icon file is complete
    // before the packer reads it.
    std::ofstream(dir_ / L"rocket.ico", std::ios::binary) << ico_writer::ico_file(images_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Packs the app with the Windows build of the packer into `out`, made
  /// from `launcher`, with `options` added.
  DWORD pack(const fs::path &launcher, const fs::path &out, const std::wstring &options) {
    // `options` is appended as it is, so callers quote their own values. The outputs go beside the
    // app folder, not into it, and so never become part of a later pack.
    return run(quoted(own_directory() / L"korbix-pack.exe") + L" pack " + quoted(dir_ / L"app") + L" Rocket.exe -o " +
               quoted(out) + L" --launcher " + quoted(launcher) + L" -q -l 3 " + options);
  }

  fs::path dir_;
  // Built with the fixture, before SetUp writes them to the icon file; the test compares the exe's
  // resources with these same images.
  std::vector<ico_writer::Image> const images_ = ico_writer::two_images();
};

TEST_F(VersionInfo, BrandedExeAsTheSystemReadsIt) {
  fs::path const exe = dir_ / L"Rocket.exe";
  ASSERT_EQ(pack(own_directory() / L"launcher.exe", exe,
                 L"--company Acme --product Rocket --version 2.0.1.0 --description \"Rocket launcher\" "
                 L"--copyright \"\u00a9 2026 Acme\" --target \"{CACHE_DIR}\\Acme\\Rocket\\{VERSION}\" --icon " +
                     quoted(dir_ / L"rocket.ico")),
            0u);

  std::vector<BYTE> block = version_info(exe);
  ASSERT_FALSE(block.empty()) << "the version API finds no version block";
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  // The root query gives a pointer into `block`, not a copy, so `block` must outlive `fixed`.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00010000u);
  WORD *translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length));
  // This length is in bytes: one language and code page pair is two WORDs, 4 bytes.
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
  // No option sets OriginalFilename: it is expected to be the output's file name. The one
  // --version value must appear as both FileVersion and ProductVersion.
  for (auto const &[name, value] : std::vector<std::pair<std::wstring, std::wstring>>{
           {L"CompanyName", L"Acme"},
           {L"ProductName", L"Rocket"},
           {L"FileDescription", L"Rocket launcher"},
           {L"FileVersion", L"2.0.1.0"},
           {L"ProductVersion", L"2.0.1.0"},
           {L"LegalCopyright", L"\u00a9 2026 Acme"},
           {L"OriginalFilename", L"Rocket.exe"}})
    EXPECT_EQ(version_string(block, name), value) << std::string(name.begin(), name.end());

  // The icon: exactly the file's images, and a group the system chooses from.
  HMODULE const module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  std::vector<WORD> ids;
  // Type 3 is RT_ICON, the single images; their ids count from 1, while `images_` counts from 0.
  EnumResourceNamesW(module, MAKEINTRESOURCEW(3), collect_id, reinterpret_cast<LONG_PTR>(&ids));
  EXPECT_EQ(ids, (std::vector<WORD>{1, 2}));
  EXPECT_EQ(resource_bytes(module, MAKEINTRESOURCEW(3), 1), images_[0].data);
  EXPECT_EQ(resource_bytes(module, MAKEINTRESOURCEW(3), 2), images_[1].data);
  // Type 14 is RT_GROUP_ICON, the directory that lists the images by id. The lookup returns the id
  // of the best fit, so 16 pixels must lead to image 1 and 256 to image 2.
  std::string group = resource_bytes(module, MAKEINTRESOURCEW(14), 1);
  ASSERT_FALSE(group.empty());
  auto *const directory = reinterpret_cast<PBYTE>(group.data());
  EXPECT_EQ(LookupIconIdFromDirectoryEx(directory, TRUE, 16, 16, LR_DEFAULTCOLOR), 1);
  EXPECT_EQ(LookupIconIdFromDirectoryEx(directory, TRUE, 256, 256, LR_DEFAULTCOLOR), 2);
  std::string small = resource_bytes(module, MAKEINTRESOURCEW(3), 1);
  HICON const icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(small.data()), static_cast<DWORD>(small.size()),
                                              TRUE, 0x00030000, 16, 16, LR_DEFAULTCOLOR);
  EXPECT_NE(icon, nullptr) << "the system does not take the bitmap image";
  if (icon) DestroyIcon(icon);
  // Windows does not delete a file that is still mapped, so the module goes before TearDown
  // removes the folder.
  FreeLibrary(module);

  // Packed again without branding: the version block stays as it was.
  fs::path const again = dir_ / L"Again.exe";
  // The branded exe itself serves as the launcher here. OriginalFilename staying Rocket.exe,
  // although the output is Again.exe, shows that the block was carried over and not rebuilt.
  ASSERT_EQ(pack(exe, again, L""), 0u);
  std::vector<BYTE> kept = version_info(again);
  EXPECT_EQ(version_string(kept, L"CompanyName"), L"Acme");
  EXPECT_EQ(version_string(kept, L"OriginalFilename"), L"Rocket.exe");
}

}  // namespace
