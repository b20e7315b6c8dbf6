// korbix-pack: puts an application folder into a copy of the launcher, and
// lists or verifies the payload of a built exe. Exit codes: 0 done, 1 a
// built exe failed verification, 2 bad input or usage.
#include <CLI/CLI.hpp>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "payload/payload_format.h"
#include "tools/packer/app_tree.h"
#include "tools/packer/payload_build.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/pe_image.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using packer::display;
using packer::InputError;

namespace {

constexpr const char *program = "korbix-pack";
constexpr int exit_failed = 1;
constexpr int exit_bad_input = 2;

// ---- files -----------------------------------------------------------------

pe::Bytes read_file(const fs::path &path, const char *what) {
  std::error_code error;
  fs::file_status const status = fs::status(path, error);
  if (error || !fs::exists(status)) throw InputError(display(path) + ": no such " + what);
  if (!fs::is_regular_file(status)) throw InputError(display(path) + ": the " + what + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(display(path) + ": cannot read the " + what);
  pe::Bytes bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw InputError(display(path) + ": error while reading the " + what);
  return bytes;
}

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

/// Writes `output` beside `path`, then renames it into place: the output
/// appears whole or not at all.
void write_atomically(const fs::path &path, const pe::Output &output) {
  fs::path const directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path const temporary =
      directory / ("." + display(path.filename()) + ".partial-" + std::to_string(
#ifdef _WIN32
                                                                    GetCurrentProcessId()
#else
                                                                    getpid()
#endif
                                                                        ));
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

fs::path own_executable() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD const n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer);
#else
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
#endif
}

/// The launcher to pack into when none is named: the one installed beside
/// this program, else the one the build tree made.
fs::path default_launcher() {
  fs::path const beside = own_executable().parent_path() / "launcher.exe";
  std::error_code error;
  if (!beside.parent_path().empty() && fs::is_regular_file(beside, error)) return beside;
  return packer::path_from_utf8(KORBIX_PACK_DEFAULT_LAUNCHER);
}

bool same_file(const fs::path &a, const fs::path &b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  fs::path const x = fs::weakly_canonical(a, error);
  if (error) return false;
  fs::path const y = fs::weakly_canonical(b, error);
  return !error && x == y;
}

// ---- progress --------------------------------------------------------------

std::string amount(double bytes) {
  static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string duration(double seconds) {
  auto const s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

using Clock = std::chrono::steady_clock;

/// A one-line bar on the terminal, redrawn a few times a second.
class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown), start_(Clock::now()) {}

  void update(std::uint64_t done, std::uint64_t total) {
    if (!shown_) return;
    auto const now = Clock::now();
    if (done < total && now - last_ < std::chrono::milliseconds(150)) return;
    last_ = now;
    double const elapsed = std::chrono::duration<double>(now - start_).count();
    double const fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    double const rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    constexpr int width = 24;
    int const filled = static_cast<int>(fraction * width);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    // zstd takes input ahead of compressing it and does the rest when the
    // frame ends, so "all read" is not yet "done".
    std::string left = done == total ? "finishing…"
                       : rate > 0    ? duration(static_cast<double>(total - done) / rate) + " left"
                                     : "";
    std::printf("\r[%s] %3d%%  %s / %s  %s/s  %-12s", bar.c_str(), static_cast<int>(fraction * 100),
                amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
                amount(rate).c_str(), left.c_str());
    std::fflush(stdout);
    drawn_ = true;
  }

  void clear() {
    if (!drawn_) return;
    std::printf("\r%79s\r", "");
    std::fflush(stdout);
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_{};
};

// ---- commands --------------------------------------------------------------

struct PackSettings {
  std::string folder, main_program, output, launcher;
  int level = 19;
  int threads = 0;
  unsigned window_log = payload_format::max_window_log;
  unsigned job_mib = 0;
  bool no_long_distance = false;
  bool quiet = false;
};

int pack(const PackSettings &settings) {
  auto const start = Clock::now();
  fs::path const folder = packer::path_from_utf8(settings.folder);
  fs::path const output = packer::path_from_utf8(settings.output);
  fs::path const launcher_path =
      settings.launcher.empty() ? default_launcher() : packer::path_from_utf8(settings.launcher);

  // Everything that can be refused is refused before the long part.
  if (same_file(output, launcher_path))
    throw InputError(display(output) + ": the output would overwrite the launcher it is made from");
  std::error_code error;
  if (fs::is_directory(output, error)) throw InputError(display(output) + ": the output is a directory");
  fs::path const output_directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  if (!fs::is_directory(output_directory, error))
    throw InputError(display(output) + ": no such directory for the output");
  pe::Bytes const launcher_bytes = read_file(launcher_path, "launcher");
  pe::Image image;
  pe::ResourceTree resources;
  try {
    image = pe::parse(launcher_bytes);
    resources = pe::read_resources(image);
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": the launcher is unusable: " + e.what());
  }
  std::vector<packer::FileEntry> const files =
      packer::collect_files(folder, packer::path_from_utf8(settings.main_program));

  payload_writer::FrameOptions options;
  options.level = settings.level;
  // Always with workers: zstd's single-threaded mode writes other bytes,
  // and the output must not depend on the thread count.
  unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
  options.threads = settings.threads > 0 ? settings.threads : static_cast<int>(std::min(cores, 200u));
  options.long_distance = !settings.no_long_distance;
  options.max_window_log = settings.window_log;
  options.job_size = std::size_t{settings.job_mib} << 20;

  ProgressBar bar(!settings.quiet && isatty(fileno(stdout)));
  packer::BuiltPayload payload;
  try {
    payload = packer::build_payload(files, options, [&](std::uint64_t done, std::uint64_t total) { bar.update(done, total); });
  } catch (...) {
    bar.clear();
    throw;
  }
  bar.clear();

  pe::set_resource(resources, payload_format::resource_type, payload_format::resource_id,
                   payload_format::resource_language, payload.container);
  pe::Output built;
  try {
    built = pe::rebuild(image, resources);
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": cannot pack into this launcher: " + e.what());
  }
  if (built.dropped_certificate)
    std::fprintf(stderr, "%s: note: the launcher was signed; the output carries no signature, sign it anew\n", program);
  write_atomically(output, built);

