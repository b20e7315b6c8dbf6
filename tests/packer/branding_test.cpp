// Branded exes under Wine: the launcher unpacks into the template that was
// packed, with the names that were packed, gives its child the usual
// variables, keeps its branding through a repack, and refuses a stored
// configuration it cannot use before it unpacks anything.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/packer/ico_writer.h"
#include "tests/packer/packer_support.h"

namespace {

using namespace packer_test;

const fs::path &prefix = wine_prefix;

/// A folder of the prefix's user: the first of `candidates` that exists.
fs::path user_folder(std::initializer_list<const char *> candidates) {
  for (const auto &user : fs::directory_iterator(prefix / "drive_c" / "users"))
    for (const char *below : candidates)
      if (user.path().filename() != "Public" && fs::is_directory(user.path() / below)) return user.path() / below;
  return {};
}

fs::path local_app_data() { return user_folder({"AppData/Local"}); }

/// The stamp that a listed start leaves beside its target directory.
/// Whether `path` is one of the launcher's own names beside a tree: its
/// stamp, or a family's record and running mark.
bool is_beside_tree(const fs::path &path) {
  std::string const extension = path.extension().string();
  return extension == ".korbix-stamp" || extension == ".korbix-version" || extension == ".korbix-running";
}
/// A name of the launcher's own beside a tree: its stamp, the record of a
/// version and its running mark.
bool is_launcher_own(const fs::path &path) { return path.extension().string().rfind(".korbix-", 0) == 0; }
fs::path launcher_tests_directory(const std::string &id) {
  return user_folder({"Temp", "AppData/Local/Temp"}) / "korbix-launcher-tests" / id;
}

/// A line of the sample program's output, which Windows ends with CR LF.
std::string line(const std::string &text) { return text + "\r\n"; }

fs::path make_app(const fs::path &dir, const std::string &greeting) {
  fs::path const app = dir / "app";
  fs::create_directories(app);
  fs::copy_file(windows_build / "sample_app.exe", app / "Rocket.exe", fs::copy_options::overwrite_existing);
  write_bytes(app / "data" / "greeting.txt", greeting);
  write_bytes(app / "lib" / "Ünïcødé.txt", "unicode\n");
  return app;
}

Result pack(const fs::path &dir, const fs::path &app, const fs::path &launcher, const fs::path &out,
            const std::vector<std::string> &options) {
  std::vector<std::string> arguments{packer_exe.string(), "pack", app.string(), "Rocket.exe", "-o", out.string(),
                                     "--launcher", launcher.string(), "-q"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return run(arguments, dir);
}

Result start(const fs::path &dir, const fs::path &exe, const std::vector<std::string> &extra_environment = {}) {
  std::vector<std::string> environment = wine_environment();
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  return run(under_wine({exe.string(), "first argument", "--exit-code=7"}), dir, environment);
}

/// A Linux path as the sample program prints it: on drive Z:, every
/// backslash shown doubled.
std::string as_printed(const fs::path &path) {
  std::string out = "Z:";
  for (char c : path.string()) out += c == '/' ? std::string("\\\\") : std::string(1, c);
  return out;
}

void expect_tree(const fs::path &app, const fs::path &unpacked) {
  ASSERT_TRUE(fs::is_directory(unpacked)) << unpacked << " was not unpacked";
  EXPECT_EQ(files_below(unpacked), files_below(app));
  for (const std::string &name : files_below(app))
    EXPECT_TRUE(read_bytes(unpacked / name) == read_bytes(app / name)) << name;
}

TEST(BrandingWine, BrandedExeUnpacksIntoItsTemplateAndKeepsItThroughARepack) {
  NEED_WINE();
  fs::path const dir = fresh_directory("branded");
  fs::path const app = make_app(dir / "one", "first tree");
  write_bytes(dir / "rocket.ico", ico_writer::ico_file(ico_writer::two_images()));
  fs::path const target = local_app_data() / "Acme" / "Rocket" / "2.0.1.0";
  fs::remove_all(local_app_data() / "Acme" / "Rocket");

  Result packed = pack(dir, app, windows_build / "launcher.exe", dir / "Rocket.exe",
                       {"--target", "{CACHE_DIR}\\Acme\\Rocket\\{VERSION}", "--company", "Acme", "--product", "Rocket",
                        "--version", "2.0.1.0", "--icon", (dir / "rocket.ico").string()});
  ASSERT_EQ(packed.code, 0) << packed.err;
  Result r = start(dir, dir / "Rocket.exe");
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_NE(r.out.find(line("argument 1: first argument")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line("KORBIX_ONEFILE_DIRECTORY: " + as_printed(dir))), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line("KORBIX_ORIGINAL_ARGV0: " + as_printed(dir / "Rocket.exe"))), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("KORBIX_ONEFILE_PARENT: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("KORBIX_ONEFILE_PARENT: (unset)"), std::string::npos) << r.out;
  // The child found its data beside itself, in the packed template's directory.
  EXPECT_NE(r.out.find(line("data: first tree")), std::string::npos) << r.out;
  expect_tree(app, target);

  // Packed again with no branding: another tree, the same place.
  fs::path const second = make_app(dir / "two", "second tree");
  ASSERT_EQ(pack(dir, second, dir / "Rocket.exe", dir / "Rocket-2.exe", {}).code, 0);
  Result again = start(dir, dir / "Rocket-2.exe");
  EXPECT_EQ(again.code, 7) << again.out << again.err;
  EXPECT_NE(again.out.find(line("data: second tree")), std::string::npos) << again.out;
  expect_tree(second, target);
  fs::remove_all(local_app_data() / "Acme" / "Rocket");
}

TEST(BrandingWine, ANewVersionUnpacksBesideTheOld) {
  NEED_WINE();
  fs::path const dir = fresh_directory("versions");
  fs::path const app = make_app(dir, "versioned");
  fs::path const versions = local_app_data() / "Acme" / "Versions";
  fs::remove_all(versions);
  std::vector<std::string> const options{"--target", "{CACHE_DIR}\\{COMPANY}\\Versions\\{VERSION}", "--company",
                                         "Acme", "--version", "1.0.0.0"};
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "one.exe", options).code, 0);
  ASSERT_EQ(start(dir, dir / "one.exe").code, 7);
  // Only the version is given anew: the template and the company stay.
  ASSERT_EQ(pack(dir, app, dir / "one.exe", dir / "two.exe", {"--version", "1.1.0.0"}).code, 0);
  Result r = start(dir, dir / "two.exe");
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  expect_tree(app, versions / "1.0.0.0");
  expect_tree(app, versions / "1.1.0.0");
  fs::remove_all(versions);
}

/// Where the stored configuration lies in an exe and where its fields
/// are, found by walking its layout from the last "KCFG".
struct StoredAt {
  std::size_t start = 0, size = 0;
  std::vector<std::size_t> field_units;  // offset of each stored field's first unit
};

StoredAt find_stored(const Bytes &bytes) {
  std::string const text(bytes.begin(), bytes.end());
  StoredAt at;
  at.start = text.rfind("KCFG");
  if (at.start == std::string::npos) return {};
  std::size_t p = at.start + 8;
  unsigned const fields = bytes[at.start + 6];
  for (unsigned f = 0; f < 5; ++f) {
    if (!(fields & (1u << f))) continue;
    std::size_t const units = bytes[p] | bytes[p + 1] << 8;
    at.field_units.push_back(p + 2);
    p += 2 + 2 * units;
  }
  at.size = p + 4 - at.start;
  return at;
}

void write_units(Bytes &bytes, std::size_t at, const std::string &ascii) {
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    bytes[at + 2 * i] = static_cast<std::uint8_t>(ascii[i]);
    bytes[at + 2 * i + 1] = 0;
  }
}

