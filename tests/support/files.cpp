/*
 * Windows helpers that find the running program's folder, prepare empty scratch folders, resize
 * files and delete trees. Resizing throws on failure, while tree removal ignores every error.
 */
#include "tests/support/files.h"

#include <windows.h>

#include <stdexcept>

namespace test_support {

fs::path build_directory() {
  wchar_t path[4096];
  DWORD const length = GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

fs::path fresh_directory(const std::wstring &name) {
  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path const directory = fs::temp_directory_path() / L"korbix-tests" /
                             (name + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);
  return directory;
}

void set_file_length(const fs::path &path, std::uint64_t length) {
  HANDLE const file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  BOOL const set = SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
  // Closed before the result is checked, so that the throw can't leak the handle.
  CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the length of " + path.string());
}

void remove_tree(const std::wstring &path) {
  // The prefix lifts the MAX_PATH limit but turns off path normalisation, so the path must be
  // absolute and use backslashes. The recursion passes the unprefixed path, or the prefix would be
  // added twice.
  std::wstring const full = L"\\\\?\\" + path;
  WIN32_FIND_DATAW found;
  HANDLE const search = FindFirstFileW((full + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring const name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path + L"\\" + name);
      } else {
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW((full + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((full + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  // Succeeds only on an empty directory, hence after the contents are gone and the search handle
  // is closed.
  RemoveDirectoryW(full.c_str());
}

}  // namespace test_support
