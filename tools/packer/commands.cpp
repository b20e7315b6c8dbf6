#include "tools/packer/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "rules/payload_format.h"
#include "tools/packer/app_tree.h"
#include "tools/packer/exe_info.h"
#include "tools/packer/extract_tree.h"
#include "tools/packer/launcher_mark.h"
#include "tools/packer/output_file.h"
#include "tools/packer/pack_limits.h"
#include "tools/packer/payload_build.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"
#include "tools/packer/pe/rebuild.h"
#include "tools/packer/progress_line.h"
#include "tools/packer/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace packer {

namespace {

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
  fs::path const built = path_from_utf8(KORBIX_PACK_BUILD_TREE_LAUNCHER);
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

/// The payload of a built exe, or an exit code: 2 when it is no usable
/// exe, 1 when it has no payload.
struct Loaded {
  pe::Bytes bytes;
  pe::Image image;
  std::span<const std::uint8_t> payload;
  bool marked = false;  // a KORBIX_LAUNCHER resource: packed into a launcher that says it is one
};

int load_built(const std::string &name, Loaded &loaded) {
  fs::path const path = path_from_utf8(name);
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
    if (!leaf && carries_launcher_mark(tree)) {
      std::fprintf(stderr, "%s: %s: a launcher with no payload: nothing has been packed into it yet\n", program,
                   name.c_str());
      return exit_failed;
    }
    if (!leaf) {
      std::fprintf(stderr,
                   "%s: %s: not a launcher of this tool: no payload resource (RT_RCDATA 27, neutral language) and "
                   "no KORBIX_LAUNCHER resource: it is %s\n",
                   program, name.c_str(), unmarked_exe_kind(loaded.image, tree).c_str());
      return exit_failed;
    }
    loaded.payload = leaf->data;
    loaded.marked = carries_launcher_mark(tree);
  } catch (const pe::Error &e) {
    throw InputError(name + ": " + e.what());
  }
  return 0;
}

/// "1 file", "2 files".
std::string counted(std::uint64_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

/// `list --json`: the records as one JSON object, the main program first.
std::string records_json(const std::string &name, const std::vector<ListedRecord> &records, bool from_list) {
  std::string out = "{\"file\": " + json_string(name) + ", \"record_list\": " + (from_list ? "true" : "false") +
                    ", \"records\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(records[i].stored_crc));
    out += std::string(i ? ", " : "") + "{\"name\": " + json_string(utf8_from_utf16(records[i].name)) +
           ", \"size\": " + std::to_string(records[i].size) + ", \"crc32\": \"" + crc + "\"}";
  }
  return out + "]}\n";
}

/// The Subsystem field of the output: the main program's own for "auto".
std::uint16_t output_subsystem(const std::string &choice, std::uint16_t main_program) {
  if (choice == "console") return pe::windows_console;
  if (choice == "gui") return pe::windows_gui;
  return main_program;
}

void print_record(const ListedRecord &record) {
  std::printf("%08x %12llu  %s\n", record.stored_crc, static_cast<unsigned long long>(record.size),
              utf8_from_utf16(record.name).c_str());
}

}  // namespace

int pack(const PackSettings &settings) {
  auto const start = std::chrono::steady_clock::now();
  fs::path const folder = path_from_utf8(settings.folder);
  fs::path const output = path_from_utf8(settings.output);
  fs::path const launcher_path =
      settings.launcher.empty() ? default_launcher() : path_from_utf8(settings.launcher);

  // Everything that can be refused is refused before the long part.
  if (same_file(output, launcher_path))
    throw InputError(display(output) + ": the output would overwrite the launcher it is made from");
  std::error_code error;
  if (fs::is_directory(output, error)) throw InputError(display(output) + ": the output is a directory");
  check_output_name(output);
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
  // Any stripped x64 exe would take a payload and never unpack it: only a
  // launcher build carries the mark.
  if (!carries_launcher_mark(resources))
    throw InputError(display(launcher_path) + ": " + not_a_launcher(image, resources));
  // Launcher builds are stripped; a launcher with its symbols was built by
  // hand and must be stripped before it can be rewritten.
  if (image.has_symbol_table)
    throw InputError(display(launcher_path) +
                     ": it carries a COFF symbol table, which launcher builds do not and the rewrite cannot keep: "
                     "strip it first");
  Branding branding(settings.branding, resources, launcher_path, output);
  std::vector<FileEntry> const files =
      collect_files(folder, path_from_utf8(settings.main_program));
  if (std::optional<std::u16string> const target = branding.planned_target())
    check_path_limits(*target, branding.planned_values(), files, branding.planned_target_shown());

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

  ProgressLine bar(!settings.quiet);
  BuiltPayload payload;
  try {
    payload = build_payload(files, options, !settings.no_index,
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
    built = pe::rebuild(image, resources, output_subsystem(settings.subsystem, payload.main_subsystem));
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": cannot pack into this launcher: " + e.what());
  }
  if (built.dropped_certificate)
    std::fprintf(stderr, "%s: note: the launcher was signed; the output carries no signature, sign it anew\n", program);
  write_atomically(output, built,
                           [&](const fs::path &written) { check_read_back(output, written, payload.container); });

  if (!settings.quiet) {
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double const ratio = payload.input_bytes
                             ? 100.0 * static_cast<double>(payload.container.size()) / static_cast<double>(payload.input_bytes)
                             : 0.0;
    std::printf("%s: %s, %llu bytes (%s) packed into a payload of %llu bytes (%s, %.1f%%) in %.1f s\n",
                display(output).c_str(), counted(files.size(), "file").c_str(),
                static_cast<unsigned long long>(payload.input_bytes),
                amount(static_cast<double>(payload.input_bytes)).c_str(),
                static_cast<unsigned long long>(payload.container.size()),
                amount(static_cast<double>(payload.container.size())).c_str(), ratio, seconds);
    std::printf("%s: unpacks into %s\n", display(output).c_str(),
                branding.stored_target().empty() ? "the launcher's compiled-in target"
                                                 : ("'" + branding.stored_target() + "'").c_str());
    if (!branding.kept_from_launcher().empty()) {
      std::string kept;
      for (const std::string &value : branding.kept_from_launcher()) kept += (kept.empty() ? "" : ", ") + value;
      std::printf("%s: kept from the launcher: %s\n", display(output).c_str(), kept.c_str());
    }
    std::printf("%s: a %s program%s\n", display(output).c_str(),
                output_subsystem(settings.subsystem, payload.main_subsystem) == pe::windows_console ? "console" : "GUI",
                settings.subsystem == "auto" ? ", as its main program is" : "");
  }
  return 0;
}