  if (!settings.quiet) {
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const ratio = payload.input_bytes
                             ? 100.0 * static_cast<double>(payload.container.size()) / static_cast<double>(payload.input_bytes)
                             : 0.0;
    std::printf("%s: %zu files, %llu bytes (%s) packed into a payload of %llu bytes (%s, %.1f%%) in %.1f s\n",
                display(output).c_str(), files.size(), static_cast<unsigned long long>(payload.input_bytes),
                amount(static_cast<double>(payload.input_bytes)).c_str(),
                static_cast<unsigned long long>(payload.container.size()),
                amount(static_cast<double>(payload.container.size())).c_str(), ratio, seconds);
  }
  return 0;
}

/// The payload of a built exe, or an exit code: 2 when it is no usable
/// exe, 1 when it has no payload.
struct Loaded {
  pe::Bytes bytes;
  pe::Image image;
  std::span<const std::uint8_t> payload;
};

int load_built(const std::string &name, Loaded &loaded) {
  fs::path const path = packer::path_from_utf8(name);
  loaded.bytes = read_file(path, "file");
  try {
    loaded.image = pe::parse(loaded.bytes);
    auto const leaf = pe::find_resource(pe::read_resources(loaded.image), payload_format::resource_type,
                                        payload_format::resource_id, payload_format::resource_language);
    if (!leaf) {
      std::fprintf(stderr, "%s: %s: no payload (resource RT_RCDATA 27, neutral language)\n", program, name.c_str());
      return exit_failed;
    }
    loaded.payload = leaf->data;
  } catch (const pe::Error &e) {
    throw InputError(name + ": " + e.what());
  }
  return 0;
}

int list(const std::string &name) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  packer::CheckResult const result = packer::check_payload(loaded.payload, [](const packer::RecordInfo &record) {
    std::printf("%08x %12llu  %s\n", record.stored_crc, static_cast<unsigned long long>(record.size),
                packer::utf8_from_utf16(record.name).c_str());
  });
  if (!result.problem.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: damaged payload: %s\n", program, name.c_str(), result.problem.c_str());
    return exit_failed;
  }
  return 0;
}

int verify(const std::string &name) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  packer::CheckResult const result = packer::check_payload(loaded.payload);
  std::string problem = result.problem;
  // A signature covers the checksum field, so signing tools keep it right too.
  std::uint32_t const stored =
      static_cast<std::uint32_t>(loaded.bytes[loaded.image.optional_offset + 64]) |
      static_cast<std::uint32_t>(loaded.bytes[loaded.image.optional_offset + 65]) << 8 |
      static_cast<std::uint32_t>(loaded.bytes[loaded.image.optional_offset + 66]) << 16 |
      static_cast<std::uint32_t>(loaded.bytes[loaded.image.optional_offset + 67]) << 24;
  if (problem.empty() && stored != 0 && stored != pe::checksum({loaded.bytes}, loaded.image.optional_offset + 64))
    problem = "the header checksum does not match the file";
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s: verification failed: %s\n", program, name.c_str(), problem.c_str());
    return exit_failed;
  }
  std::printf("%s: ok, %llu files, %llu bytes, payload of %zu bytes\n", name.c_str(),
              static_cast<unsigned long long>(result.records), static_cast<unsigned long long>(result.content_bytes),
              loaded.payload.size());
  return 0;
}

