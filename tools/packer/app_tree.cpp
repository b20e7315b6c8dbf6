#include "tools/packer/app_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "extract/record_name.h"
#include "payload/payload_format.h"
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

std::u16string folded(std::u16string name) {
  for (char16_t &unit : name)
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  return name;
}

struct Walker {
  fs::path root;  // canonical
  std::vector<FileEntry> files;
  std::vector<fs::path> open_directories;  // canonical, from the root down

  void walk(const fs::path &directory, const std::u16string &prefix, const std::string &shown_prefix) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) throw InputError(shown_prefix + ": cannot read the directory: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      add(it->path(), prefix, shown_prefix);
    }
    if (error) throw InputError(shown_prefix + ": cannot read the directory: " + error.message());
  }

  void add(const fs::path &path, const std::u16string &prefix, const std::string &shown_prefix) {
    std::string const shown =
        (shown_prefix.empty() ? std::string() : shown_prefix + "/") + display(path.filename());
    std::u16string const name = (prefix.empty() ? std::u16string() : prefix + u"\\") +
                                component(path.filename(), shown);
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error) throw InputError(shown + ": " + error.message());
    fs::path real = path;
    if (fs::is_symlink(status)) {
      real = fs::canonical(path, error);
      if (error) throw InputError(shown + ": a symbolic link that leads nowhere");
      if (!inside(root, real))
        throw InputError(shown + ": a symbolic link that points outside the folder (to " + display(real) + ")");
      status = fs::status(real, error);
      if (error) throw InputError(shown + ": " + error.message());
    }
    if (fs::is_directory(status)) {
      fs::path const canonical = fs::canonical(real, error);
      if (error) throw InputError(shown + ": " + error.message());
      if (std::find(open_directories.begin(), open_directories.end(), canonical) != open_directories.end())
        throw InputError(shown + ": a symbolic link that leads back into a directory that holds it");
      open_directories.push_back(canonical);
      walk(path, name, shown);
      open_directories.pop_back();
      return;
    }
    if (!fs::is_regular_file(status))
      throw InputError(shown + ": not a regular file (a pipe, socket or device), cannot pack it");
    std::uint64_t const size = fs::file_size(path, error);
    if (error) throw InputError(shown + ": " + error.message());
    std::string const problem = name_problem(name);
    if (!problem.empty()) throw InputError(shown + ": " + problem);
    files.push_back({name, path, shown, size});
  }
};

}  // namespace

std::string name_problem(const std::u16string &name) {
  if (name.size() > payload_format::max_name_units)
    return "the name is " + std::to_string(name.size()) + " UTF-16 code units long, at most " +
           std::to_string(payload_format::max_name_units) + " can be packed";
  if (!record_name_is_safe(name.data(), name.size())) {
    if (name.find(u':') != std::u16string::npos) return "the launcher refuses names that hold ':'";
    return "the launcher refuses names with a component made only of dots and spaces";
  }
  // Names the launcher would take but Windows cannot create.
  for (char16_t unit : name)
    if (unit < 0x20 || std::u16string_view(u"<>\"|?*").find(unit) != std::u16string_view::npos)
      return "the name holds a character that Windows does not allow in file names";
  return {};
}

std::vector<FileEntry> collect_files(const fs::path &folder, const fs::path &main_program) {
  std::error_code error;
  fs::file_status const status = fs::status(folder, error);
  if (error || !fs::exists(status)) throw InputError(display(folder) + ": no such folder");
  if (!fs::is_directory(status)) throw InputError(display(folder) + ": not a folder");
  Walker walker;
  walker.root = fs::canonical(folder, error);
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
    relative = error ? fs::path() : (real_parent / absolute_main.filename()).lexically_relative(walker.root);
  }
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    throw InputError(display(main_program) + ": the main program must lie inside the folder " + display(folder));
  fs::file_status const main_status = fs::status(absolute_main, error);
  if (error || !fs::exists(main_status))
    throw InputError(display(main_program) + ": no such main program in the folder " + display(folder));
  if (!fs::is_regular_file(main_status))
    throw InputError(display(main_program) + ": the main program is not a file");

  walker.open_directories.push_back(walker.root);
  walker.walk(folder, u"", display(folder));
  std::vector<FileEntry> files = std::move(walker.files);

  std::u16string main_name;
  for (const fs::path &part : relative) {
    if (!main_name.empty()) main_name += u"\\";
    main_name += component(part, display(main_program));
  }
  auto const main = std::find_if(files.begin(), files.end(), [&](const FileEntry &f) { return f.name == main_name; });
  if (main == files.end())
    throw InputError(display(main_program) + ": the main program is not among the files of the folder");
  std::iter_swap(files.begin(), main);
  std::sort(files.begin() + 1, files.end(), [](const FileEntry &a, const FileEntry &b) { return a.name < b.name; });

  // Windows folds case: two such names would unpack into one file.
  std::map<std::u16string, const FileEntry *> seen;
  for (const FileEntry &file : files) {
    auto const [at, fresh] = seen.emplace(folded(file.name), &file);
    if (!fresh)
      throw InputError(file.shown + ": differs from " + at->second->shown +
                       " only in case, and Windows would unpack both into one file");
  }
  return files;
}

}  // namespace packer
