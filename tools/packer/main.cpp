// korbix-pack: puts an application folder into a copy of the launcher, and
// lists or verifies the payload of a built exe. Exit codes: 0 done, 1 a
// built exe failed verification, 2 bad input or usage.
#include <CLI/CLI.hpp>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "rules/payload_format.h"
#include "tools/packer/app_tree.h"
#include "tools/packer/branding.h"
#include "tools/packer/exe_info.h"
#include "tools/packer/output_file.h"
#include "tools/packer/payload_build.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/pe_image.h"
#include "tools/packer/progress_line.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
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

/// The launcher to pack into when none is named: the one shipped beside
/// this program. A development build also knows its build tree's; a
/// release build knows no path of the machine it was built on.
fs::path default_launcher() {
  fs::path const directory = own_executable().parent_path();
  fs::path const beside = directory / "launcher.exe";
  std::error_code error;
  if (!directory.empty() && fs::is_regular_file(beside, error)) return beside;
  std::string looked = "no launcher.exe beside " + std::string(program) + " in " + display(directory);
#ifdef KORBIX_PACK_BUILD_TREE_LAUNCHER
  fs::path const built = packer::path_from_utf8(KORBIX_PACK_BUILD_TREE_LAUNCHER);
  if (fs::is_regular_file(built, error)) return built;
  looked += " nor in the build tree (" + display(built) + ")";
#endif
  throw InputError(looked + ": put one there or name one with --launcher");
}

/// Refuses an output inside the application folder: the next pack of the
/// folder would pack the old output into the new one.
void check_output_outside(const fs::path &output, const fs::path &folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;  // the walk says what is wrong
  fs::path const root = fs::canonical(folder, error);
  if (error) return;
  fs::path const target = fs::weakly_canonical(fs::absolute(output, error), error);
  if (error) return;
  auto const [end, ignored] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (end == root.end())
    throw InputError(display(output) + ": the output lies inside the application folder " + display(folder) +
                     ", where the next pack would take it in: write it elsewhere");
}

/// Reads the written exe back as `list` and `verify` will and refuses it
/// unless the payload resource holds exactly `payload`: no launcher
/// layout the rewrite gets wrong may ship.
void check_read_back(const fs::path &output, const fs::path &written, std::span<const std::uint8_t> payload) {
  pe::Bytes const bytes = read_file(written, "output");
  std::optional<pe::Leaf> leaf;
  try {
    pe::ResourceTree const tree = pe::read_resources(pe::parse(bytes));
    if (std::string const problem = pe::unsearchable_table(tree); !problem.empty()) throw pe::Error(problem);
    leaf = pe::find_resource(tree, payload_format::resource_type, payload_format::resource_id,
                             payload_format::resource_language);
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
  check_output_outside(output, folder);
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
  // Launcher builds are stripped; a program with its symbols is some other
  // program given by mistake far more often than a launcher left unstripped.
  if (image.has_symbol_table)
    throw InputError(display(launcher_path) +
                     ": not a launcher of this tool: it carries a COFF symbol table, which launcher builds do not "
                     "(if it is one, strip it first)");
  packer::Branding branding(settings.branding, resources, launcher_path, output);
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
  branding.apply(resources, payload.container);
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
    std::printf("%s: unpacks into %s\n", display(output).c_str(),
                branding.stored_target().empty() ? "the launcher's compiled-in target"
                                                 : ("'" + branding.stored_target() + "'").c_str());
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
    pe::ResourceTree const tree = pe::read_resources(loaded.image);
    // Searched as the loader searches: what it cannot find is not there.
    if (std::string const problem = pe::unsearchable_table(tree); !problem.empty()) {
      std::fprintf(stderr, "%s: %s: unusable resources: %s, so Windows may not find the payload\n", program,
                   name.c_str(), problem.c_str());
      return exit_failed;
    }
    auto const leaf = pe::find_resource(tree, payload_format::resource_type, payload_format::resource_id,
                                        payload_format::resource_language);
    if (!leaf) {
      std::fprintf(stderr, "%s: %s: not a launcher of this tool: no payload resource (RT_RCDATA 27, neutral language)\n",
                   program, name.c_str());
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

int info(const std::string &name, bool json) {
  fs::path const path = packer::path_from_utf8(name);
  pe::Bytes const bytes = read_file(path, "file");
  packer::ExeInfo described;
  try {
    described = packer::describe_exe(pe::parse(bytes));
  } catch (const std::runtime_error &e) {
    throw InputError(name + ": " + e.what());
  }
  std::fputs((json ? packer::info_json(name, described) : packer::info_text(name, described)).c_str(), stdout);
  return 0;
}

// ---- the command line ------------------------------------------------------

constexpr const char *commands[] = {"pack", "list", "verify", "info", "help"};

bool is_command(const std::string &word) { return std::ranges::find(commands, word) != std::end(commands); }

/// The width help is wrapped to: the terminal's, else COLUMNS, else 80.
std::size_t terminal_width() {
  std::size_t width = 0;
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO console;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &console))
    width = static_cast<std::size_t>(console.srWindow.Right - console.srWindow.Left + 1);
#else
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) width = size.ws_col;
#endif
  if (width == 0)
    if (const char *columns = std::getenv("COLUMNS")) width = std::strtoul(columns, nullptr, 10);
  return width >= 40 ? width : 80;
}

