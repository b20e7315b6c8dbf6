#include "tools/packer/output_file.h"

#include <csignal>
#include <fstream>

#include "tools/packer/app_tree.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace packer {

namespace {

// The temporary output, removed when the packer stops early. A fixed
// buffer, because a signal handler may only look at plain memory.
#ifdef _WIN32
wchar_t temporary_path[32768];
#else
char temporary_path[4096];
#endif

void remove_temporary() {
#ifdef _WIN32
  if (temporary_path[0]) _wremove(temporary_path);
#else
  if (temporary_path[0]) unlink(temporary_path);
#endif
  temporary_path[0] = 0;
}

extern "C" void on_signal(int signal_number) {
  remove_temporary();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

unsigned long process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

pe::Bytes read_file(const fs::path &path, const char *what) {
  std::error_code error;
  fs::file_status const status = fs::status(path, error);
  if (error || !fs::exists(status)) throw InputError(display(path) + ": no such " + what);
  if (!fs::is_regular_file(status)) throw InputError(display(path) + ": the " + what + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(display(path) + ": cannot read the " + what);
  // In large blocks: the packer reads its whole output back, and byte by
  // byte that would take longer than writing it.
  pe::Bytes bytes;
  std::uintmax_t const expected = fs::file_size(path, error);
  if (!error) bytes.reserve(static_cast<std::size_t>(expected));
  constexpr std::size_t block = std::size_t{1} << 20;
  while (in) {
    std::size_t const had = bytes.size();
    bytes.resize(had + block);
    in.read(reinterpret_cast<char *>(bytes.data() + had), static_cast<std::streamsize>(block));
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw InputError(display(path) + ": error while reading the " + what);
  return bytes;
}

void write_atomically(const fs::path &path, const pe::Output &output,
                      const std::function<void(const fs::path &written)> &check) {
  fs::path const directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string name = ".";
  name += display(path.filename());
  name += ".partial-";
  name += std::to_string(process_id());
  fs::path const temporary = directory / name;
  auto const &native = temporary.native();
  if (native.size() >= sizeof temporary_path / sizeof temporary_path[0])
    throw InputError(display(path) + ": the output path is too long");
  std::copy(native.begin(), native.end(), temporary_path);
  temporary_path[native.size()] = 0;
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw InputError(display(path) + ": cannot create the output file");
      for (auto piece : output.pieces)
        out.write(reinterpret_cast<const char *>(piece.data()), static_cast<std::streamsize>(piece.size()));
      out.close();
      if (!out) throw InputError(display(path) + ": cannot write the output file (disk full?)");
    }
    check(temporary);
    std::error_code error;
    fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec, error);
    fs::rename(temporary, path, error);
    if (error) throw InputError(display(path) + ": cannot put the output in place: " + error.message());
    temporary_path[0] = 0;
  } catch (...) {
    remove_temporary();
    throw;
  }
}

void remove_output_on_signals() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

}  // namespace packer
