/*
 * Runs shell scripts on the Linux side of Wine and builds mounts and file attributes on top of
 * them. A script is written to a scratch directory through the Z: drive, started with /bin/sh, and
 * waited for through a file it leaves when finished. Both volume classes mount in a static
 * function that returns either an owner or a reason; the owner's destructor unmounts, so a volume
 * lasts as long as the returned pointer.
 */
#include "tests/support/wine_host.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/text.h"

namespace test_support {

namespace {

/// A directory of this test process below /tmp, for scripts and mounts.
const std::string &linux_scratch() {
  // Made once, at the first call. A failure is ignored here, as it shows when run_linux_shell
  // cannot write its script.
  static std::string const path = [] {
    std::string const p = "/tmp/korbix-tests-" + std::to_string(GetCurrentProcessId());
    std::error_code ignored;
    fs::create_directories(windows_path(p), ignored);
    return p;
  }();
  return path;
}

std::string quoted_for_shell(const std::string &text) {
  std::string out = "'";
  // Single quotes allow no escape inside them, so a quote closes them, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string unix_path(const fs::path &path) {
  using Convert = char *(__cdecl *)(const wchar_t *);
  // Looked up at run time because Wine's kernel32 exports this function and that of Windows does
  // not; there the lookup gives null.
  auto const convert = reinterpret_cast<Convert>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char *const text = convert(path.c_str());
  if (text == nullptr) return {};
  std::string result = text;
  // Wine allocates the text on the process heap and leaves freeing it to the caller.
  HeapFree(GetProcessHeap(), 0, text);
  return result;
}

fs::path windows_path(const std::string &linux_path) {
  std::wstring path = L"Z:" + wide(linux_path);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

int run_linux_shell(const std::string &script, std::string *log) {
  // Wine hands out no process handle for a Linux program, so the script's
  // end shows as a file that it writes last.
  static std::atomic<int> counter{0};
  std::string const base = linux_scratch() + "/sh" + std::to_string(++counter);
  {
    std::ofstream file(windows_path(base + ".sh"), std::ios::binary);
    // The subshell keeps an `exit` in the script from skipping the status line. The status goes to
    // a temporary name and is moved into place when complete, so the waiting loop cannot meet a
    // half-written file.
    file << "( " << script << " ) >" << base << ".log 2>&1\n"
         << "echo $? >" << base << ".tmp && mv " << base << ".tmp " << base << ".done\n";
    if (!file) return -1;
  }
  std::wstring line = L"/bin/sh " + wide(base) + L".sh";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  fs::path const done = windows_path(base + ".done");
  // 1500 waits of 20 ms make the limit of 30 s.
  for (int i = 0; i < 1500 && !fs::exists(done); ++i) Sleep(20);
  if (!fs::exists(done)) return -1;
  if (log != nullptr) {
    std::error_code ignored;
    if (fs::exists(windows_path(base + ".log"), ignored)) {
      Bytes const text = read_file(windows_path(base + ".log"));
      log->assign(text.begin(), text.end());
    }
  }
  Bytes const status = read_file(done);
  for (const char *suffix : {".sh", ".log", ".done"}) DeleteFileW(windows_path(base + suffix).c_str());
  return std::atoi(std::string(status.begin(), status.end()).c_str());
}

std::unique_ptr<Tmpfs> Tmpfs::mount(const std::string &options, std::string *why) {
  static std::atomic<int> counter{0};
  std::string const point = linux_scratch() + "/mount" + std::to_string(++counter);
  std::string log;
  int const status = run_linux_shell("mkdir -p " + point + " && mount -t tmpfs -o " + options + " tmpfs " + point, &log);
  if (status != 0) {
    *why = status < 0 ? "the Linux shell could not be run through Wine's Z: drive (not under Wine?)"
                      : "mount failed (needs root): " + log;
    return nullptr;
  }
  return std::unique_ptr<Tmpfs>(new Tmpfs(point));
}

// The lazy unmount detaches the volume at once, even while a file on it is still open.
Tmpfs::~Tmpfs() { run_linux_shell("umount -l " + unix + " && rmdir " + unix); }

// Members are initialised in declaration order, so `windows` has to be built from `unix`: `point`
// has been moved from by then.
Tmpfs::Tmpfs(std::string point) : unix(std::move(point)), windows(windows_path(unix)) {}

std::unique_ptr<FatVolume> FatVolume::mount(int megabytes, std::string *why) {
  static std::atomic<int> counter{0};
  std::string const point = linux_scratch() + "/fat" + std::to_string(++counter);
  std::string log;
  // Checked apart from the mount, so that a missing tool gets a reason of its own.
  if (run_linux_shell("command -v mkfs.vfat && command -v fusefat", &log) != 0) {
    *why = "mkfs.vfat (dosfstools) or fusefat is not installed (scripts/setup.sh installs them)";
    return nullptr;
  }
  int const status = run_linux_shell("mkdir -p " + point + " && truncate -s " + std::to_string(megabytes) + "M " +
                                         point + ".img && mkfs.vfat " + point + ".img && fusefat -s -o rw+ " + point +
                                         ".img " + point,
                                     &log);
  if (status != 0) {
    // The failure may have come after the directory or the image was made. The semicolon lets the
    // image go even when rmdir fails.
    run_linux_shell("rmdir " + point + "; rm -f " + point + ".img");
    *why = status < 0 ? "the Linux shell could not be run through Wine's Z: drive (not under Wine?)"
                      : "a FAT file system could not be mounted through FUSE (needs /dev/fuse and root): " + log;
    return nullptr;
  }
  return std::unique_ptr<FatVolume>(new FatVolume(point));
}

FatVolume::~FatVolume() { run_linux_shell("umount -l " + unix + " && rmdir " + unix + " && rm -f " + unix + ".img"); }

FatVolume::FatVolume(std::string point) : unix(std::move(point)), windows(windows_path(unix)) {}

bool set_immutable(const fs::path &path, bool on) {
  std::string const linux_path = unix_path(path);
  return !linux_path.empty() &&
         run_linux_shell(std::string("chattr ") + (on ? "+i " : "-i ") + quoted_for_shell(linux_path)) == 0;
}

}  // namespace test_support