void fix_crc(Bytes &bytes, const StoredAt &at) {
  auto const crc = static_cast<std::uint32_t>(crc32_z(0, bytes.data() + at.start, at.size - 4));
  for (int i = 0; i < 4; ++i) bytes[at.start + at.size - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(BrandingWine, UnusableStoredConfigurationEndsTheStartBeforeUnpacking) {
  NEED_WINE();
  fs::path const dir = fresh_directory("unusable");
  fs::path const app = make_app(dir, "never unpacked");
  // Five fields: the template, the company, the product (from the file
  // name), the version and the options; the template names a directory
  // with the company.
  std::string const stored_template = "{TEMP}\\korbix-launcher-tests\\{PID}\\{COMPANY}";
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "good.exe",
                 {"--target", stored_template, "--company", "Acme", "--version", "2.0.1.0", "--error-box"})
                .code,
            0);
  Bytes const good = read_bytes(dir / "good.exe");
  StoredAt const at = find_stored(good);
  ASSERT_EQ(at.field_units.size(), 5u);

  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *message;
  };
  std::string const outside = "C:\\Windows\\Temp\\" + std::string(stored_template.size() - 16, 'x');
  std::vector<Case> const cases{
      {"a changed byte", [&](Bytes &b) { b[at.field_units[0]] ^= 0x01; }, "Error, the stored configuration is damaged."},
      {"a later format", [&](Bytes &b) { b[at.start + 4] = 2; fix_crc(b, at); },
       "Error, the stored configuration is of a format this launcher does not read."},
      {"a template outside the user's folders", [&](Bytes &b) { write_units(b, at.field_units[0], outside); fix_crc(b, at); },
       "Error, the stored configuration holds an unsafe target directory template."},
      {"a company with a control character", [&](Bytes &b) { write_units(b, at.field_units[1], "Ac\x01e"); fix_crc(b, at); },
       "Error, the stored configuration holds an unsafe company name."},
      {"a company that climbs where it names a directory",
       [&](Bytes &b) { write_units(b, at.field_units[1], "..\\x"); fix_crc(b, at); },
       "Error, the stored configuration holds an unsafe target directory template."},
      {"a company that makes a device name", [&](Bytes &b) { write_units(b, at.field_units[1], "COM1"); fix_crc(b, at); },
       "Error, the stored configuration holds an unsafe target directory template."},
      {"a forward slash in the template", [&](Bytes &b) { write_units(b, at.field_units[0], "{TEMP}/"); fix_crc(b, at); },
       "Error, the stored configuration holds an unsafe target directory template."},
      {"a version that is no version", [&](Bytes &b) { write_units(b, at.field_units[3], "2.0.1.x"); fix_crc(b, at); },
       "Error, the stored configuration holds a version that is not four numbers."},
      {"an option the launcher does not know", [&](Bytes &b) { write_units(b, at.field_units[4], "error-bog"); fix_crc(b, at); },
       "Error, the stored configuration holds an option this launcher does not know."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.damage(bytes);
    fs::path const exe = dir / ("case-" + std::to_string(i) + ".exe");
    write_bytes(exe, std::string(bytes.begin(), bytes.end()));
    std::string const id = std::to_string(getpid()) + std::to_string(500 + i);
    Result r = start(dir, exe, {"KORBIX_ONEFILE_PARENT=" + id});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    std::string const said = r.out + r.err;
    EXPECT_EQ(said, std::string(c.message) + "\r\n");
    EXPECT_FALSE(fs::exists(launcher_tests_directory(id))) << "unpacked in spite of it";
  }
  // The sound one starts.
  std::string const id = std::to_string(getpid()) + "599";
  Result r = start(dir, dir / "good.exe", {"KORBIX_ONEFILE_PARENT=" + id});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  expect_tree(app, launcher_tests_directory(id) / "Acme");
  fs::remove_all(launcher_tests_directory(id));
}

