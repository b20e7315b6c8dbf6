#include "tools/packer/app_tree.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "rules/payload_format.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/text.h"

namespace fs = std::filesystem;

namespace packer {

namespace {

/// The record name unit string of one directory entry's file name.
std::u16string component(const fs::path &file_name, [[maybe_unused]] const std::string &shown) {
#ifdef _WIN32
  std::wstring const &native = file_name.native();
  return std::u16string(native.begin(), native.end());
#else
  auto converted = utf16_from_utf8(file_name.native());
  if (!converted) throw InputError(shown + ": the file name is not valid UTF-8");
  // A backslash is an ordinary character here but a separator on Windows.
  if (converted->find(u'\\') != std::u16string::npos)
    throw InputError(shown + ": the file name holds a backslash, which Windows reads as a separator");
  return *converted;
#endif
}

bool inside(const fs::path &root, const fs::path &path) {
  auto const [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

/// What a path names, a link in its last component not followed.
struct Found {
  enum Kind { link, directory, regular, other } kind = other;
  FileId id;
  std::uint64_t size = 0;
};

#ifdef _WIN32

constexpr const char *not_regular = "not a regular file (a device, or a reparse point that is no link), cannot pack it";

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

HANDLE open_to_look(const fs::path &path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

/// Any reparse point counts as a link (symbolic links and junctions are
/// the ones met in application folders): the walk resolves it and then
/// looks at where it leads.
std::error_code look(const fs::path &path, Found &found) {
  HANDLE const handle = open_to_look(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION info;
  bool const known = GetFileInformationByHandle(handle, &info) != 0;
  std::error_code const error = known ? std::error_code() : last_error();
  bool const disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!known) return error;
  found.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Found::link
               : !disk                                                 ? Found::other
               : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)    ? Found::directory
                                                                       : Found::regular;
  found.id = {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  found.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return {};
}

/// Where a path leads with every link on the way followed, in the plain
/// drive or share form the rest of the walk uses.
fs::path resolved(const fs::path &path, std::error_code &error) {
  HANDLE const handle = open_to_look(path, 0);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return {};
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD const length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) error = last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // the size needed, its terminator included
  }
  CloseHandle(handle);
  if (error) return {};
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return fs::path(buffer.substr(4));
  return fs::path(buffer);
}

#else

constexpr const char *not_regular = "not a regular file (a pipe, socket or device), cannot pack it";

std::error_code look(const fs::path &path, Found &found) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return {errno, std::generic_category()};
  found.kind = S_ISLNK(status.st_mode)   ? Found::link
               : S_ISDIR(status.st_mode) ? Found::directory
               : S_ISREG(status.st_mode) ? Found::regular
                                         : Found::other;
  found.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  found.size = static_cast<std::uint64_t>(status.st_size);
  return {};
}

fs::path resolved(const fs::path &path, std::error_code &error) { return fs::canonical(path, error); }

#endif

constexpr std::size_t none = static_cast<std::size_t>(-1);

struct Directory {
  fs::path real;         // with every link resolved
  std::u16string name;   // the record name prefix of what it holds; empty for the folder
  std::string shown;
  FileId id;
  std::size_t parent;    // in Walker::directories
  bool through_link;     // some link on the way to it
};

/// Walks with a stack of its own, not by recursion: folder trees can be
/// deeper than a thread's stack.
///
/// Links to directories are what can make a tree of a few directories
/// unbounded (a link to an ancestor) or exponential (two links to the next
/// level at every level). So a directory is entered at most once in place
/// and once through links; another way in is refused rather than walked.
/// A directory reached through one link (with what it holds) stays fine.
struct Walker {
  fs::path root;
  std::vector<FileEntry> files;
  std::vector<Directory> directories;               // each one entered, parents first
  std::map<FileId, std::size_t> in_place, linked;   // where each directory was entered

  void walk(Directory top) {
    in_place.emplace(top.id, 0);
    directories.push_back(std::move(top));
    std::vector<std::size_t> pending{0};
    while (!pending.empty()) {
      std::size_t const at = pending.back();
      pending.pop_back();
      std::vector<std::size_t> found;
      for (const fs::path &file_name : entries(directories[at]))
        if (auto const directory = add(at, file_name)) found.push_back(*directory);
      pending.insert(pending.end(), found.rbegin(), found.rend());
    }
  }

  /// The file names in a directory, sorted, so that which of several
  /// problems is reported first does not depend on the file system.
  static std::vector<fs::path> entries(const Directory &directory) {
    std::vector<fs::path> names;
    std::error_code error;
    fs::directory_iterator it(directory.real, error);
    if (error) throw InputError(directory.shown + ": cannot read the directory: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      names.push_back(it->path().filename());
    }
    if (error) throw InputError(directory.shown + ": cannot read the directory: " + error.message());
    std::sort(names.begin(), names.end());
    return names;
  }

