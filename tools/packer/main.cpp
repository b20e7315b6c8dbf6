// korbix-pack: puts an application folder into a copy of the launcher, and
// lists or verifies the payload of a built exe. Exit codes: 0 done, 1 a
// built exe failed verification, 2 bad input or usage.
#include <CLI/CLI.hpp>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "payload/payload_format.h"
#include "tools/packer/app_tree.h"
#include "tools/packer/branding.h"
#include "tools/packer/output_file.h"
#include "tools/packer/payload_build.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/pe_image.h"
#include "tools/packer/progress_line.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using packer::display;
using packer::InputError;
using packer::read_file;

namespace {

constexpr const char *program = "korbix-pack";
constexpr int exit_failed = 1;
constexpr int exit_bad_input = 2;

// ---- files -----------------------------------------------------------------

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

/// Reads the written exe back as `list` and `verify` will and refuses it
/// unless the payload resource holds exactly `payload`: no launcher
/// layout the rewrite gets wrong may ship.
void check_read_back(const fs::path &output, const fs::path &written, std::span<const std::uint8_t> payload) {
  pe::Bytes const bytes = read_file(written, "output");
  std::optional<pe::Leaf> leaf;
  try {
    leaf = pe::find_resource(pe::read_resources(pe::parse(bytes)), payload_format::resource_type,
                             payload_format::resource_id, payload_format::resource_language);
  } catch (const pe::Error &e) {
    throw InputError(display(output) + ": the packed exe does not read back: " + e.what());
  }
  if (!leaf || !std::ranges::equal(leaf->data, payload))
    throw InputError(display(output) + ": the packed exe does not read back with its payload");
}

bool same_file(const fs::path &a, const fs::path &b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  fs::path const x = fs::weakly_canonical(a, error);
  if (error) return false;
  fs::path const y = fs::weakly_canonical(b, error);
  return !error && x == y;
}

// ---- commands --------------------------------------------------------------

struct PackSettings {
  std::string folder, main_program, output, launcher;
  int level = 19;
  int threads = 0;
  unsigned window_log = payload_format::max_window_log;
  unsigned job_mib = 0;
  unsigned frame_mib = static_cast<unsigned>(payload_writer::default_max_frame_bytes >> 20);
  bool no_long_distance = false;
  bool no_index = false;
  bool quiet = false;
  packer::BrandingOptions branding;
};

int pack(const PackSettings &settings) {
  auto const start = std::chrono::steady_clock::now();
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
  packer::Branding const branding(settings.branding, resources, launcher_path, output);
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
  options.max_frame_bytes = std::uint64_t{settings.frame_mib} << 20;

  packer::ProgressLine bar(!settings.quiet);
  packer::BuiltPayload payload;
  try {
    payload = packer::build_payload(files, options, !settings.no_index,
                                    [&](std::uint64_t done, std::uint64_t total) { bar.update(done, total); });
  } catch (...) {
    bar.clear();
    throw;
  }
  bar.clear();

  pe::set_resource(resources, payload_format::resource_type, payload_format::resource_id,
                   payload_format::resource_language, payload.container);
  branding.apply(resources);
  pe::Output built;
  try {
    built = pe::rebuild(image, resources);
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": cannot pack into this launcher: " + e.what());
  }
  if (built.dropped_certificate)
    std::fprintf(stderr, "%s: note: the launcher was signed; the output carries no signature, sign it anew\n", program);
  packer::write_atomically(output, built,
                           [&](const fs::path &written) { check_read_back(output, written, payload.container); });