TEST(BrandingWine, PublishersNamesThatNameNoDirectoryStart) {
  NEED_WINE();
  fs::path const dir = fresh_directory("real-names");
  fs::path const app = make_app(dir, "real names");
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "Rocket.exe",
                 {"--company", "Acme Inc.", "--product", "Rocket: Deluxe", "--target",
                  "{TEMP}\\korbix-launcher-tests\\{PID}\\real-names"})
                .code,
            0);
  std::string const id = std::to_string(getpid()) + "700";
  Result r = start(dir, dir / "Rocket.exe", {"KORBIX_ONEFILE_PARENT=" + id});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  expect_tree(app, launcher_tests_directory(id) / "real-names");
  fs::remove_all(launcher_tests_directory(id));
}

TEST(BrandingWine, PortableTemplatesUnpackBesideTheExe) {
  NEED_WINE();
  fs::path const dir = fresh_directory("portable");
  fs::path const app = make_app(dir, "portable");
  struct Case {
    const char *target;
    const char *unpacked;  // beside the exe, Stick.exe
  };
  for (const Case &c : {Case{"{PROGRAM_DIR}\\Rocket-data", "Rocket-data"},
                        Case{"{PROGRAM_BASE}-data\\{VERSION}", "Stick-data/0.0.0.0"}}) {
    SCOPED_TRACE(c.target);
    fs::path const stick = dir / "stick";
    fs::remove_all(stick);
    fs::create_directories(stick);
    Result packed = pack(dir, app, windows_build / "launcher.exe", stick / "Stick.exe", {"--target", c.target});
    ASSERT_EQ(packed.code, 0) << packed.err;
    Result r = start(dir, stick / "Stick.exe");
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    EXPECT_NE(r.out.find(line("data: portable")), std::string::npos) << r.out;
    expect_tree(app, stick / c.unpacked);
  }
}

