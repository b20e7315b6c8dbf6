// The Linux side of Wine, for faults that Windows calls cannot stage there:
// a size-limited or read-only tmpfs, and the immutable attribute (which
// stops root, who ignores mode bits). Reached through Wine's Z: drive with
// /bin/sh; every helper says when that is not possible, so that a case can
// skip, saying why.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

namespace fs = std::filesystem;

/// The Linux path of a Windows path, as Wine maps it; empty off Wine.
std::string unix_path(const fs::path &path);

/// The Windows path, through the Z: drive, of a Linux path.
fs::path windows_path(const std::string &linux_path);

/// Runs `script` with the Linux shell; gives its exit status, or -1 when it
/// could not run or did not end within 30 s. `log` receives what it printed.
int run_linux_shell(const std::string &script, std::string *log = nullptr);

/// A tmpfs mounted for one test, unmounted at the end.
class Tmpfs {
 public:
  /// Mounts a tmpfs with `options` (such as "size=32m"); null with the
  /// reason in `why` when that is not possible here.
  static std::unique_ptr<Tmpfs> mount(const std::string &options, std::string *why);
  ~Tmpfs();
  Tmpfs(const Tmpfs &) = delete;
  Tmpfs &operator=(const Tmpfs &) = delete;

  std::string unix;
  fs::path windows;

 private:
  explicit Tmpfs(std::string point);
};

/// A small FAT file system for one test: an image made by mkfs.vfat
/// (dosfstools) and mounted through FUSE (fusefat), since the kernel here
/// may have no FAT driver of its own. FAT has no hard links: a link made
/// on it fails as it does on such a volume under Windows. Unmounted and
/// removed at the end.
class FatVolume {
 public:
  /// Makes and mounts a FAT file system of `megabytes`; null with the
  /// reason in `why` when that is not possible here.
  static std::unique_ptr<FatVolume> mount(int megabytes, std::string *why);
  ~FatVolume();
  FatVolume(const FatVolume &) = delete;
  FatVolume &operator=(const FatVolume &) = delete;

  std::string unix;
  fs::path windows;

 private:
  explicit FatVolume(std::string point);
};

/// Sets or clears the immutable attribute, which stops even root; false
/// when that is not possible here.
bool set_immutable(const fs::path &path, bool on);

}  // namespace test_support
