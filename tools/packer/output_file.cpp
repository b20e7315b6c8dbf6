// rand_s is declared only when this is defined before the C headers.
#ifdef _WIN32
#define _CRT_RAND_S
#endif
#include "tools/packer/output_file.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>

#include "tools/packer/errors.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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

/// The temporary output, open for writing: created by this process, so no
/// link or file of anyone else's can be written through.
struct TemporaryFile {
  fs::path path;
#ifdef _WIN32
  HANDLE handle = INVALID_HANDLE_VALUE;
#else
  int descriptor = -1;
#endif
};

/// A name nobody can guess ahead, so that nobody can plant anything under it:
/// 64 random bits from the system's source (rand_s on Windows, else
/// random_device: getrandom or /dev/urandom).
std::string random_suffix() {
  unsigned words[2];
#ifdef _WIN32
  for (unsigned &word : words)
    if (rand_s(&word) != 0) throw InputError("no random numbers from the system");
#else
  std::random_device source;
  for (unsigned &word : words) word = static_cast<unsigned>(source());
#endif
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", words[0], words[1]);
  return text;
}

void remember_temporary(const fs::path &temporary) {
  auto const &native = temporary.native();
  std::copy(native.begin(), native.end(), temporary_path);
  temporary_path[native.size()] = 0;
}

#ifndef _WIN32
/// Holds back the signals that remove the temporary while it is created
/// and remembered: one that came between the two would leave it behind.
/// The packer writes its output on one thread, so holding them back on
/// this one is enough.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};
#endif

/// Creates a new file beside `path` exclusively, never following a link: a
/// name that exists already, whatever it is, is left alone and another is
/// drawn.
TemporaryFile create_temporary(const fs::path &directory, const fs::path &path) {
#ifndef _WIN32
  SignalsHeld const held;
#endif
  for (int attempt = 0; attempt < 16; ++attempt) {
    TemporaryFile file;
    file.path = directory / (fs::path(".") += path.filename() += fs::path(".partial-" + random_suffix()));
    if (file.path.native().size() >= sizeof temporary_path / sizeof temporary_path[0])
      throw InputError(display(path) + ": the output path is too long");
#ifdef _WIN32
    // CREATE_NEW fails on any existing name, a link included: it never follows one.
    file.handle = CreateFileW(file.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool const created = file.handle != INVALID_HANDLE_VALUE;
    bool const taken = !created && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS);
#else
    file.descriptor = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool const created = file.descriptor >= 0;
    bool const taken = !created && errno == EEXIST;
#endif
    // Remembered for the signal handler only once it is ours to remove.
    if (created) {
      remember_temporary(file.path);
      return file;
    }
    if (!taken) break;
  }
  throw InputError(display(path) + ": cannot create the output file");
}

void close_temporary(TemporaryFile &file) {
#ifdef _WIN32
  if (file.handle != INVALID_HANDLE_VALUE) CloseHandle(file.handle);
  file.handle = INVALID_HANDLE_VALUE;
#else
  if (file.descriptor >= 0) close(file.descriptor);
  file.descriptor = -1;
#endif
}

bool write_all(TemporaryFile &file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t const step = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
#ifdef _WIN32
    DWORD written = 0;
    if (!WriteFile(file.handle, bytes.data(), static_cast<DWORD>(step), &written, nullptr) || written == 0) return false;
#else
    ssize_t const written = write(file.descriptor, bytes.data(), step);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
#endif
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

/// Writes the output into the open temporary and closes it, with the
/// permissions of a program everyone may run (set on the open file, not by
/// name).
void write_pieces(TemporaryFile &file, const pe::Output &output, const fs::path &path) {
  bool ok = true;
  for (auto piece : output.pieces) ok = ok && write_all(file, piece);
#ifdef _WIN32
  ok = CloseHandle(file.handle) && ok;
  file.handle = INVALID_HANDLE_VALUE;
#else
  ok = ok && fchmod(file.descriptor, 0755) == 0;
  ok = close(file.descriptor) == 0 && ok;
  file.descriptor = -1;
#endif
  if (!ok) throw InputError(display(path) + ": cannot write the output file (disk full?)");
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
  TemporaryFile file = create_temporary(directory, path);
  try {
    write_pieces(file, output, path);
    check(file.path);
    std::error_code error;
    fs::rename(file.path, path, error);
    if (error) throw InputError(display(path) + ": cannot put the output in place: " + error.message());
    temporary_path[0] = 0;
  } catch (...) {
    close_temporary(file);
    remove_temporary();
    throw;
  }
}

void remove_output_on_signals() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifdef SIGHUP
  // A terminal closed (or an ssh session lost) while packing.
  std::signal(SIGHUP, on_signal);
#endif
#ifdef SIGBREAK
  std::signal(SIGBREAK, on_signal);
#endif
}

}  // namespace packer