/// Characters on screen, not bytes: UTF-8 continuation bytes take no room.
std::size_t shown_width(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

/// One help line broken at spaces to `width`, continued under the column
/// where its description begins (after the option and two spaces).
std::string wrapped_line(const std::string &line, std::size_t width) {
  if (shown_width(line) <= width) return line + "\n";
  std::size_t const text = line.find_first_not_of(' ');
  std::size_t const gap = line.find("  ", text);
  std::size_t indent = gap != std::string::npos ? line.find_first_not_of(' ', gap) : text;
  if (indent == std::string::npos || indent > width / 2) indent = text == std::string::npos ? 0 : text;
  std::string out, current = line.substr(0, indent);
  std::size_t at = indent;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    std::string const word = line.substr(at, end - at);
    if (shown_width(current) > indent && shown_width(current) + 1 + shown_width(word) > width) {
      out += current + "\n";
      current = std::string(indent, ' ');
    } else if (shown_width(current) > indent) {
      current += ' ';
    }
    current += word;
    at = end + 1;
  }
  return out + current + "\n";
}

std::string wrapped(const std::string &help) {
  std::size_t const width = terminal_width();
  std::string out;
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    out += wrapped_line(help.substr(start, end - start), width);
    start = end + 1;
  }
  return out;
}

/// A usage error as every message reads: lower-case after the prefix, with
/// the help that tells more.
int usage_error(std::string message, const std::string &command) {
  // CLI11 capitalises its sentences, also behind the option they name.
  std::size_t const behind_option = message.starts_with("-") ? message.find(": ") : std::string::npos;
  for (std::size_t at : {std::size_t{0}, behind_option == std::string::npos ? behind_option : behind_option + 2})
    if (at != std::string::npos && at + 1 < message.size() && message[at] >= 'A' && message[at] <= 'Z' && message[at + 1] >= 'a' &&
        message[at + 1] <= 'z')
      message[at] = static_cast<char>(message[at] - 'A' + 'a');
  std::string const help = command.empty() || command == "help" ? std::string(program) + " --help"
                                                                 : std::string(program) + " " + command + " --help";
  std::fprintf(stderr, "%s: error: %s (see %s)\n", program, message.c_str(), help.c_str());
  return exit_bad_input;
}

