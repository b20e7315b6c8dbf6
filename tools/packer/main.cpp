// korbix-pack: puts an application folder into a copy of the launcher, and
// lists or verifies the payload of a built exe. Exit codes: 0 done, 1 a
// built exe failed verification, 2 bad input or usage.
//
// This file is the command line: the table of commands and options, help,
// usage errors, and the one place where errors become messages; the
// commands themselves are commands.cpp's.
#include <CLI/CLI.hpp>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "payload/payload_writer.h"
#include "rules/payload_format.h"
#include "tools/packer/commands.h"
#include "tools/packer/output_file.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

using packer::exit_bad_input;
using packer::program;

// ---- help and usage errors -------------------------------------------------

constexpr const char *commands[] = {"pack", "list", "verify", "info", "extract", "help"};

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

// ---- the table -------------------------------------------------------------

/// The commands and their options, and where the values given go.
struct CommandLine {
  CLI::App app{"Packs an application folder into one launcher exe; lists, verifies, describes or extracts a built "
               "one.\nExit codes: 0 done, 1 a built exe is damaged or has no payload (list, verify, extract), 2 bad "
               "input or usage (no such file, no Windows x64 executable at all, an option's value).",
               program};
  packer::PackSettings settings;
  std::string exe, topic, folder;
  bool json = false;
  CLI::App *pack = nullptr, *info = nullptr, *help = nullptr, *list = nullptr, *verify = nullptr;
  CLI::App *extract = nullptr;
};

void add_pack_options(CLI::App &pack, packer::PackSettings &settings) {
  pack.add_option("FOLDER", settings.folder, "The application folder")->required();
  pack.add_option("MAIN", settings.main_program,
                  "The main program: a path inside FOLDER, relative to FOLDER or absolute")
      ->required();
  pack.add_option("-o,--output", settings.output, "The exe to write (replaced if present)")->required();
  pack.add_option("--launcher", settings.launcher,
                  "The launcher exe to pack into (default: launcher.exe beside this program"
#ifdef KORBIX_PACK_BUILD_TREE_LAUNCHER
                  ", else the build tree's: " KORBIX_PACK_BUILD_TREE_LAUNCHER
#endif
                  ")");
  pack.add_option("-l,--level", settings.level, "zstd compression level")
      ->check(CLI::Range(1, 22))
      ->capture_default_str();
  pack.add_option("-j,--threads", settings.threads,
                  "Compression threads (default 0: one per core); the output is the same for every count")
      ->check(CLI::Range(0, 200))
      ->capture_default_str();
  pack.add_option("--window-log", settings.window_log,
                  "Largest compression window, 2^N bytes: the launcher holds one window in memory "
                  "while it unpacks, so a smaller one saves memory and a larger one compresses better")
      ->check(CLI::Range(10u, payload_format::max_window_log))
      ->capture_default_str();
  pack.add_option("--job-size", settings.job_mib,
                  "MiB of input per compression job (default 0: four windows); smaller jobs keep more "
                  "threads busy on large payloads at a slight cost in size")
      ->check(CLI::Range(0u, 1024u))
      ->capture_default_str();
  pack.add_option("--frame-size", settings.frame_mib,
                  "MiB of decoded data per independent frame of a listed payload (0: one frame); the "
                  "launcher decodes frames on up to four threads and holds up to four of them in memory")
      ->check(CLI::Range(0u, 32u))
      ->capture_default_str();
  pack.add_flag("--no-long-distance", settings.no_long_distance, "Turn off long-distance matching");
  pack.add_flag("--no-index", settings.no_index,
                "No record list in front of the data: every start then decodes the whole payload");
  pack.add_flag("-q,--quiet", settings.quiet, "No progress bar and no summary");
  pack.add_option("--subsystem", settings.subsystem,
                  "The exe's subsystem: auto (the main program's own), console (a command prompt waits for it, "
                  "and it shares its console with the main program) or gui (it opens no console)")
      ->check(CLI::IsMember({"auto", "console", "gui"}))
      ->capture_default_str();
}

