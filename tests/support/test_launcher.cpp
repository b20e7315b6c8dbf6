#include "tests/support/test_launcher.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace test_support {

const Bytes &sample_app() {
  static Bytes const content = read_file(build_directory() / L"sample_app.exe");
  return content;
}

void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource) {
  static std::mutex one_update_at_a_time;
  std::lock_guard<std::mutex> const lock(one_update_at_a_time);
  for (int attempt = 0;; ++attempt) {
    fs::copy_file(base, output, fs::copy_options::overwrite_existing);
    if (!resource) return;
    HANDLE const update = BeginUpdateResourceW(output.c_str(), FALSE);
    if (update != nullptr &&
        UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(27), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                        const_cast<std::uint8_t *>(resource->data()), static_cast<DWORD>(resource->size())) &&
        EndUpdateResourceW(update, FALSE))
      return;
    DWORD const code = GetLastError();
    if (update != nullptr) EndUpdateResourceW(update, TRUE);
    // On a machine of two busy cores Wine's update fails for a second or
    // more at a time: the pause grows, up to about 30 s in all.
    if (attempt == 30)
      throw std::runtime_error("cannot put the payload into " + output.string() + ": error " + std::to_string(code));
    Sleep(static_cast<DWORD>(200 + 50 * attempt));
  }
}

void set_subsystem(const fs::path &exe, std::uint16_t subsystem) {
  Bytes bytes = read_file(exe);
  auto const at = [&](std::size_t offset) {
    if (offset + 4 > bytes.size()) throw std::runtime_error("no PE header in " + exe.string());
    return static_cast<std::size_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
  };
  // "PE\0\0", the COFF header (20 bytes), then the optional header's field.
  std::size_t const field = at(0x3C) + 4 + 20 + 68;
  at(field);
  bytes[field] = static_cast<std::uint8_t>(subsystem);
  bytes[field + 1] = static_cast<std::uint8_t>(subsystem >> 8);
  write_file(exe, bytes);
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
  launcher.target = fs::temp_directory_path() / L"korbix-launcher-tests" / launcher.id / L"tree";
  // Process ids come back, so an earlier test's tree may stand here; it can
  // hold paths too deep for the runtime's removal.
  remove_tree(launcher.target.wstring());
  if (fs::exists(launcher.target)) throw std::runtime_error("cannot empty " + launcher.target.string());
  // So may the stamp that a listed start of that tree left beside it.
  for (const wchar_t *suffix : {L".korbix-stamp", L".korbix-stamp.new"}) {
    fs::path const stamp = launcher.target.wstring() + suffix;
    SetFileAttributesW(stamp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(stamp.c_str());
  }
  // And the folder of temporaries that a failed start of it left.
  remove_tree(launcher.target.wstring() + L".korbix-temp");
  return launcher;
}

}  // namespace test_support