int list(const std::string &name, bool json) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  // A record list tells the records without decoding; `verify` checks it
  // against the data.
  ListedRecords const listed = read_listed_records(loaded.payload);
  if (listed.problem.empty() && listed.records) {
    if (json) {
      std::fputs(records_json(name, *listed.records, true).c_str(), stdout);
      return 0;
    }
    for (const ListedRecord &record : *listed.records) print_record(record);
    return 0;
  }
  // Decoded, the records are printed as they come; as JSON, only once all
  // of them were read.
  std::vector<ListedRecord> decoded;
  auto const each = [&](const ListedRecord &record) {
    if (json)
      decoded.push_back(record);
    else
      print_record(record);
  };
  CheckResult const result = listed.problem.empty() ? check_payload(loaded.payload, each) : CheckResult{};
  std::string const problem = listed.problem.empty() ? result.problem : listed.problem;
  if (!problem.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: damaged payload: %s\n", program, name.c_str(), problem.c_str());
    return exit_failed;
  }
  if (json) std::fputs(records_json(name, decoded, false).c_str(), stdout);
  return 0;
}

int verify(const std::string &name) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  CheckResult const result = check_payload(loaded.payload);
  std::string problem = result.problem;
  // A signature covers the checksum field, so signing tools keep it right too.
  std::uint32_t const stored = pe::stored_checksum(loaded.image);
  if (problem.empty() && stored != 0 && stored != pe::checksum({loaded.bytes}, pe::checksum_offset(loaded.image)))
    problem = "the header checksum does not match the file";
  // A launcher refuses to start with a stored configuration it cannot use.
  if (problem.empty()) {
    try {
      read_stored_config(pe::read_resources(loaded.image));
    } catch (const pe::Error &e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s: verification failed: %s\n", program, name.c_str(), problem.c_str());
    return exit_failed;
  }
  std::printf("%s: ok, %s, %llu bytes, payload of %zu bytes\n", name.c_str(),
              counted(result.records, "file").c_str(), static_cast<unsigned long long>(result.content_bytes),
              loaded.payload.size());
  if (!loaded.marked)
    std::fprintf(stderr,
                 "%s: note: %s carries no KORBIX_LAUNCHER resource: it was packed into a launcher older than that "
                 "resource, or into a program that is no launcher and would never unpack its payload\n",
                 program, name.c_str());
  return 0;
}

int extract(const std::string &name, const std::string &folder) {
  Loaded loaded;
  if (int const code = load_built(name, loaded)) return code;
  fs::path const into = path_from_utf8(folder);
  Extracted done;
  try {
    done = extract_tree(loaded.payload, into);
  } catch (const pe::Error &e) {
    std::fprintf(stderr, "%s: %s: damaged payload, nothing extracted: %s\n", program, name.c_str(), e.what());
    return exit_failed;
  }
  std::printf("%s: %s, %llu bytes, extracted into %s\n", name.c_str(), counted(done.files, "file").c_str(),
              static_cast<unsigned long long>(done.bytes), display(into).c_str());
  return 0;
}

int info(const std::string &name, bool json) {
  fs::path const path = path_from_utf8(name);
  pe::Bytes const bytes = read_file(path, "file");
  ExeInfo described;
  try {
    pe::Image const image = pe::parse(bytes);
    described = describe_exe(image);
    // An exe packed before launchers were marked still has its payload to
    // describe; one with neither is some other program.
    if (!described.marked && !described.has_payload)
      throw InputError(name + ": not a launcher of this tool: it carries neither a payload nor a KORBIX_LAUNCHER "
                              "resource: it is " +
                       unmarked_exe_kind(image, pe::read_resources(image)));
  } catch (const pe::Error &e) {
    throw InputError(name + ": " + e.what());
  }
  std::fputs((json ? info_json(name, described) : info_text(name, described)).c_str(), stdout);
  return 0;
}

}  // namespace packer