/// Branding and launch options: with none of these the launcher's
/// resources stay as they are.
void add_branding_options(CLI::App &pack, packer::BrandingOptions &brand) {
  auto brand_option = [&pack](const char *name, const char *value_name, std::optional<std::string> &value,
                              const std::string &text) {
    pack.add_option_function<std::string>(name, [&value](const std::string &given) { value = given; }, text)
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
               "The directory the exe unpacks into: " +
                   packer::template_token_list({template_tokens::user_folder}, ", ", " or ") +
                   ", then names that may hold " +
                   packer::template_token_list({template_tokens::stored_name, template_tokens::digits}, " ") +
                   ", e.g. '{CACHE_DIR}\\Acme\\Rocket\\{VERSION}'; for "
               "a portable exe {PROGRAM_DIR}\\ or {PROGRAM_BASE} and a suffix, e.g. '{PROGRAM_BASE}-data'. Default "
               "for a launcher that stores none: '{CACHE_DIR}\\korbix-onefile\\<output name>-<payload CRC-32>'. "
               "With any of these options the version block's OriginalFilename becomes the output's file name");
  // Launch options: stored in the configuration only when given; not given, the launcher's own stay.
  pack.add_flag("--error-box", brand.error_box,
                "Show a failure's one-line message in a message box as well when the exe has no standard "
                "output or error to write it to (a double-clicked program)")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack.add_flag("--no-error-box", brand.no_error_box,
                "Take a stored --error-box out again: failures are written to standard output or error only")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack.add_flag("--progress", brand.progress,
                "Show a window with the product name and a bar of the bytes written when unpacking has gone on "
                "for about a second (a long first start); a start that writes nothing shows none")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack.add_flag("--no-progress", brand.no_progress, "Take a stored --progress out again: no window is ever shown")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack.add_option_function<std::string>("--check", [&brand](const std::string &given) { brand.check = given; },
                                         "How a warm start of a listed payload decides that the files in "
                                         "place are current: stamp (the default) or content (every file read, "
                                         "as a start without a stamp does)")
      ->type_name("MODE")
      ->group("Launch options (not given: the launcher's own are kept)");
  pack.add_option_function<std::string>(
          "--keep-versions", [&brand](const std::string &given) { brand.keep_versions = given; },
          "For a target with {VERSION} (or the automatic one): how many other versions of the app each start "
          "keeps beside its own, the newest by the time each was last started; the others, once nothing runs "
          "them, are retired (their unchanged files removed). A number from 0 to 65535, or all; default 1. "
          "For a target with {PID} or {TIME} (a tree per run) every ended run's tree is retired unless it is all")
      ->type_name("N|all")
      ->group("Launch options (not given: the launcher's own are kept)");
}

/// `extract EXE DIR`: the files of a packed exe, to look inside it.
void add_extract_command(CommandLine &line) {
  line.extract = line.app.add_subcommand(
      "extract", "Write the files of a packed exe into DIR, a new or empty folder, under the names the launcher gives "
                 "them, after checking the whole payload (every CRC-32 among it); exit code 1 when it is damaged");
  line.extract->add_option("EXE", line.exe, "A packed exe")->required();
  line.extract->add_option("DIR", line.folder, "A new or empty folder to write the files into")->required();
}

