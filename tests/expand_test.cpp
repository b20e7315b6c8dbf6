// Path template expansion and the environment layer under it, against the
// real system calls: the temporary directory, the shell folders, the
// program's own path, the process environment, and copies of the probe
// program placed where a launcher could lie.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <cstdlib>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "launcher/config.h"
#include "paths/env.h"
#include "paths/expand.h"
#include "rules/config_format.h"
#include "tests/support/files.h"
#include "tests/support/guarded_expansion.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

using namespace test_support;

namespace {

constexpr const wchar_t *parent_variable = L"KORBIX_ONEFILE_PARENT";
constexpr const wchar_t *start_variable = L"KORBIX_ONEFILE_START";

std::optional<std::wstring> read_variable(const wchar_t *name) {
  DWORD const size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD const length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

void write_variable(const wchar_t *name, const std::optional<std::wstring> &value) {
  SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

// Every case starts from a known environment and leaves it as it found it,
// so the cases also hold when the whole program runs in one process.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const wchar_t *name : names_) saved_.push_back(read_variable(name));
  }
  ~EnvironmentGuard() {
    for (size_t i = 0; i < names_.size(); ++i) write_variable(names_[i], saved_[i]);
  }
  EnvironmentGuard(const EnvironmentGuard &) = delete;
  EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

 private:
  std::vector<const wchar_t *> names_ = {parent_variable, start_variable, L"TMP", L"TEMP",
                                         L"KORBIX_TEST_VALUE"};
  std::vector<std::optional<std::wstring>> saved_;
};

class Expand : public testing::Test {
 protected:
  void SetUp() override {
    write_variable(parent_variable, std::nullopt);
    write_variable(start_variable, std::nullopt);
  }
  EnvironmentGuard guard_;
};

using Expansion = GuardedExpansion<wchar_t>;

Expansion expand(const std::wstring &path_template, size_t capacity = 4096) {
  expand_use_names(config_company(), config_product(), config_version());
  return expand_guarded(path_template, capacity);
}

std::wstring expanded(const std::wstring &path_template) {
  Expansion const result = expand(path_template);
  EXPECT_TRUE(result.ok) << utf8(path_template);
  return result.text;
}

std::wstring without_trailing_backslashes(std::wstring text) {
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

std::wstring temp_path() {
  wchar_t path[MAX_PATH + 1];
  DWORD const length = GetTempPathW(MAX_PATH + 1, path);
  return std::wstring(path, length);
}

std::wstring shell_folder(int folder) {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return L"<none>";
  return path;
}

std::wstring own_path() {
  wchar_t path[4096];
  DWORD const length = GetModuleFileNameW(nullptr, path, 4096);
  return std::wstring(path, length);
}

std::wstring own_process_id() { return std::to_wstring(GetCurrentProcessId()); }

long long system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

// ---------------------------------------------------------------------------
// Token syntax and capacity (the tables that no system decides are
// tests/native/expand_table_test.cpp's, which runs here too)

// The check of a stored template and the expansion read braces alike
// (rules/template_pieces.h): a template the check takes expands to its
// literal text and its tokens' values; one it refuses for a stray '}' or a
// '{' left open still expands as it always did.
TEST_F(Expand, TheCheckAndTheExpansionReadBracesAlike) {
  std::wstring const cache = shell_folder(CSIDL_LOCAL_APPDATA);
  struct Case {
    std::wstring path_template;
    config_format::TemplateProblem problem;
    std::optional<std::wstring> result;  // nullopt: the expansion fails
  };
  std::vector<Case> const cases = {
      {L"{CACHE_DIR}\\{COMPANY}\\{product}-{VERSION}", config_format::template_fine,
       cache + L"\\Quillory\\Mirafelt-1.6.0.0"},
      {L"{cache_dir}\\a b.c\\{Company}", config_format::template_fine, cache + L"\\a b.c\\Quillory"},
      {L"{CACHE_DIR}\\{NO_SUCH}", config_format::template_unknown_token, std::nullopt},
      {L"{CACHE_DIR}\\{}", config_format::template_unknown_token, std::nullopt},
      {L"{CACHE_DIR}\\a}b", config_format::template_stray_brace, cache + L"\\a}b"},
      {L"{CACHE_DIR}\\{COMPANY}}", config_format::template_stray_brace, cache + L"\\Quillory}"},
      {L"}{CACHE_DIR}\\a", config_format::template_stray_brace, L"}" + cache + L"\\a"},
      {L"{CACHE_DIR}\\a{b", config_format::template_open_token, cache + L"\\a"},
      {L"{CACHE_DIR}\\x{", config_format::template_open_token, cache + L"\\x"},
      {L"{CACHE_DIR}\\{x{COMPANY}", config_format::template_open_token, cache + L"\\Quillory"},
      {L"{CACHE_DIR}\\{NO{COMPANY}}", config_format::template_open_token, cache + L"\\Quillory}"},
      {L"{CACHE_DIR", config_format::template_open_token, L""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(utf8(c.path_template));
    auto const units = reinterpret_cast<const char16_t *>(c.path_template.c_str());
    std::u16string const company = config_company(), product = config_product(), version = config_version();
    config_format::TemplateValues const values = {{nullptr, company.c_str(), product.c_str(), version.c_str()},
                                                  {0, company.size(), product.size(), version.size()}};
    EXPECT_EQ(config_format::template_problem(units, c.path_template.size(), values, nullptr), c.problem);
    Expansion const result = expand(c.path_template);
    EXPECT_EQ(result.ok, c.result.has_value());
    if (c.result && result.ok) {
      EXPECT_EQ(result.text, *c.result);
    }
  }
}

TEST_F(Expand, CapacityLimitsLiteralTextAndEveryValue) {
  std::wstring const temp = temp_path();  // with its trailing backslash
  ASSERT_FALSE(temp.empty());
  std::wstring const home = shell_folder(CSIDL_PROFILE);
  std::wstring const cache = shell_folder(CSIDL_LOCAL_APPDATA);
  std::wstring const program = own_path();

  struct Case {
    std::wstring path_template;
    size_t just_fits;  // the smallest capacity that succeeds
    std::wstring result;
  };
  std::vector<Case> const cases = {
      {L"{HOME}", home.size() + 1, home},
      {L"q{CACHE_DIR}", cache.size() + 2, L"q" + cache},
      // The system writes the temporary directory with its backslash, so
      // that must fit, though the trimming gives the character back.
      {L"{TEMP}", temp.size() + 1, without_trailing_backslashes(temp)},
      {L"ab{TEMP}", temp.size() + 3, L"ab" + without_trailing_backslashes(temp)},
      {L"{PROGRAM}", program.size() + 1, program},
      {L"a{PROGRAM}", program.size() + 2, L"a" + program},
      // The whole path is expanded before it is cut.
      {L"{PROGRAM_BASE}", program.size() + 1, program.substr(0, program.size() - 4)},
      {L"{PROGRAM_DIR}", program.size() + 1, build_directory().wstring()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(utf8(c.path_template) + " in " + std::to_string(c.just_fits));
    expect_just_fits(c.path_template, c.just_fits, c.result);
  }
}

// ---------------------------------------------------------------------------
// System folders and the trimming of backslashes after them

TEST_F(Expand, SystemFoldersAreTheSystemsAndNeverEndInABackslash) {
  std::vector<std::pair<std::wstring, std::wstring>> const folders = {
      {L"{TEMP}", temp_path()},
      {L"{HOME}", shell_folder(CSIDL_PROFILE)},
      {L"{CACHE_DIR}", shell_folder(CSIDL_LOCAL_APPDATA)},
  };
  for (const auto &[token, system_value] : folders) {
    SCOPED_TRACE(utf8(token));
    ASSERT_NE(system_value, L"<none>");
    std::wstring const folder = without_trailing_backslashes(system_value);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(expanded(token), folder);
    // Only the trailing backslashes of the output at the token are
    // trimmed: those that the template writes afterwards stay.
    EXPECT_EQ(expanded(L"a\\" + token + L"\\b\\\\"), L"a\\" + folder + L"\\b\\\\");
  }
}

TEST_F(Expand, TargetDirectoryOfThisBuildHasOneBackslashBeforeEachLevel) {
  std::wstring const cache = without_trailing_backslashes(shell_folder(CSIDL_LOCAL_APPDATA));
  EXPECT_EQ(expanded(L"{CACHE_DIR}\\Quillory\\Tidewatch"), cache + L"\\Quillory\\Tidewatch");
}

// The temporary directory follows TMP, which this process can set for
// itself: a drive root, braces, a value too long for the system to give
// (then the system gives nothing), and one of backslashes only.
TEST_F(Expand, TrimmingAfterTempLooksAtTheWholeOutput) {
  struct Case {
    const char *label;
    std::wstring tmp;
    std::wstring system_gives;  // what GetTempPathW then writes
    std::wstring path_template;
    std::wstring result;
  };
  std::wstring const too_long = L"C:\\" + std::wstring(300, L'x');
  std::vector<Case> const cases = {
      {"drive root", L"C:\\", L"C:\\", L"a\\{TEMP}\\b", L"a\\C:\\b"},
      {"braces are not expanded again", L"C:\\{HOME}", L"C:\\{HOME}\\", L"{TEMP}", L"C:\\{HOME}"},
      {"nothing, after one backslash", too_long, L"", L"a\\{TEMP}", L"a"},
      {"nothing, after several backslashes", too_long, L"", L"a\\\\\\{TEMP}b", L"ab"},
      {"nothing, at the start", too_long, L"", L"\\\\{TEMP}", L""},
      {"nothing, after a slash", too_long, L"", L"a/{TEMP}", L"a/"},
      {"only backslashes", L"\\\\\\", L"\\\\\\", L"a\\\\{TEMP}", L"a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_variable(L"TMP", c.tmp);
    ASSERT_EQ(temp_path(), c.system_gives);
    EXPECT_EQ(expanded(c.path_template), c.result);
  }
}

TEST_F(Expand, TrimmingStopsAtTheStartOfTheOutputBuffer) {
  write_variable(L"TMP", L"C:\\" + std::wstring(300, L'x'));
  ASSERT_EQ(temp_path(), L"");
  wchar_t buffer[16] = {L'\\', L'\\'};
  ASSERT_TRUE(expand_path_template(buffer + 2, L"\\{TEMP}", 14));
  EXPECT_EQ(buffer[2], L'\0');
  EXPECT_EQ(buffer[0], L'\\');
  EXPECT_EQ(buffer[1], L'\\');
}

// The local application data folder comes from the user's shell folder
// settings. This case points it at the same folder with backslashes
// appended, so that the expansion stays the same for anything else that
// runs meanwhile, and puts the settings back afterwards: the one it sets,
// and the copy that the system keeps of the resolved path.
class RegistryValue {
 public:
  RegistryValue(const wchar_t *key_path, const wchar_t *value_name) : name_(value_name) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t saved[4096];
    DWORD size = sizeof saved - sizeof saved[0];
    if (RegQueryValueExW(key_, name_, nullptr, &type_, reinterpret_cast<BYTE *>(saved), &size) ==
        ERROR_SUCCESS) {
      saved[size / sizeof saved[0]] = L'\0';
      saved_ = std::wstring(saved);
    }
  }
  ~RegistryValue() {
    if (key_ == nullptr) return;
    if (saved_)
      set(type_, *saved_);
    else
      RegDeleteValueW(key_, name_);
    RegCloseKey(key_);
  }
  RegistryValue(const RegistryValue &) = delete;
  RegistryValue &operator=(const RegistryValue &) = delete;
  bool opened() const { return key_ != nullptr; }
  void set(DWORD type, const std::wstring &value) {
    RegSetValueExW(key_, name_, 0, type, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

 private:
  const wchar_t *name_;
  HKEY key_ = nullptr;
  DWORD type_ = REG_EXPAND_SZ;
  std::optional<std::wstring> saved_;
};

TEST_F(Expand, TrimmingAfterCacheDirRemovesTheBackslashesTheSystemGives) {
  std::wstring const cache = without_trailing_backslashes(shell_folder(CSIDL_LOCAL_APPDATA));
  RegistryValue const resolved(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                               L"Local AppData");
  RegistryValue setting(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                        L"Local AppData");
  ASSERT_TRUE(setting.opened());
  setting.set(REG_EXPAND_SZ, cache + L"\\\\");
  ASSERT_EQ(shell_folder(CSIDL_LOCAL_APPDATA), cache + L"\\\\");
  EXPECT_EQ(expanded(L"{CACHE_DIR}"), cache);
  EXPECT_EQ(expanded(L"{CACHE_DIR}\\Quillory\\Tidewatch"), cache + L"\\Quillory\\Tidewatch");
}

// ---------------------------------------------------------------------------
// The program's own path

TEST_F(Expand, ProgramTokensInThisProcess) {
  std::wstring const program = own_path();
  ASSERT_GT(program.size(), 4u);
  EXPECT_EQ(expanded(L"{PROGRAM}"), program);
  EXPECT_EQ(expanded(L"{PROGRAM_BASE}"), program.substr(0, program.size() - 4));
  EXPECT_EQ(expanded(L"{PROGRAM_DIR}"), build_directory().wstring());
  EXPECT_EQ(expanded(L"{PROGRAM_DIR}\\x\\{PROGRAM_BASE}.y"),
            build_directory().wstring() + L"\\x\\" + program.substr(0, program.size() - 4) + L".y");
}

/// What the probe at `probe` expands `path_template` to (capacity 4096), in UTF-8;
/// nullopt when it fails.
std::optional<std::string> probe_expand(const fs::path &probe, const std::wstring &path_template,
                                        const RunOptions &options = {}) {
  RunResult const result = run_process(probe.wstring(), {L"expand", L"4096", path_template}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.err, "");
  if (result.out == "fail\r\n") return std::nullopt;
  if (result.out.rfind("ok:", 0) != 0 || result.out.size() < 5 ||
      result.out.compare(result.out.size() - 2, 2, "\r\n") != 0) {
    ADD_FAILURE() << "unexpected probe output: " << result.out;
    return std::nullopt;
  }
  return result.out.substr(3, result.out.size() - 5);
}

TEST(ExpandProgramPath, BaseAndDirectoryOfProgramsWithOtherNames) {
  fs::path const directory = fresh_directory(L"expand-program-\x00e9");
  struct Case {
    const wchar_t *file;
    const wchar_t *base;  // {PROGRAM_BASE} relative to the directory
  };
  std::vector<Case> const cases = {
      {L"Tool.EXE", L"Tool"},
      {L"tool.Exe.exe", L"tool.Exe"},
      {L"tool.exe.bin", L"tool.exe.bin"},
      {L"toolexe", L"toolexe"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(utf8(c.file));
    fs::path const program = directory / c.file;
    fs::copy_file(build_directory() / L"probe.exe", program, fs::copy_options::overwrite_existing);
    EXPECT_EQ(probe_expand(program, L"{PROGRAM}"), utf8(program.wstring()));
    EXPECT_EQ(probe_expand(program, L"{PROGRAM_BASE}"), utf8((directory / c.base).wstring()));
    EXPECT_EQ(probe_expand(program, L"{PROGRAM_DIR}"), utf8(directory.wstring()));
  }
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

TEST(ExpandProgramPath, AtADriveRootTheDirectoryIsTheDriveAlone) {
  std::wstring const name = L"korbix-probe-" + own_process_id();
  fs::path const program = L"C:\\" + name + L".EXE";
  fs::copy_file(build_directory() / L"probe.exe", program, fs::copy_options::overwrite_existing);
  EXPECT_EQ(probe_expand(program, L"{PROGRAM_DIR}"), "C:");
  EXPECT_EQ(probe_expand(program, L"{PROGRAM_BASE}"), "C:\\" + utf8(name));
  EXPECT_EQ(probe_expand(program, L"[{PROGRAM_DIR}\\{COMPANY}]"), "[C:\\Quillory]");
  std::error_code ignored;
  fs::remove(program, ignored);
}

// ---------------------------------------------------------------------------
// {PID} and {TIME}

TEST_F(Expand, PidOfAProbeWithoutTheVariableIsItsOwnId) {
  RunOptions options;
  options.environment = {{parent_variable, std::nullopt}};
  RunResult const result =
      run_process((build_directory() / L"probe.exe").wstring(), {L"expand", L"64", L"{PID}"}, options);
  EXPECT_EQ(result.out, "ok:" + std::to_string(result.process_id) + "\r\n");
}

// The values that count as unset, and a later expansion finding the stored
// time, are tests/native/expand_table_test.cpp's table, which runs here
// too: this is what only Windows shows, the system's own clock and a
// process started afterwards finding the time.
TEST_F(Expand, TimeWithoutTheVariableIsTheSystemClockAndReachesALaterProcess) {
  write_variable(start_variable, std::nullopt);
  long long const earliest = system_time();
  std::wstring const time = expanded(L"{TIME}");
  long long const latest = system_time();
  ASSERT_FALSE(time.empty());
  for (wchar_t c : time) ASSERT_TRUE(iswdigit(c)) << utf8(time);
  long long const value = std::stoll(time);
  EXPECT_GE(value, earliest);
  EXPECT_LE(value, latest);
  EXPECT_EQ(read_variable(start_variable), time);
  EXPECT_EQ(probe_expand(build_directory() / L"probe.exe", L"{TIME}"), utf8(time));
}

// ---------------------------------------------------------------------------
// The environment layer

/// The environment layer's reads as the wchar_t text that this system's
/// calls hold: the same UTF-16 units.
wchar_t *lookup(const char *name) { return reinterpret_cast<wchar_t *>(lookup_env(name)); }
wchar_t *lookup_wide(const wchar_t *name) {
  return reinterpret_cast<wchar_t *>(lookup_env_w(reinterpret_cast<const char16_t *>(name)));
}

class Environment : public testing::Test {
 protected:
  EnvironmentGuard guard_;
};

TEST_F(Environment, ValuesAsReadByBothLookups) {
  struct Case {
    const char *label;
    std::optional<std::wstring> value;
    bool read;  // whether the lookups give the value
  };
  // Wine cuts a longer value to 32766 characters when a process sets it
  // for itself; longer values come from a new process's environment block,
  // in EnvironmentOfANewProcess below.
  std::vector<Case> const cases = {
      {"unset", std::nullopt, false},
      {"empty", L"", false},
      {"one character", L"x", true},
      {"wide characters and braces", L"\x00e9\x4e2d{TEMP}=\\", true},
      {"32766 characters", std::wstring(32765, L'v') + L"w", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_variable(L"KORBIX_TEST_VALUE", c.value);
    if (c.value) {
      ASSERT_TRUE(read_variable(L"KORBIX_TEST_VALUE") == c.value);  // the system keeps it whole
    }
    wchar_t *const narrow_read = lookup("KORBIX_TEST_VALUE");
    wchar_t *const wide_read = lookup_wide(L"KORBIX_TEST_VALUE");
    if (c.read) {
      ASSERT_NE(narrow_read, nullptr);
      ASSERT_NE(wide_read, nullptr);
      EXPECT_TRUE(std::wstring(narrow_read) == *c.value);
      EXPECT_TRUE(std::wstring(wide_read) == *c.value);
      EXPECT_NE(narrow_read, wide_read);  // each read is a copy of its own
    } else {
      EXPECT_EQ(narrow_read, nullptr);
      EXPECT_EQ(wide_read, nullptr);
    }
    free(narrow_read);
    free(wide_read);
  }
}

TEST_F(Environment, CopyStaysAsItWasWhenTheVariableChanges) {
  set_env("KORBIX_TEST_VALUE", L"first");
  wchar_t *const first = lookup("KORBIX_TEST_VALUE");
  ASSERT_NE(first, nullptr);
  set_env("KORBIX_TEST_VALUE", L"second, longer than the first");
  wchar_t *const second = lookup("KORBIX_TEST_VALUE");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::wstring(first), L"first");
  EXPECT_EQ(std::wstring(second), L"second, longer than the first");
  free(first);
  free(second);
}

TEST_F(Environment, SetIsSeenHereAndByAProcessStartedAfterwards) {
  set_env("KORBIX_ONEFILE_PARENT", L"31337");
  EXPECT_EQ(read_variable(parent_variable), L"31337");
  EXPECT_EQ(probe_expand(build_directory() / L"probe.exe", L"{PID}"), "31337");
  set_env("KORBIX_ONEFILE_PARENT", L"");
  EXPECT_EQ(lookup("KORBIX_ONEFILE_PARENT"), nullptr);
}

// A value of 32767 characters fills the read buffer with its terminator;
// one more character and it reads as unset. The probe shows what its
// {TIME} read: the output is cut short when printed, so the capacity tells
// the length of the value.
TEST(EnvironmentOfANewProcess, LongestValueIsReadWholeAndALongerOneAsUnset) {
  fs::path const probe = build_directory() / L"probe.exe";
  auto run = [&](const std::wstring &value, const wchar_t *capacity) {
    RunOptions options;
    options.environment = {{start_variable, value}};
    RunResult const result = run_process(probe.wstring(), {L"expand", capacity, L"{TIME}"}, options);
    EXPECT_EQ(result.exit_code, 0u);
    return result.out;
  };
  std::wstring const longest = L"1" + std::wstring(32766, L'7');
  std::string const shown = run(longest, L"32768");
  EXPECT_EQ(shown.substr(0, 8), "ok:17777");
  EXPECT_EQ(run(longest, L"32767"), "fail\r\n");

  // Too long: the probe takes the time of its own instead.
  long long const earliest = system_time();
  std::string const longer = run(longest + L"7", L"32768");
  long long const latest = system_time();
  ASSERT_GT(longer.size(), 5u);
  ASSERT_EQ(longer.substr(0, 3), "ok:");
  long long const time = std::stoll(longer.substr(3));
  EXPECT_GE(time, earliest);
  EXPECT_LE(time, latest);
}

}  // namespace
