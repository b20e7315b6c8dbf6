#include "tools/packer/extract_tree.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "rules/payload_format.h"
#include "rules/record_name.h"
#include "tools/packer/errors.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/text.h"

namespace fs = std::filesystem;

namespace packer {

namespace {

fs::path native_component(const std::u16string &unit_text) {
#ifdef _WIN32
  return fs::path(std::wstring(unit_text.begin(), unit_text.end()));
#else
  return fs::path(utf8_from_utf16(unit_text));
#endif
}

/// `folder` as the file system calls take it: on Windows absolute, with the
/// \\?\ prefix that lifts the 260-character limit, since the launcher
/// writes paths of up to 4095.
fs::path long_form(const fs::path &folder) {
#ifdef _WIN32
  std::error_code error;
  std::wstring const full = fs::absolute(folder, error).lexically_normal().native();
  if (error || full.starts_with(L"\\\\?\\")) return folder;
  if (full.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
  return fs::path(L"\\\\?\\" + full);
#else
  return folder;
#endif
}

/// One file being written, created new: an existing name, a link among
/// them, is refused rather than followed or replaced.
class NewFile {
 public:
  NewFile(const fs::path &path, const std::string &shown) : shown_(shown) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
      throw InputError(shown + ": cannot create the file: " + std::system_category().message(static_cast<int>(GetLastError())));
#else
    descriptor_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor_ < 0) throw InputError(shown + ": cannot create the file: " + std::strerror(errno));
#endif
  }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  ~NewFile() { close(); }

  void write(std::span<const std::uint8_t> data) {
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data.data(), static_cast<z_size_t>(data.size())));
    written_ += data.size();
    while (!data.empty()) {
#ifdef _WIN32
      DWORD done = 0;
      DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!WriteFile(handle_, data.data(), chunk, &done, nullptr) || done == 0)
        throw InputError(shown_ + ": cannot write the file: " + std::system_category().message(static_cast<int>(GetLastError())));
#else
      ssize_t const done = ::write(descriptor_, data.data(), data.size());
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throw InputError(shown_ + ": cannot write the file: " + std::strerror(errno));
#endif
      data = data.subspan(static_cast<std::size_t>(done));
    }
  }

  /// Closes the file and holds what it got against the record.
  void finish(const ListedRecord &record) {
    bool const closed = close();
    if (!closed) throw InputError(shown_ + ": cannot write the file");
    if (written_ != record.size || payload_format::stored_crc(crc_) != record.stored_crc)
      throw InputError(shown_ + ": the content written differs from the record's (size or CRC-32)");
  }

 private:
  bool close() {
#ifdef _WIN32
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    bool const ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (descriptor_ < 0) return true;
    bool const ok = ::close(descriptor_) == 0;
    descriptor_ = -1;
#endif
    return ok;
  }

  std::string shown_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int descriptor_ = -1;
#endif
  std::uint32_t crc_ = 0;
  std::uint64_t written_ = 0;
};

/// The folder to extract into: made when missing, else it must be an
/// empty directory.
void prepare_folder(const fs::path &folder) {
  std::error_code error;
  fs::file_status const status = fs::symlink_status(folder, error);
  if (!fs::exists(status)) {
    if (!fs::create_directory(folder, error) || error)
      throw InputError(display(folder) + ": cannot make the folder: " +
                       (error ? error.message() : std::string("it appeared meanwhile")));
    return;
  }
  if (!fs::is_directory(fs::status(folder, error)))
    throw InputError(display(folder) + ": not a folder: extract writes into a new or empty folder");
  if (!fs::is_empty(folder, error) || error)
    throw InputError(display(folder) + ": the folder is not empty: extract writes only into a new or empty folder, "
                                       "so that it replaces nothing");
}

/// The record files' places below the folder, with one spelling for each
/// directory as Windows keeps it: the first name that made it.
class Places {
 public:
  explicit Places(fs::path folder) : folder_(std::move(folder)) {}

  /// The path of record `name` (checked by the name rules), its
  /// directories made.
  fs::path of(const std::u16string &name) {
    fs::path at = folder_;
    std::u16string folded_prefix;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size() && name[i] != u'\\' && name[i] != u'/') continue;
      std::u16string const part = name.substr(start, i - start);
      start = i + 1;
      if (i == name.size()) return at / native_component(part);
      folded_prefix += case_folded(part) + u'\\';
      auto const known = directories_.find(folded_prefix);
      if (known != directories_.end()) {
        at = known->second;
        continue;
      }
      at /= native_component(part);
      std::error_code error;
      if (!fs::create_directory(at, error) && !fs::is_directory(fs::symlink_status(at)))
        throw InputError(display(at) + ": cannot make the directory" + (error ? ": " + error.message() : std::string()));
      directories_.emplace(folded_prefix, at);
    }
    return at;
  }

 private:
  fs::path folder_;
  std::map<std::u16string, fs::path> directories_;
};

}  // namespace

Extracted extract_tree(std::span<const std::uint8_t> payload, const fs::path &folder) {
  // Nothing is written for a payload that fails any check: all of it is
  // decoded and checked once before.
  if (CheckResult const checked = check_payload(payload); !checked.problem.empty()) throw pe::Error(checked.problem);
  prepare_folder(folder);
  Places places(long_form(folder));
  Extracted done;
  std::optional<NewFile> file;
  std::optional<ListedRecord> current;
  auto finish = [&] {
    if (!file) return;
    file->finish(*current);
    file.reset();
    ++done.files;
    done.bytes += current->size;
  };
  CheckResult const result = check_payload(
      payload,
      [&](const ListedRecord &record) {
        finish();
        // The launcher's own rule once more, where the path is made.
        if (!record_name_is_safe(record.name.data(), record.name.size()))
          throw pe::Error(utf8_from_utf16(record.name) + ": a name the launcher refuses");
        fs::path const path = places.of(record.name);
        current = record;
        file.emplace(path, display(folder / native_component(record.name)));
      },
      [&](std::span<const std::uint8_t> data) { file->write(data); });
  if (!result.problem.empty()) throw pe::Error(result.problem);
  finish();
  return done;
}

}  // namespace packer