void add_commands(CommandLine &line) {
  CLI::App &app = line.app;
  app.set_version_flag("-V,--version", std::string(program) + " " KORBIX_PACK_VERSION " (zstd " + ZSTD_versionString() + ")");
  // One help for everything: the commands with all their options.
  app.set_help_flag();
  app.set_help_all_flag("-h,--help", "Print this help message, with every command's options, and exit");
  app.require_subcommand(1);
  // Paths may begin with "/" on either host: never read them as options.
  app.allow_windows_style_options(false);

  line.pack = app.add_subcommand(
      "pack",
      "Put FOLDER into a copy of the launcher, MAIN first: the program the launcher starts. The other files follow "
      "in order of their names. Symbolic links to places inside FOLDER are packed as the files they point to; links "
      "that lead outside it are refused. Empty directories are not packed: the launcher creates only the "
      "directories that hold files.");
  add_pack_options(*line.pack, line.settings);
  add_branding_options(*line.pack, line.settings.branding);
  line.info = app.add_subcommand(
      "info", "Show what a packed exe or a launcher carries: the stored target template and names, the version "
              "block, the icon sizes, the payload's size and records, and whether the exe is signed");
  line.info->add_option("EXE", line.exe, "A packed exe or a launcher")->required();
  line.info->add_flag("--json", line.json, "One JSON object instead of lines, for build scripts");
  line.help = app.add_subcommand("help", "Show the help of korbix-pack or of one command");
  line.help->add_option("COMMAND", line.topic, "pack, list, verify, info or extract");
  line.list =
      app.add_subcommand("list", "List the records of a built exe: CRC-32, size and name, the main program first. "
                                 "Exit codes: 0 listed; 1 damaged or no payload; 2 no such file, or no Windows x64 "
                                 "executable at all");
  line.list->add_option("EXE", line.exe, "A packed exe")->required();
  line.list->add_flag("--json", line.json,
                      "One JSON object: the records as name, size and crc32 (8 hex digits), for build scripts");
  line.verify = app.add_subcommand(
      "verify", "Decode the whole payload of a built exe and check its container, every record's CRC-32, the "
                "stored configuration and the header checksum. Exit codes: 0 sound; 1 a Windows executable that is "
                "damaged (payload, names, record list, resource tables, stored configuration, checksum) or has no "
                "payload; 2 no such file, or no Windows x64 executable at all");
  line.verify->add_option("EXE", line.exe, "A packed exe")->required();
  add_extract_command(line);
}

// ---- running it ------------------------------------------------------------

/// Reads `arguments` into `line`; gives the exit code when that ends the
/// run (a version or help flag, a usage error), nothing when a command is
/// to run.
std::optional<int> parse(CommandLine &line, std::vector<std::string> arguments, const std::string &command) {
  CLI::App &app = line.app;
  // Extras are gathered and named below, in the order they were typed.
  for (CLI::App *sub : {&app, line.pack, line.info, line.list, line.verify, line.extract}) sub->allow_extras();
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
  return std::nullopt;
}

/// `help` and `help COMMAND`.
int show_help(CommandLine &line) {
  CLI::App &app = line.app;
  if (line.topic.empty()) {
    std::fputs(wrapped(app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal)).c_str(), stdout);
    return 0;
  }
  CLI::App *const sub = line.topic == "help" || !is_command(line.topic) ? nullptr : app.get_subcommand(line.topic);
  if (!sub)
    return usage_error("help: '" + line.topic + "' is no command: the commands are pack, list, verify, info and extract",
                       "help");
  std::fputs(wrapped(sub->get_formatter()->make_help(sub, std::string(program) + " " + line.topic,
                                                      CLI::AppFormatMode::Normal)).c_str(), stdout);
  return 0;
}

/// Runs the command parsed; every error it ends with becomes one line on
/// standard error and exit code 2.
int run_command(CommandLine &line) {
  try {
    if (line.help->parsed()) return show_help(line);
    if (line.info->parsed()) return packer::info(line.exe, line.json);
    if (line.pack->parsed()) return packer::pack(line.settings);
    if (line.list->parsed()) return packer::list(line.exe, line.json);
    if (line.extract->parsed()) return packer::extract(line.exe, line.folder);
    return packer::verify(line.exe);
  } catch (const packer::InputError &e) {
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

int run(std::vector<std::string> arguments) {
  CommandLine line;
  add_commands(line);
  std::string const command = !arguments.empty() && is_command(arguments[0]) ? arguments[0] : "";
  if (arguments.empty()) return usage_error("a command is needed: pack, list, verify, info, extract or help", "");
  if (command.empty() && !arguments[0].starts_with("-"))
    return usage_error(
        "'" + arguments[0] + "' is no command: the commands are pack, list, verify, info, extract and help", "");
  if (std::optional<int> const ended = parse(line, std::move(arguments), command)) return *ended;
  return run_command(line);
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