  if (!settings.quiet) {
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double const ratio = payload.input_bytes
                             ? 100.0 * static_cast<double>(payload.container.size()) / static_cast<double>(payload.input_bytes)
                             : 0.0;
    std::printf("%s: %zu files, %llu bytes (%s) packed into a payload of %llu bytes (%s, %.1f%%) in %.1f s\n",
                display(output).c_str(), files.size(), static_cast<unsigned long long>(payload.input_bytes),
                packer::amount(static_cast<double>(payload.input_bytes)).c_str(),
                static_cast<unsigned long long>(payload.container.size()),
                packer::amount(static_cast<double>(payload.container.size())).c_str(), ratio, seconds);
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

void print_record(const packer::RecordInfo &record) {
  std::printf("%08x %12llu  %s\n", record.stored_crc, static_cast<unsigned long long>(record.size),
              packer::utf8_from_utf16(record.name).c_str());
}

int list(const std::string &name) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  // A record list tells the records without decoding; `verify` checks it
  // against the data.
  packer::ListedRecords const listed = packer::read_listed_records(loaded.payload);
  if (listed.problem.empty() && listed.records) {
    for (const packer::RecordInfo &record : *listed.records) print_record(record);
    return 0;
  }
  packer::CheckResult const result =
      listed.problem.empty() ? packer::check_payload(loaded.payload, print_record) : packer::CheckResult{};
  std::string const problem = listed.problem.empty() ? result.problem : listed.problem;
  if (!problem.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: damaged payload: %s\n", program, name.c_str(), problem.c_str());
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
  std::uint32_t const stored = pe::stored_checksum(loaded.image);
  if (problem.empty() && stored != 0 && stored != pe::checksum({loaded.bytes}, pe::checksum_offset(loaded.image)))
    problem = "the header checksum does not match the file";
  // A launcher refuses to start with a stored configuration it cannot use.
  if (problem.empty()) {
    try {
      packer::read_stored_config(pe::read_resources(loaded.image));
    } catch (const std::runtime_error &e) {
      problem = e.what();
    }
  }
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
  // One help for everything: the commands with all their options.
  app.set_help_flag();
  app.set_help_all_flag("-h,--help", "Print this help message, with every command's options, and exit");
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
  pack_command->add_option("--frame-size", settings.frame_mib,
                           "MiB of decoded data per independent frame of a listed payload (0: one frame); the "
                           "launcher decodes frames on up to four threads and holds up to five of them in memory")
      ->check(CLI::Range(0u, 32u))
      ->capture_default_str();
  pack_command->add_flag("--no-long-distance", settings.no_long_distance, "Turn off long-distance matching");
  pack_command->add_flag("--no-index", settings.no_index,
                         "No record list in front of the data: every start then decodes the whole payload");
  pack_command->add_flag("-q,--quiet", settings.quiet, "No progress bar and no summary");
  // Branding: with none of these the launcher's resources stay as they are.
  packer::BrandingOptions &brand = settings.branding;
  auto brand_option = [&](const char *name, const char *value_name, std::optional<std::string> &value,
                          const char *text) {
    pack_command->add_option_function<std::string>(name, [&value](const std::string &given) { value = given; }, text)
        ->type_name(value_name)
        ->group("Branding (a value not given keeps what the launcher holds)");
  };
  brand_option("--icon", "FILE.ico", brand.icon,
               "The exe's icon: every image of the file (BMP or PNG) replaces the launcher's icon");
  brand_option("--company", "NAME", brand.company, "CompanyName in the version block, and the value of {COMPANY}");
  brand_option("--product", "NAME", brand.product, "ProductName in the version block, and the value of {PRODUCT}");
  brand_option("--description", "TEXT", brand.description,
               "FileDescription in the version block: the name Windows shows for the running program");
  brand_option("--version", "A.B.C.D", brand.version,
               "Four numbers from 0 to 65535: FileVersion and ProductVersion with their fixed numbers, and the "
               "value of {VERSION}");
  brand_option("--copyright", "TEXT", brand.copyright, "LegalCopyright in the version block");
  brand_option("--target", "TEMPLATE", brand.target,
               "The directory the exe unpacks into: {CACHE_DIR}, {HOME} or {TEMP}, then names that may hold "
               "{COMPANY} {PRODUCT} {VERSION} {PID} {TIME}, e.g. '{CACHE_DIR}\\Acme\\Rocket\\{VERSION}'. "
               "With any of these options the version block's OriginalFilename becomes the output's file name");

  std::string exe;
  CLI::App *const list_command =
      app.add_subcommand("list", "List the records of a built exe: CRC-32, size and name, the main program first");
  list_command->add_option("EXE", exe, "A packed exe")->required();
  CLI::App *const verify_command = app.add_subcommand(
      "verify", "Decode the whole payload of a built exe and check its container, every record's CRC-32, the "
                "stored configuration and the header checksum; exit code 1 when anything is wrong");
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
  packer::remove_output_on_signals();
  return run(std::move(arguments));
}