TEST(BrandingWine, UnbrandedPacksOfTwoApplicationsUnpackApart) {
  NEED_WINE();
  fs::path const dir = fresh_directory("unbranded-apart");
  fs::path const one = make_app(dir / "one", "first application");
  fs::path const two = make_app(dir / "two", "second application");
  fs::path const folder = local_app_data() / "korbix-onefile";
  // Trees a run that failed left behind have the names this run makes.
  std::set<std::string> before;
  if (fs::is_directory(folder))
    for (const auto &entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("Rocket-", 0) == 0)
        fs::remove_all(entry.path());
      else
        before.insert(entry.path().filename().string());
    }
  for (const fs::path &app : {one, two}) ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", app.parent_path() / "Rocket.exe", {}).code, 0);
  for (const fs::path &app : {one, two}) {
    Result r = start(dir, app.parent_path() / "Rocket.exe");
    EXPECT_EQ(r.code, 7) << r.out << r.err;
  }
  // Each started with its own data: neither wrote over the other.
  Result first = start(dir, one.parent_path() / "Rocket.exe");
  EXPECT_NE(first.out.find(line("data: first application")), std::string::npos) << first.out;
  // Two trees, each with its stamp (and record, and running mark) beside it.
  std::vector<fs::path> made;
  for (const auto &entry : fs::directory_iterator(folder))
    if (!before.count(entry.path().filename().string()) && !is_launcher_own(entry.path())) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 2u);
  for (const fs::path &path : made) {
    EXPECT_EQ(path.filename().string().rfind("Rocket-", 0), 0u) << path;
    EXPECT_TRUE(fs::exists(path.string() + ".korbix-version")) << "an automatic target makes a family";
    fs::remove_all(path);
    for (const char *suffix : {".korbix-stamp", ".korbix-version", ".korbix-running"}) fs::remove(path.string() + suffix);
  }
}

TEST(BrandingWine, StoredTemplateThatCannotBeExpandedEndsAsACompiledOneDoes) {
  NEED_WINE();
  fs::path const dir = fresh_directory("unexpandable");
  fs::path const app = make_app(dir, "never unpacked");
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "pid.exe",
                 {"--target", "{TEMP}\\korbix-launcher-tests\\{PID}"})
                .code,
            0);
  // {PID} takes KORBIX_ONEFILE_PARENT, digits that do not fit the path.
  Result r = start(dir, dir / "pid.exe", {"KORBIX_ONEFILE_PARENT=" + std::string(5000, '7')});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "Error, couldn't runtime expand spec '{TEMP}\\korbix-launcher-tests\\{PID}'.\r\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.code, 2);  // ended by abort, as a compiled-in template that cannot be expanded is
  // Nothing was made: a name that long cannot even be asked for on Linux.
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(launcher_tests_directory(""), error))
    EXPECT_NE(entry.path().filename().string().substr(0, 100), std::string(100, '7'));
}

TEST(BrandingWine, InheritedValuesNotInTheLaunchersFormCountAsUnset) {
  NEED_WINE();
  fs::path const dir = fresh_directory("inherited");
  fs::path const app = make_app(dir, "inherited");
  std::string const company = "KorbixInherited" + std::to_string(getpid());
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "time.exe",
                 {"--target", "{CACHE_DIR}\\" + company + "\\{TIME}"})
                .code,
            0);
  fs::path const escaped = prefix / "drive_c" / ("escaped_time" + std::to_string(getpid()));
  Result const r = start(dir, dir / "time.exe",
                         {"KORBIX_ONEFILE_START=..\\..\\..\\..\\..\\..\\..\\" + escaped.filename().string()});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_FALSE(fs::exists(escaped)) << "unpacked outside the template's folder";
  // One directory below the company's, named by the launcher's own time.
  std::vector<fs::path> below;
  for (const auto &entry : fs::directory_iterator(local_app_data() / company))
    if (!is_beside_tree(entry.path())) below.push_back(entry.path());
  ASSERT_EQ(below.size(), 1u);
  EXPECT_TRUE(fs::exists(below[0].string() + ".korbix-version")) << "a tree per run is of a family";
  std::string const time = below[0].filename().string();
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
  expect_tree(app, below[0]);
  fs::remove_all(local_app_data() / company);
  fs::remove_all(escaped);
}