int run(std::vector<std::string> arguments) {
  CLI::App app{
      "Packs an application folder into one launcher exe; lists, verifies or describes a built one.\n"
      "Exit codes: 0 done, 1 verification failed, 2 bad input or usage.",
      program};
  app.set_version_flag("-V,--version", std::string(program) + " " KORBIX_PACK_VERSION " (zstd " + ZSTD_versionString() + ")");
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
                           "The launcher exe to pack into (default: launcher.exe beside this program"
#ifdef KORBIX_PACK_BUILD_TREE_LAUNCHER
                           ", else the build tree's: " KORBIX_PACK_BUILD_TREE_LAUNCHER
#endif
                           ")");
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
               "{COMPANY} {PRODUCT} {VERSION} {PID} {TIME}, e.g. '{CACHE_DIR}\\Acme\\Rocket\\{VERSION}'; for "
               "a portable exe {PROGRAM_DIR}\\ or {PROGRAM_BASE} and a suffix, e.g. '{PROGRAM_BASE}-data'. Default "
               "for a launcher that stores none: '{CACHE_DIR}\\korbix-onefile\\<output name>-<payload CRC-32>'. "
               "With any of these options the version block's OriginalFilename becomes the output's file name");
  // Launch options: stored in the configuration only when given; not given, the launcher's own stay.
  pack_command->add_flag("--error-box", brand.error_box,
                         "Show a failure's one-line message in a message box as well when the exe has no standard "
                         "output or error to write it to (a double-clicked program)")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack_command->add_option_function<std::string>("--check", [&brand](const std::string &given) { brand.check = given; },
                                                 "How a warm start of a listed payload decides that the files in "
                                                 "place are current: stamp (the default) or content (every file read, "
                                                 "as a start without a stamp does)")
      ->type_name("MODE")
      ->group("Launch options (not given: the launcher's own are kept)");

  std::string exe;
  bool json = false;
  CLI::App *const info_command = app.add_subcommand(
      "info", "Show what a packed exe or a launcher carries: the stored target template and names, the version "
              "block, the icon sizes, the payload's size and records, and whether the exe is signed");
  info_command->add_option("EXE", exe, "A packed exe or a launcher")->required();
  info_command->add_flag("--json", json, "One JSON object instead of lines, for build scripts");
  std::string topic;
  CLI::App *const help_command = app.add_subcommand("help", "Show the help of korbix-pack or of one command");
  help_command->add_option("COMMAND", topic, "pack, list, verify or info");
  CLI::App *const list_command =
      app.add_subcommand("list", "List the records of a built exe: CRC-32, size and name, the main program first");
  list_command->add_option("EXE", exe, "A packed exe")->required();
  CLI::App *const verify_command = app.add_subcommand(
      "verify", "Decode the whole payload of a built exe and check its container, every record's CRC-32, the "
                "stored configuration and the header checksum; exit code 1 when anything is wrong");
  verify_command->add_option("EXE", exe, "A packed exe")->required();

  std::string const command = !arguments.empty() && is_command(arguments[0]) ? arguments[0] : "";
  if (arguments.empty()) return usage_error("a command is needed: pack, list, verify, info or help", "");
  if (!arguments.empty() && command.empty() && !arguments[0].starts_with("-"))
    return usage_error("'" + arguments[0] + "' is no command: the commands are pack, list, verify, info and help", "");
  // Extras are gathered and named below, in the order they were typed.
  for (CLI::App *sub : {&app, pack_command, info_command, list_command, verify_command}) sub->allow_extras();
  try {
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
  } catch (const CLI::CallForVersion &) {
    std::printf("%s " KORBIX_PACK_VERSION " (zstd %s)\n", program, ZSTD_versionString());
    return 0;
  } catch (const CLI::CallForAllHelp &) {
    std::fputs(wrapped(app.help("", CLI::AppFormatMode::All)).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage_error(e.what(), command);
  }
  std::vector<std::string> const extras = app.remaining(true);
  if (!extras.empty()) {
    std::string words;
    for (const std::string &word : extras) words += (words.empty() ? "" : " ") + word;
    return usage_error((extras.size() == 1 ? "this was not expected: " : "these were not expected: ") + words, command);
  }

  try {
    if (help_command->parsed()) {
      if (topic.empty()) {
        std::fputs(wrapped(app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal)).c_str(), stdout);
        return 0;
      }
      CLI::App *const sub = topic == "help" || !is_command(topic) ? nullptr : app.get_subcommand(topic);
      if (!sub) return usage_error("help: '" + topic + "' is no command: the commands are pack, list, verify and info", "help");
      std::fputs(wrapped(sub->get_formatter()->make_help(sub, std::string(program) + " " + topic,
                                                          CLI::AppFormatMode::Normal)).c_str(), stdout);
      return 0;
    }
    if (info_command->parsed()) return info(exe, json);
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
