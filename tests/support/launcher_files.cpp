#include "tests/support/launcher_files.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

namespace test_support {

std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  int const size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

fs::path build_directory() {
  wchar_t path[4096];
  DWORD const length = GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

fs::path fresh_directory(const std::wstring &name) {
  fs::path const directory = fs::temp_directory_path() / L"korbix-tests" /
                             (name + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);
  return directory;
}

void write_file(const fs::path &path, const Bytes &content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource) {
  fs::copy_file(base, output, fs::copy_options::overwrite_existing);
  if (!resource) return;
  HANDLE const update = BeginUpdateResourceW(output.c_str(), FALSE);
  if (update == nullptr) throw std::runtime_error("BeginUpdateResourceW failed");
  BOOL const updated = UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(27),
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                      const_cast<std::uint8_t *>(resource->data()),
                                      static_cast<DWORD>(resource->size()));
  if (!updated || !EndUpdateResourceW(update, FALSE))
    throw std::runtime_error("cannot put the payload into " + output.string());
}

TestLauncher make_test_launcher(const std::wstring &name, const std::optional<Bytes> &resource,
                                const std::wstring &base) {
  static std::atomic<unsigned> counter{0};
  TestLauncher launcher;
  fs::path const directory = fresh_directory(name);
  launcher.exe = directory / L"launcher.exe";
  make_launcher(build_directory() / base, launcher.exe, resource);
  // Digits only, as the launcher's {PID} requires; unique per test process.
  launcher.id = std::to_wstring(GetCurrentProcessId()) + L"0" + std::to_wstring(++counter);
  launcher.target = fs::temp_directory_path() / L"korbix-launcher-tests" / launcher.id;
  std::error_code ignored;
  fs::remove_all(launcher.target, ignored);
  return launcher;
}

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments,
                       RunOptions options) {
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  return run_process(launcher.exe.wstring(), arguments, options);
}

std::vector<std::pair<std::wstring, Bytes>> tree_contents(const fs::path &root) {
  std::vector<std::pair<std::wstring, Bytes>> files;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files.emplace_back(fs::relative(entry.path(), root).wstring(), read_file(entry.path()));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace test_support