/// The fields stored (their bits) and the option words of a packed exe.
struct StoredOptions {
  unsigned fields = 0;
  std::string words;
};

StoredOptions stored_options(const Bytes &bytes) {
  StoredAt const at = find_stored(bytes);
  StoredOptions stored;
  stored.fields = bytes[at.start + 6] | bytes[at.start + 7] << 8;
  if (stored.fields & 0x10) {
    std::size_t const units_at = at.field_units.back();
    std::size_t const units = bytes[units_at - 2] | bytes[units_at - 1] << 8;
    for (std::size_t u = 0; u < units; ++u) stored.words += static_cast<char>(bytes[units_at + 2 * u]);
  }
  return stored;
}

TEST(BrandingWine, LaunchOptionsAreStoredWhenGivenAndKeptThroughARepack) {
  NEED_WINE();
  fs::path const dir = fresh_directory("options");
  fs::path const app = make_app(dir, "options");
  struct Step {
    const char *from;  // the exe packed into: "" for the plain launcher
    const char *to;
    std::vector<std::string> options;
    bool company;  // whether {COMPANY} is stored
    const char *words;
  };
  // The plain launcher holds the placeholder names, so a pack into it gets
  // names of its own (a company among them) from the first step on.
  // Each packs into the exe of the step before it, so what it does not give
  // must come through from there.
  std::vector<Step> const steps = {
      {"", "box.exe", {"--error-box"}, true, "error-box"},
      {"box.exe", "content.exe", {"--check", "content"}, true, "error-box check-content"},
      {"content.exe", "branded.exe", {"--company", "Acme"}, true, "error-box check-content"},
      {"branded.exe", "plain-again.exe", {}, true, "error-box check-content"},
      {"plain-again.exe", "stamp.exe", {"--check", "stamp"}, true, "error-box"},
      {"content.exe", "no-box.exe", {"--no-error-box"}, true, "check-content"},
      {"stamp.exe", "none.exe", {"--no-error-box"}, true, ""},
      {"none.exe", "none-again.exe", {"--no-error-box", "--check", "stamp"}, true, ""},
      {"stamp.exe", "progress.exe", {"--progress"}, true, "error-box progress"},
      {"progress.exe", "progress-kept.exe", {"--check", "content"}, true, "error-box check-content progress"},
      {"progress-kept.exe", "no-progress.exe", {"--no-progress"}, true, "error-box check-content"},
      {"", "content-only.exe", {"--check", "content"}, true, "check-content"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.to);
    fs::path const from = *step.from ? dir / step.from : windows_build / "launcher.exe";
    Result const packed = pack(dir, app, from, dir / step.to, step.options);
    ASSERT_EQ(packed.code, 0) << packed.err;
    StoredOptions const stored = stored_options(read_bytes(dir / step.to));
    EXPECT_EQ((stored.fields & 0x02) != 0, step.company);
    EXPECT_EQ(stored.words, step.words);
    Result const verified = run({packer_exe.string(), "verify", (dir / step.to).string()}, dir);
    EXPECT_EQ(verified.code, 0) << verified.err;
  }
  // A mode it does not know is refused before anything is written.
  Result const refused = pack(dir, app, windows_build / "launcher.exe", dir / "fast.exe", {"--check", "fast"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("--check"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_FALSE(fs::exists(dir / "fast.exe"));
  Result const both = pack(dir, app, dir / "box.exe", dir / "both.exe", {"--error-box", "--no-error-box"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "korbix-pack: error: --error-box and --no-error-box: give one of them, the other undoes it\n");
  EXPECT_FALSE(fs::exists(dir / "both.exe"));

  // With its line read, an exe with the options starts as any other.
  std::string const id = std::to_string(getpid()) + "700";
  ASSERT_EQ(pack(dir, app, dir / "content.exe", dir / "runs.exe", {"--target", "{TEMP}\\korbix-launcher-tests\\{PID}"})
                .code,
            0);
  Result const r = start(dir, dir / "runs.exe", {"KORBIX_ONEFILE_PARENT=" + id});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  expect_tree(app, launcher_tests_directory(id));
  fs::remove_all(launcher_tests_directory(id));
}

}  // namespace
