/*
 * Builds launchers that carry a payload, runs them, and makes the texts they are expected to
 * write. make_test_launcher copies a built launcher into a fresh directory, puts the payload in as
 * a resource and empties the directory it will unpack into. run_launcher then hands over the
 * launcher's id through the environment, which ties the run to that directory. A run with another
 * temporary directory takes its options from with_temp and its place from target_below.
 */
#include "tests/support/launcher_files.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace test_support {

// The first call only measures. With the length given, no terminator is counted and inner NULs
// survive; empty text returns early because the system call rejects a length of zero.
std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  int const size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// Both types have 16-bit units on Windows, so units are copied one by one and even a lone
// surrogate survives.
std::u16string u16(const std::wstring &text) { return std::u16string(text.begin(), text.end()); }
std::wstring wstr(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }

fs::path build_directory() {
  wchar_t path[4096];
  DWORD const length = GetModuleFileNameW(nullptr, path, 4096);
  return fs::path(std::wstring(path, length)).parent_path();
}

fs::path fresh_directory(const std::wstring &name) {
  // The process id keeps test processes that run at once apart. Within one process, a second call
  // with the same name empties the first one's directory.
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

const Bytes &sample_app() {
  // Read on the first call; if that throws, the next call tries again.
  static Bytes const content = read_file(build_directory() / L"sample_app.exe");
  return content;
}

Bytes fast_payload(const std::vector<payload_writer::Record> &records, bool listed) {
  payload_writer::FrameOptions fast;
  fast.level = 1;
  return listed ? payload_writer::write_listed_payload(records, fast) : payload_writer::write_payload(records, fast);
}

// Makes up to six attempts, 200 ms apart, and throws after the last. Without a resource the plain
// copy is enough.
void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource) {
  static std::mutex one_update_at_a_time;
  std::lock_guard<std::mutex> const lock(one_update_at_a_time);
  for (int attempt = 0;; ++attempt) {
    // Copied afresh on each attempt, so that nothing of a failed update stays in the file.
    fs::copy_file(base, output, fs::copy_options::overwrite_existing);
    if (!resource) return;
    HANDLE const update = BeginUpdateResourceW(output.c_str(), FALSE);
    if (update != nullptr &&
        UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(27), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                        const_cast<std::uint8_t *>(resource->data()), static_cast<DWORD>(resource->size())) &&
        EndUpdateResourceW(update, FALSE))
      return;
    // Fetched before the clean-up call, which may set an error code of its own.
    DWORD const code = GetLastError();
    // TRUE discards the pending update.
    if (update != nullptr) EndUpdateResourceW(update, TRUE);
    if (attempt == 5)
      throw std::runtime_error("cannot put the payload into " + output.string() + ": error " + std::to_string(code));
    Sleep(200);
  }
}

// `path` must be absolute and use backslashes, as the prefix turns off Windows' own path clean-up.
// The recursion passes paths without the prefix, since each call adds it. Failures are not
// reported, so a caller that needs the tree gone must look afterwards, as make_test_launcher does.
void remove_tree(const std::wstring &path) {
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
        // A read-only file cannot be deleted until the attribute is cleared.
        SetFileAttributesW((full + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((full + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    // Closed before the directory is removed, because an open search handle would keep it in
    // place.
    FindClose(search);
  }
  RemoveDirectoryW(full.c_str());
}

// "a\r\n" becomes "a\r\r\n".
std::string as_written(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string system_text(DWORD code) {
  char *text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`,
  // hence the cast and the LocalFree. On failure the length is 0 and `text` stays null, which
  // LocalFree accepts.
  DWORD const length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      code, 0x0409, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string result = length > 0 ? std::string(text, length) : std::string();
  LocalFree(text);
  return result;
}

std::string system_text_line(DWORD code) {
  std::string text = system_text(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_one_line(const std::string &written) {
  std::size_t const end = written.find_first_of("\r\n");
  // The first CR or LF must begin the last two characters: "a\r\n" passes with 1 + 2 = 3, while
  // "a\n" and "a\r\nb\r\n" fail.
  return end != std::string::npos && end + 2 == written.size() && written.substr(end) == "\r\n";
}

std::string open_for_writing_error(const fs::path &path) {
  return "Error, failed to open '" + utf8(path.wstring()) + "' for writing.\r\n";
}

TestLauncher make_test_launcher(const std::wstring &name, const std::optional<Bytes> &resource,
                                const std::wstring &base) {
  // Atomic, so that tests on several threads get different ids: the third launcher of process 1234
  // gets "123403".
  static std::atomic<unsigned> counter{0};
  TestLauncher launcher;
  fs::path const directory = fresh_directory(name);
  launcher.exe = directory / L"launcher.exe";
  make_launcher(build_directory() / base, launcher.exe, resource);
  // Digits only, as the launcher's {PID} requires; unique per test process.
  launcher.id = std::to_wstring(GetCurrentProcessId()) + L"0" + std::to_wstring(++counter);
  // Holds only while the launcher runs with this process's temporary directory; for another one,
  // target_below gives the place.
  launcher.target = fs::temp_directory_path() / L"korbix-launcher-tests" / launcher.id;
  // Process ids come back, so an earlier test's tree may stand here; it can
  // hold paths too deep for the runtime's removal.
  remove_tree(launcher.target.wstring());
  // remove_tree reports nothing, so a leftover is caught here before it can pass for something the
  // launcher unpacked.
  if (fs::exists(launcher.target)) throw std::runtime_error("cannot empty " + launcher.target.string());
  return launcher;
}

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments,
                       RunOptions options) {
  // Added to the caller's variables, so options from with_temp keep their TMP and TEMP.
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  return run_process(launcher.exe.wstring(), arguments, options);
}

fs::path target_below(const fs::path &temp, const TestLauncher &launcher) {
  return temp / L"korbix-launcher-tests" / launcher.id;
}

RunOptions with_temp(const fs::path &temp, DWORD timeout_ms) {
  RunOptions options = bounded(timeout_ms);
  // Replaces the whole list, so further variables must be added afterwards. Both names are set
  // because Windows looks at TMP before TEMP.
  options.environment = {{L"TMP", temp.wstring()}, {L"TEMP", temp.wstring()}};
  return options;
}

}  // namespace test_support