  /// Takes one entry of directories[at]; a directory to walk is added to
  /// `directories` and its index returned.
  std::optional<std::size_t> add(std::size_t at, const fs::path &file_name) {
    Directory const &parent = directories[at];
    std::string const shown = (parent.shown.empty() ? std::string() : parent.shown + "/") + display(file_name);
    std::u16string const name =
        (parent.name.empty() ? std::u16string() : parent.name + u"\\") + component(file_name, shown);
    // Names below only grow: a directory this deep could hold nothing the
    // launcher unpacks, so the walk goes no further down.
    if (name.size() > payload_format::max_name_units) throw InputError(shown + ": " + name_problem(name));

    fs::path real = parent.real / file_name;
    Found found;
    if (std::error_code const error = look(real, found)) throw InputError(shown + ": " + error.message());
    bool const link = found.kind == Found::link;
    if (link) {
      std::error_code error;
      real = resolved(real, error);
      if (error) throw InputError(shown + ": a symbolic link that leads nowhere");
      if (!inside(root, real))
        throw InputError(shown + ": a symbolic link that points outside the folder (to " + display(real) + ")");
      if ((error = look(real, found))) throw InputError(shown + ": " + error.message());
      // Resolved, yet a link: a reparse point of another kind, or swapped just now.
      if (found.kind == Found::link) found.kind = Found::other;
    }

    if (found.kind == Found::directory) {
      bool const known = in_place.contains(found.id);
      if (known || linked.contains(found.id))
        for (std::size_t up = at; up != none; up = directories[up].parent)
          if (directories[up].id == found.id)
            throw InputError(shown + (link ? ": a symbolic link that leads back into a directory that holds it"
                                           : ": leads back into a directory that holds it (a link or a mount)"));
      // A directory met in place a second time is there by a link the
      // platform does not show as one (Wine shows none), or a mount.
      bool const through_link = link || parent.through_link || known;
      auto &entered = through_link ? linked : in_place;
      auto const [first, fresh] = entered.emplace(found.id, directories.size());
      if (!fresh)
        throw InputError(shown + ": leads through symbolic links to the directory packed already as " +
                         directories[first->second].shown + " (a directory is packed at most once through links)");
      directories.push_back({real, name, shown, found.id, at, through_link});  // `parent` dangles from here on
      return directories.size() - 1;
    }
    if (found.kind != Found::regular) throw InputError(shown + ": " + not_regular);
    std::string const problem = name_problem(name);
    if (!problem.empty()) throw InputError(shown + ": " + problem);
    files.push_back({name, real, shown, found.size, found.id});
    return std::nullopt;
  }
};

}  // namespace

std::vector<FileEntry> collect_files(const fs::path &folder, const fs::path &main_program) {
  std::error_code error;
  fs::file_status const status = fs::status(folder, error);
  if (error || !fs::exists(status)) throw InputError(display(folder) + ": no such folder");
  if (!fs::is_directory(status)) throw InputError(display(folder) + ": not a folder");
  fs::path const canonical_folder = fs::canonical(folder, error);
  if (error) throw InputError(display(folder) + ": " + error.message());

  // The main program's name below the folder, taken from the path as
  // written, so that a link inside the folder keeps its own name.
  fs::path const absolute_folder = fs::absolute(folder).lexically_normal();
  fs::path const absolute_main =
      (main_program.is_absolute() ? main_program : absolute_folder / main_program).lexically_normal();
  fs::path relative = absolute_main.lexically_relative(absolute_folder);
  if (relative.empty() || *relative.begin() == "..") {
    // The same place seen through other links?
    fs::path const real_parent = fs::weakly_canonical(absolute_main.parent_path(), error);
    relative = error ? fs::path() : (real_parent / absolute_main.filename()).lexically_relative(canonical_folder);
  }
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    throw InputError(display(main_program) + ": the main program must lie inside the folder " + display(folder));
  fs::file_status const main_status = fs::status(absolute_main, error);
  if (error || !fs::exists(main_status))
    throw InputError(display(main_program) + ": no such main program in the folder " + display(folder));
  if (!fs::is_regular_file(main_status))
    throw InputError(display(main_program) + ": the main program is not a file");
  if (fs::file_size(absolute_main, error) == 0 && !error)
    throw InputError(display(main_program) + ": the main program is empty");

  Walker walker;
#ifdef _WIN32
  // fs::canonical leaves links as they are here; the walk needs them resolved.
  walker.root = resolved(folder, error);
  if (error) throw InputError(display(folder) + ": " + error.message());
#else
  walker.root = canonical_folder;
#endif
  Found top;
  if (std::error_code const look_error = look(walker.root, top))
    throw InputError(display(folder) + ": " + look_error.message());
  walker.walk({walker.root, u"", display(folder), top.id, none, false});
  std::vector<FileEntry> files = std::move(walker.files);

  std::u16string main_name;
  for (const fs::path &part : relative) {
    if (!main_name.empty()) main_name += u"\\";
    main_name += component(part, display(main_program));
  }
  // Windows finds a file whatever the case it is named in, and so does
  // the packer there: CMD.EXE is the folder's cmd.exe, packed under the
  // name the folder gives it.
  auto const is_main = [&](const FileEntry &f) {
#ifdef _WIN32
    return case_folded(f.name) == case_folded(main_name);
#else
    return f.name == main_name;
#endif
  };
  auto const main = std::find_if(files.begin(), files.end(), is_main);
  if (main == files.end())
    throw InputError(display(main_program) + ": the main program is not among the files of the folder");
  std::iter_swap(files.begin(), main);
  std::sort(files.begin() + 1, files.end(), [](const FileEntry &a, const FileEntry &b) { return a.name < b.name; });

  // Windows folds case: two such names would unpack into one file.
  std::vector<std::u16string> names;
  names.reserve(files.size());
  for (const FileEntry &file : files) names.push_back(file.name);
  if (auto const clash = find_name_clash(names))
    throw InputError(describe(*clash, files[clash->first].shown, files[clash->second].shown));
  return files;
}

}  // namespace packer