int run(std::vector<std::string> arguments) {
  CLI::App app{
      "Packs an application folder into one launcher exe, and lists or verifies the payload of a built one.\n"
      "Exit codes: 0 done, 1 verification failed, 2 bad input or usage.",
      program};
  app.set_version_flag("--version", std::string(program) + " " KORBIX_PACK_VERSION " (zstd " + ZSTD_versionString() + ")");
  app.require_subcommand(1);
  // Paths may begin with "/" on either host: never read them as options.
  app.allow_windows_style_options(false);

  PackSettings settings;
  CLI::App *const pack_command = app.add_subcommand(
      "pack",
      "Put FOLDER into a copy of the launcher, MAIN first: the program the launcher starts. The other files follow "
      "in order of their names. Symbolic links to places inside FOLDER are packed as the files they point to; links "
      "that lead outside it are refused. Empty directories are not packed: the launcher creates only the "
      "directories that hold files.");
  pack_command->add_option("FOLDER", settings.folder, "The application folder")->required();
  pack_command->add_option("MAIN", settings.main_program,
                           "The main program: a path inside FOLDER, relative to FOLDER or absolute")
      ->required();
  pack_command->add_option("-o,--output", settings.output, "The exe to write (replaced if present)")->required();
  pack_command->add_option("--launcher", settings.launcher,
                           "The launcher exe to pack into (default: launcher.exe beside this program, else the "
                           "build tree's: " KORBIX_PACK_DEFAULT_LAUNCHER ")");
  pack_command->add_option("-l,--level", settings.level, "zstd compression level")
      ->check(CLI::Range(1, 22))
      ->capture_default_str();
  pack_command->add_option("-j,--threads", settings.threads,
                           "Compression threads (default 0: one per core); the output is the same for every count")
      ->check(CLI::Range(0, 200))
      ->capture_default_str();
  pack_command->add_option("--window-log", settings.window_log,
                           "Largest compression window, 2^N bytes: the launcher holds one window in memory "
                           "while it unpacks, so a smaller one saves memory and a larger one compresses better")
      ->check(CLI::Range(10u, payload_format::max_window_log))
      ->capture_default_str();
  pack_command->add_option("--job-size", settings.job_mib,
                           "MiB of input per compression job (default 0: four windows); smaller jobs keep more "
                           "threads busy on large payloads at a slight cost in size")
      ->check(CLI::Range(0u, 1024u))
      ->capture_default_str();
  pack_command->add_flag("--no-long-distance", settings.no_long_distance, "Turn off long-distance matching");
  pack_command->add_flag("-q,--quiet", settings.quiet, "No progress bar and no summary");

  std::string exe;
  CLI::App *const list_command =
      app.add_subcommand("list", "List the records of a built exe: CRC-32, size and name, the main program first");
  list_command->add_option("EXE", exe, "A packed exe")->required();
  CLI::App *const verify_command = app.add_subcommand(
      "verify", "Decode the whole payload of a built exe and check its container, every record's CRC-32 and the "
                "header checksum; exit code 1 when anything is wrong");
  verify_command->add_option("EXE", exe, "A packed exe")->required();

  try {
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "%s: error: %s (see %s --help)\n", program, e.what(), program);
    return exit_bad_input;
  }

  try {
    if (pack_command->parsed()) return pack(settings);
    if (list_command->parsed()) return list(exe);
    return verify(exe);
  } catch (const InputError &e) {
    std::fprintf(stderr, "%s: error: %s\n", program, e.what());
  } catch (const payload_writer::Error &e) {
    std::fprintf(stderr, "%s: error: compression failed: %s\n", program, e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: error: out of memory\n", program);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: error: %s\n", program, e.what());
  }
  return exit_bad_input;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t **argv) {
  // Names reach the console as UTF-8, like everywhere else.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::wstring const wide(argv[i]);
    arguments.push_back(packer::utf8_from_utf16(std::u16string(wide.begin(), wide.end())));
  }
#else
int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
#endif
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  return run(std::move(arguments));
}
