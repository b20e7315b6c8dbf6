// The launcher under faults, run for real: a full disk, kills at many points
// of a first start, obstacles in the tree, files that other processes hold,
// two starts at once, names beyond ASCII and the 260-character limit, and a
// file of more than 4 GiB. Each failed start must give one "Error, " line and
// exit code 2, leave what was in place as it was, and the next start (once
// the obstacle is gone) must make the tree whole.
//
// Some faults need the Linux side of Wine: a size-limited or read-only tmpfs
// and the immutable attribute (which stops root, who ignores mode bits). The
// tests reach it through Wine's Z: drive with /bin/sh and skip, saying why,
// where that is not possible.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "payload/payload_writer.h"
#include "tests/support/launcher_files.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// ---------------------------------------------------------------- helpers


const Bytes &sample_app() {
  static Bytes const content = read_file(build_directory() / L"sample_app.exe");
  return content;
}

std::u16string u16(const std::wstring &text) { return std::u16string(text.begin(), text.end()); }
std::wstring wstr(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }

/// Adds the list that the sample application's --verify checks: every
/// record so far, ASCII names only (the application reads them as such).
void add_verify_list(std::vector<Record> *records) {
  std::string list;
  for (const Record &record : *records) {
    char line[64];
    snprintf(line, sizeof line, "%08lx %llu ",
             static_cast<unsigned long>(crc32_z(0, record.content.data(), record.content.size())),
             static_cast<unsigned long long>(record.content.size()));
    list += line + std::string(record.name.begin(), record.name.end()) + "\n";
  }
  records->push_back({u"list.txt", bytes_of(list)});
}

Bytes fast_payload(const std::vector<Record> &records) {
  payload_writer::FrameOptions fast;
  fast.level = 1;
  return payload_writer::write_payload(records, fast);
}

using Tree = std::vector<std::pair<std::wstring, Bytes>>;

Tree expected_tree(const std::vector<Record> &records, const Tree &extra = {}) {
  Tree files = extra;
  for (const Record &record : records) files.emplace_back(wstr(record.name), record.content);
  std::sort(files.begin(), files.end());
  return files;
}

bool child_found_an_exact_tree(const RunResult &result) {
  return !result.timed_out && result.exit_code == 0 && result.err.empty() &&
         result.out.find(", 0 differ") != std::string::npos;
}

std::string open_for_writing_error(const fs::path &path) {
  return "Error, failed to open '" + utf8(path.wstring()) + "' for writing.\r\n";
}

std::map<std::wstring, FILETIME> write_times(const fs::path &root) {
  std::map<std::wstring, FILETIME> times;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data))
      times[fs::relative(entry.path(), root).wstring()] = data.ftLastWriteTime;
  }
  return times;
}

/// Whether every file of `before` but `except` kept its write time.
bool kept_times(const std::map<std::wstring, FILETIME> &before, const std::map<std::wstring, FILETIME> &after,
                const std::wstring &except) {
  for (const auto &[name, time] : before) {
    if (name == except) continue;
    auto const other = after.find(name);
    if (other == after.end() || CompareFileTime(&time, &other->second) != 0) return false;
  }
  return true;
}

bool same_times(const std::map<std::wstring, FILETIME> &a, const std::map<std::wstring, FILETIME> &b) {
  if (a.size() != b.size()) return false;
  for (const auto &[name, time] : a) {
    auto const other = b.find(name);
    if (other == b.end() || CompareFileTime(&time, &other->second) != 0) return false;
  }
  return true;
}

/// Every file below `root` with its content and write time, read with the
/// system's own calls and the "\\?\" form: the C runtime's directory
/// functions stop at 260 characters, and stumble over some names beyond the
/// Basic Multilingual Plane under Wine.
struct Found {
  Bytes content;
  FILETIME written;
};

void walk(const std::wstring &root, const std::wstring &relative, std::map<std::wstring, Found> *files) {
  WIN32_FIND_DATAW found;
  std::wstring const directory = L"\\\\?\\" + root + (relative.empty() ? L"" : L"\\" + relative);
  HANDLE const search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring const name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring const child = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      walk(root, child, files);
      continue;
    }
    HANDLE const file = CreateFileW((directory + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    Bytes content(found.nFileSizeLow);
    DWORD got = 0;
    if (file != INVALID_HANDLE_VALUE) {
      if (!content.empty()) ReadFile(file, content.data(), found.nFileSizeLow, &got, nullptr);
      CloseHandle(file);
    }
    content.resize(got);
    (*files)[child] = {content, found.ftLastWriteTime};
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::map<std::wstring, Found> walk(const fs::path &root) {
  std::map<std::wstring, Found> files;
  walk(root.wstring(), L"", &files);
  return files;
}


/// Moves every write time of the tree an hour back, so that a rewrite in
/// the same second still shows.
void age_tree(const fs::path &root) {
  for (const auto &[name, found] : walk(root)) {
    HANDLE const file = CreateFileW((L"\\\\?\\" + (root / name).wstring()).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    ULARGE_INTEGER value{{time.dwLowDateTime, time.dwHighDateTime}};
    value.QuadPart -= 36000000000ull;
    time = {value.LowPart, value.HighPart};
    SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
  }
}

/// Where the test launcher unpacks when TMP and TEMP name `temp`.
fs::path target_below(const fs::path &temp, const TestLauncher &launcher) {
  return temp / L"korbix-launcher-tests" / launcher.id;
}

RunOptions with_temp(const fs::path &temp, DWORD timeout_ms = 120000) {
  RunOptions options;
  options.environment = {{L"TMP", temp.wstring()}, {L"TEMP", temp.wstring()}};
  options.timeout_ms = timeout_ms;
  return options;
}

RunOptions bounded(DWORD timeout_ms = 120000) {
  RunOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

// ------------------------------------------------------ the Linux side of Wine

/// The Linux path of a Windows path, as Wine maps it; empty off Wine.
std::string unix_path(const fs::path &path) {
  using Convert = char *(__cdecl *)(const wchar_t *);
  auto const convert = reinterpret_cast<Convert>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char *const text = convert(path.c_str());
  if (text == nullptr) return {};
  std::string result = text;
  HeapFree(GetProcessHeap(), 0, text);
  return result;
}

fs::path windows_path(const std::string &linux_path) {
  std::wstring path = L"Z:" + wide(linux_path);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

/// A directory of this test process below /tmp, for scripts and mounts.
const std::string &linux_scratch() {
  static std::string const path = [] {
    std::string const p = "/tmp/korbix-reliability-" + std::to_string(GetCurrentProcessId());
    std::error_code ignored;
    fs::create_directories(windows_path(p), ignored);
    return p;
  }();
  return path;
}

/// Runs `script` with the Linux shell; gives its exit status, or -1 when it
/// could not run or did not end within 30 s. Wine hands out no process
/// handle for a Linux program, so the script's end shows as a file that it
/// writes last. `log` receives what it printed.
int run_linux_shell(const std::string &script, std::string *log = nullptr) {
  static std::atomic<int> counter{0};
  std::string const base = linux_scratch() + "/sh" + std::to_string(++counter);
  {
    std::ofstream file(windows_path(base + ".sh"), std::ios::binary);
    file << "( " << script << " ) >" << base << ".log 2>&1\n"
         << "echo $? >" << base << ".tmp && mv " << base << ".tmp " << base << ".done\n";
    if (!file) return -1;
  }
  std::wstring line = L"/bin/sh " + wide(base) + L".sh";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  fs::path const done = windows_path(base + ".done");
  for (int i = 0; i < 1500 && !fs::exists(done); ++i) Sleep(20);
  if (!fs::exists(done)) return -1;
  if (log != nullptr) {
    std::error_code ignored;
    if (fs::exists(windows_path(base + ".log"), ignored)) {
      Bytes const text = read_file(windows_path(base + ".log"));
      log->assign(text.begin(), text.end());
    }
  }
  Bytes const status = read_file(done);
  for (const char *suffix : {".sh", ".log", ".done"}) DeleteFileW(windows_path(base + suffix).c_str());
  return std::atoi(std::string(status.begin(), status.end()).c_str());
}

/// A tmpfs mounted for one test, unmounted at the end.
class Tmpfs {
 public:
  /// Mounts a tmpfs with `options` (such as "size=32m"); null with the
  /// reason in `why` when that is not possible here.
  static std::unique_ptr<Tmpfs> mount(const std::string &options, std::string *why) {
    static std::atomic<int> counter{0};
    std::string const point = linux_scratch() + "/mount" + std::to_string(++counter);
    std::string log;
    int const status = run_linux_shell("mkdir -p " + point + " && mount -t tmpfs -o " + options + " tmpfs " + point, &log);
    if (status != 0) {
      *why = status < 0 ? "the Linux shell could not be run through Wine's Z: drive (not under Wine?)"
                        : "mount failed (needs root): " + log;
      return nullptr;
    }
    return std::unique_ptr<Tmpfs>(new Tmpfs(point));
  }
  ~Tmpfs() { run_linux_shell("umount -l " + unix + " && rmdir " + unix); }
  Tmpfs(const Tmpfs &) = delete;
  Tmpfs &operator=(const Tmpfs &) = delete;

  std::string unix;
  fs::path windows;

 private:
  explicit Tmpfs(std::string point) : unix(std::move(point)), windows(windows_path(unix)) {}
};

std::string quoted_for_shell(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Sets or clears the immutable attribute, which stops even root.
bool set_immutable(const fs::path &path, bool on) {
  std::string const linux_path = unix_path(path);
  return !linux_path.empty() &&
         run_linux_shell(std::string("chattr ") + (on ? "+i " : "-i ") + quoted_for_shell(linux_path)) == 0;
}

// ------------------------------------------------------------- disk full

/// What the disk-full cases unpack: the main program, then files whose
/// sizes put the point where space runs out at a chosen record.
std::vector<Record> disk_full_records() {
  std::vector<Record> records = {{u"app.exe", sample_app()},
                                 {u"lib\\first.dat", pseudo_random(1u << 20, 1)},
                                 {u"data\\big.bin", pseudo_random(6u << 20, 2)},
                                 {u"lib\\last.dat", pseudo_random(512u << 10, 3)}};
  add_verify_list(&records);
  return records;
}

struct DiskFullCase {
  const char *label;
  std::size_t failing_record;  // index in disk_full_records(): space runs out half-way through it
  bool tree_in_place;          // a whole tree first, then failing_record damaged
};

/// The free space that lets the records before `failing` in (each takes
/// whole 4 KiB pages on a tmpfs) and half of the failing one.
std::uint64_t room_for(const std::vector<Record> &records, const DiskFullCase &c) {
  std::uint64_t room = records[c.failing_record].content.size() / 2;
  if (!c.tree_in_place)
    for (std::size_t i = 0; i < c.failing_record; ++i) room += (records[i].content.size() + 4095) / 4096 * 4096;
  return room;
}

void PrintTo(const DiskFullCase &c, std::ostream *os) { *os << c.label; }

std::uint64_t free_bytes(const fs::path &directory) {
  ULARGE_INTEGER available;
  return GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr) ? available.QuadPart : 0;
}

/// Fills the drive of `directory` until about `room` bytes are left.
void fill_leaving(const fs::path &filler, std::uint64_t room) {
  std::uint64_t const available = free_bytes(filler.parent_path());
  ASSERT_GT(available, room);
  std::ofstream file(filler, std::ios::binary | std::ios::trunc);
  static Bytes const chunk(1u << 20, 0x5a);
  for (std::uint64_t left = available - room; left > 0;) {
    std::uint64_t const n = std::min<std::uint64_t>(left, chunk.size());
    file.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  file.close();
  ASSERT_TRUE(file) << "filler could not be written";
}

class DiskFull : public testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, EndsWithTheSystemsCodeKeepsWhatWasInPlaceAndTheNextStartCompletes) {
  DiskFullCase const c = GetParam();
  std::string why;
  auto const drive = Tmpfs::mount("size=32m", &why);
  if (!drive) GTEST_SKIP() << "no size-limited drive for this case: " << why;

  std::vector<Record> const records = disk_full_records();
  TestLauncher const launcher = make_test_launcher(wide(c.label), fast_payload(records));
  fs::path const target = target_below(drive->windows, launcher);
  // A file of the user's in the target: no start may lose it.
  Tree const user_files = {{L"user\\notes.txt", bytes_of("the user's own notes")}};
  write_file(target / L"user\\notes.txt", user_files[0].second);
  Bytes const damaged = bytes_of("an older, shorter version");
  if (c.tree_in_place) {
    ASSERT_TRUE(child_found_an_exact_tree(run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows))));
    write_file(target / wstr(records[c.failing_record].name), damaged);
    age_tree(target);
  }
  auto const times_before = write_times(target);
  fill_leaving(drive->windows / L"filler.bin", room_for(records, c));

  RunResult const failed = run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows));
  EXPECT_FALSE(failed.timed_out);
  EXPECT_EQ(failed.exit_code, 2u);
  EXPECT_EQ(failed.out, "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(failed.err, match,
                               std::regex(R"(Error, couldn't unpack file to target path\. \(\[Error (\d+)\] [\s\S]*\)\r\n)")))
      << failed.err;
  DWORD const code = static_cast<DWORD>(std::stoul(match[1]));
  EXPECT_TRUE(code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) << code;
  EXPECT_EQ(failed.err, as_written("Error, couldn't unpack file to target path. ([Error " + std::to_string(code) +
                                   "] " + system_text(code) + ")\n"));

  // Records before the failing one are whole, the failing one holds a
  // beginning of its content, none after it was touched.
  for (std::size_t i = 0; i < records.size(); ++i) {
    fs::path const file = target / wstr(records[i].name);
    if (i < c.failing_record) {
      EXPECT_EQ(read_file(file), records[i].content) << utf8(file.wstring());
    } else if (i == c.failing_record) {
      Bytes const partial = read_file(file);
      EXPECT_LT(partial.size(), records[i].content.size());
      EXPECT_TRUE(std::equal(partial.begin(), partial.end(), records[i].content.begin()));
    } else {
      EXPECT_EQ(fs::exists(file), c.tree_in_place) << utf8(file.wstring());
    }
  }
  EXPECT_TRUE(kept_times(times_before, write_times(target), wstr(records[c.failing_record].name)))
      << "of the files in place, only the failing one was written";
  EXPECT_EQ(read_file(target / L"user\\notes.txt"), user_files[0].second);

  fs::remove(drive->windows / L"filler.bin");
  RunResult const next = run_launcher(launcher, {L"--verify=list.txt"}, with_temp(drive->windows));
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.err << next.out;
  EXPECT_EQ(tree_contents(target), expected_tree(records, user_files));
}

INSTANTIATE_TEST_SUITE_P(
    Points, DiskFull,
    testing::Values(DiskFullCase{"in_the_main_program", 0, false}, DiskFullCase{"in_a_large_file", 2, false},
                    DiskFullCase{"in_the_last_file", 3, false},
                    DiskFullCase{"while_repairing_a_damaged_file", 2, true}),
    [](const testing::TestParamInfo<DiskFullCase> &param_info) { return std::string(param_info.param.label); });

// ------------------------------------------------------ killed mid-extraction

/// A large first start with landmarks: part N begins with a 1 MiB file, and
/// its appearance tells the test that the launcher got that far.
std::vector<Record> landmark_records(int parts) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (int part = 0; part < parts; ++part) {
    std::string const directory = "part" + std::to_string(part) + "\\";
    records.push_back({u16(wide(directory + "big.bin")), pseudo_random(1u << 20, static_cast<std::uint64_t>(part))});
    for (int i = 0; i < 8; ++i)
      records.push_back({u16(wide(directory + "small" + std::to_string(i) + ".dat")),
                         pseudo_random(700 + static_cast<std::size_t>(i * 331), static_cast<std::uint64_t>(part * 100 + i))});
  }
  add_verify_list(&records);
  return records;
}

TEST(Killed, AtEveryPointOfAFirstStartTheNextStartRepairsAndTheChildSeesAnExactTree) {
  int const parts = 22;
  std::vector<Record> const records = landmark_records(parts);
  TestLauncher const launcher = make_test_launcher(L"killed_points", fast_payload(records));
  Tree const expected = expected_tree(records);
  std::uint32_t seed = 20240611;  // fixed: a failing point can be replayed
  int mid_way = 0;
  // Point 0 kills while the main program itself is written; point N while
  // part N-1 is.
  for (int point = 0; point <= parts; ++point) {
    fs::remove_all(launcher.target);
    fs::path const landmark = point == 0 ? launcher.target / L"app.exe"
                                         : launcher.target / (L"part" + std::to_wstring(point - 1)) / L"big.bin";
    RunOptions options;
    options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
    StartedProcess const victim = start_process(launcher.exe.wstring(), {L"--verify=list.txt"}, options);
    for (int i = 0; i < 12000 && GetFileAttributesW(landmark.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(1);
    seed = seed * 1664525u + 1013904223u;
    Sleep((seed >> 16) % 12);  // a little further in, different at each point
    TerminateProcess(victim.process, 9);
    EXPECT_EQ(WaitForSingleObject(victim.process, 10000), WAIT_OBJECT_0) << "point " << point << ": still running";
    DWORD victim_code = 0;
    GetExitCodeProcess(victim.process, &victim_code);
    CloseHandle(victim.process);
    bool const killed_mid_way = victim_code == 9 && tree_contents(launcher.target) != expected;
    mid_way += killed_mid_way ? 1 : 0;
    if (!killed_mid_way) printf("point %d: exit code %lu, not mid-extraction\n", point, victim_code);

    RunResult const repair = run_launcher(launcher, {L"--verify=list.txt"}, bounded());
    EXPECT_TRUE(child_found_an_exact_tree(repair)) << "point " << point << ": " << repair.err << repair.out;
    EXPECT_EQ(tree_contents(launcher.target), expected) << "point " << point;
    age_tree(launcher.target);
    auto const times = write_times(launcher.target);
    RunResult const again = run_launcher(launcher, {L"--verify=list.txt"}, bounded());
    EXPECT_TRUE(child_found_an_exact_tree(again)) << "point " << point;
    EXPECT_TRUE(same_times(write_times(launcher.target), times)) << "point " << point << ": a start over a whole tree wrote";
  }
  printf("killed at %d points, %d of them mid-extraction; every next start repaired\n", parts + 1, mid_way);
  EXPECT_GE(mid_way, 20);
}

// ------------------------------------------------------------ two at once

TEST(TwoStarts, OverADamagedTreeBothStartOnAnExactTree) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (int i = 0; i < 120; ++i)
    records.push_back({u16(L"lib\\part" + std::to_wstring(i % 5) + L"\\file" + std::to_wstring(i) + L".dat"),
                       pseudo_random(600 + static_cast<std::size_t>(i) * 131, static_cast<std::uint64_t>(i))});
  records.push_back({u"data\\large.bin", pseudo_random(8u << 20, 77)});
  add_verify_list(&records);
  TestLauncher const launcher = make_test_launcher(L"two_starts", fast_payload(records));
  ASSERT_TRUE(child_found_an_exact_tree(run_launcher(launcher, {L"--verify=list.txt"}, bounded())));
  for (int round = 0; round < 6; ++round) {
    // A different handful of files damaged in each round: truncated,
    // changed or removed.
    for (int k = 0; k < 4; ++k) {
      Record const &record = records[static_cast<std::size_t>(1 + (round * 37 + k * 29) % 121)];
      fs::path const file = launcher.target / wstr(record.name);
      if (k == 0) fs::remove(file);
      else if (k == 1) fs::resize_file(file, record.content.size() / 2);
      else {
        Bytes content = record.content;
        content[content.size() / 3] ^= 0x40;
        write_file(file, content);
      }
    }
    Bytes large = records[121].content;
    large[large.size() - 1] ^= 1;
    write_file(launcher.target / L"data\\large.bin", large);
    RunResult results[2];
    std::thread first([&] { results[0] = run_launcher(launcher, {L"--verify=list.txt"}, bounded()); });
    std::thread second([&] { results[1] = run_launcher(launcher, {L"--verify=list.txt"}, bounded()); });
    first.join();
    second.join();
    for (const RunResult &result : results)
      EXPECT_TRUE(child_found_an_exact_tree(result)) << "round " << round << ": " << result.err << result.out;
    EXPECT_EQ(tree_contents(launcher.target), expected_tree(records)) << "round " << round;
  }
}

// ------------------------------------------------ obstacles in the target tree

/// A program that holds a file the way another program would, started
/// through the probe; ended with the case.
class Holder {
 public:
  Holder(const fs::path &file, const wchar_t *how) {
    fs::path const marker = file.parent_path().parent_path() / (file.filename().wstring() + L".held");
    fs::remove(marker);
    process_ = start_process((build_directory() / L"probe.exe").wstring(), {L"hold", file.wstring(), how, marker.wstring()});
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) Sleep(10);
    holding_ = fs::exists(marker);
    fs::remove(marker);
  }
  ~Holder() { release(); }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  void release() {
    if (process_.process == nullptr) return;
    TerminateProcess(process_.process, 0);
    WaitForSingleObject(process_.process, 10000);
    CloseHandle(process_.process);
    process_.process = nullptr;
  }
  bool holding() const { return holding_; }

 private:
  StartedProcess process_;
  bool holding_ = false;
};

/// What a case put in the way, and how its user would lift it.
struct Obstacle {
  std::string skip;  // why the case cannot be made here; empty when it is
  std::unique_ptr<Holder> holder;
  std::function<void()> lift;
};

struct InPlaceCase {
  const char *label;
  /// Puts the obstacle in the whole tree at `target`; the record that
  /// meets it is "data\\file.txt".
  Obstacle (*make)(const fs::path &target);
  bool start_goes_on;
};

void PrintTo(const InPlaceCase &c, std::ostream *os) { *os << c.label; }

Bytes const new_content = bytes_of("the content of this version");
Bytes const old_content = bytes_of("what an earlier version left");

Obstacle held(const fs::path &target, const Bytes &content, const wchar_t *how) {
  fs::path const file = target / L"data\\file.txt";
  write_file(file, content);
  Obstacle obstacle;
  obstacle.holder = std::make_unique<Holder>(file, how);
  if (!obstacle.holder->holding()) obstacle.skip = "the probe could not hold the file";
  Holder *const holder = obstacle.holder.get();
  obstacle.lift = [holder] { holder->release(); };
  return obstacle;
}

InPlaceCase const in_place_cases[] = {
    {"read_only_file_with_other_content",
     [](const fs::path &target) {
       fs::path const file = target / L"data\\file.txt";
       write_file(file, old_content);
       SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
       Obstacle obstacle;
       obstacle.lift = [file] { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL); };
       // Wine keeps the attribute as mode bits, which root writes through;
       // the immutable attribute makes the file as unwritable as Windows
       // makes a read-only one.
       HANDLE const probe = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
       if (probe != INVALID_HANDLE_VALUE) {
         CloseHandle(probe);
         if (!set_immutable(file, true)) {
           obstacle.skip = "a read-only file is writable here (root under Wine) and chattr +i is not available";
           return obstacle;
         }
         obstacle.lift = [file] {
           set_immutable(file, false);
           SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
         };
       }
       return obstacle;
     },
     false},
    {"directory_where_the_file_goes",
     [](const fs::path &target) {
       fs::path const directory = target / L"data\\file.txt";
       fs::remove(directory);
       write_file(directory / L"inner\\kept.txt", bytes_of("in a directory of the user's"));
       Obstacle obstacle;
       obstacle.lift = [directory] { fs::remove_all(directory); };
       return obstacle;
     },
     false},
    {"file_where_a_directory_goes",
     [](const fs::path &target) {
       fs::remove_all(target / L"data");
       write_file(target / L"data", bytes_of("a file of the user's named like the directory"));
       Obstacle obstacle;
       obstacle.lift = [target] { fs::remove(target / L"data"); };
       return obstacle;
     },
     false},
    {"other_content_held_open_without_write_sharing",
     [](const fs::path &target) { return held(target, old_content, L"open"); }, false},
    {"other_content_held_mapped", [](const fs::path &target) { return held(target, old_content, L"map"); }, false},
    {"right_content_held_open_without_write_sharing",
     [](const fs::path &target) { return held(target, new_content, L"open"); }, true},
    {"right_content_held_mapped", [](const fs::path &target) { return held(target, new_content, L"map"); }, true},
};

class InPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlace, EndsWithTheOpenMessageAndLosesNothingOrGoesOnWhenTheContentIsRight) {
  InPlaceCase const &c = GetParam();
  std::vector<Record> const records = {{u"app.exe", sample_app()},
                                       {u"data\\file.txt", new_content},
                                       {u"data\\zz_after.txt", bytes_of("after")}};
  TestLauncher const launcher = make_test_launcher(wide(c.label), fast_payload(records));
  ASSERT_EQ(run_launcher(launcher, {}, bounded()).exit_code, 0u);
  write_file(launcher.target / L"user\\notes.txt", bytes_of("the user's own notes"));
  Obstacle obstacle = c.make(launcher.target);
  if (!obstacle.skip.empty()) {
    if (obstacle.lift) obstacle.lift();
    GTEST_SKIP() << obstacle.skip;
  }
  age_tree(launcher.target);
  Tree const before = tree_contents(launcher.target);
  auto const times_before = write_times(launcher.target);

  RunResult const result = run_launcher(launcher, {}, bounded());
  EXPECT_FALSE(result.timed_out);
  if (c.start_goes_on) {
    EXPECT_EQ(result.exit_code, 0u) << result.err << result.out;
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, open_for_writing_error(launcher.target / L"data\\file.txt"));
  }
  EXPECT_EQ(tree_contents(launcher.target), before) << "nothing in place changed";
  EXPECT_TRUE(same_times(write_times(launcher.target), times_before)) << "nothing was written";

  obstacle.lift();
  obstacle.holder.reset();
  RunResult const next = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(next.exit_code, 0u) << next.err << next.out;
  EXPECT_EQ(read_file(launcher.target / L"data\\file.txt"), new_content);
  EXPECT_EQ(read_file(launcher.target / L"user\\notes.txt"), bytes_of("the user's own notes"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlace, testing::ValuesIn(in_place_cases),
                         [](const testing::TestParamInfo<InPlaceCase> &param_info) { return std::string(param_info.param.label); });

// ----------------------------------------------- a company level that cannot be made

/// The test launcher's target is {TEMP}\korbix-launcher-tests\{PID}: its
/// "company" level is korbix-launcher-tests below the TEMP that a case sets.
struct CompanyCase {
  const char *label;
  /// Prepares a TEMP below which that level cannot be made; gives the
  /// TEMP, and a skip reason or the way to lift the obstacle.
  fs::path (*make)(const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *drive);
};

void PrintTo(const CompanyCase &c, std::ostream *os) { *os << c.label; }

CompanyCase const company_cases[] = {
    {"file_in_its_place",
     [](const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *) {
       write_file(scratch / L"korbix-launcher-tests", bytes_of("a file of the user's"));
       obstacle->lift = [scratch] { fs::remove(scratch / L"korbix-launcher-tests"); };
       return scratch;
     }},
    {"read_only_drive",
     [](const fs::path &, Obstacle *obstacle, std::unique_ptr<Tmpfs> *drive) {
       *drive = Tmpfs::mount("ro,size=4m", &obstacle->skip);
       if (!*drive) return fs::path();
       std::string const point = (*drive)->unix;
       obstacle->lift = [point] { run_linux_shell("mount -o remount,rw " + point); };
       return (*drive)->windows;
     }},
    {"immutable_parent_directory",
     [](const fs::path &scratch, Obstacle *obstacle, std::unique_ptr<Tmpfs> *) {
       fs::path const parent = scratch / L"locked";
       fs::create_directories(parent);
       write_file(parent / L"kept.txt", bytes_of("kept"));
       if (!set_immutable(parent, true)) obstacle->skip = "chattr +i is not available here (needs root under Wine)";
       obstacle->lift = [parent] { set_immutable(parent, false); };
       return parent;
     }},
};

class CompanyLevel : public testing::TestWithParam<CompanyCase> {};

TEST_P(CompanyLevel, EndsWithTheOpenMessageForTheMainProgramAndLosesNothing) {
  CompanyCase const &c = GetParam();
  std::vector<Record> const records = {{u"app.exe", sample_app()}, {u"data\\file.txt", new_content}};
  TestLauncher const launcher = make_test_launcher(wide(c.label), fast_payload(records));
  fs::path const scratch = fresh_directory(wide(c.label) + L"-temp");
  Obstacle obstacle;
  std::unique_ptr<Tmpfs> drive;
  fs::path const temp = c.make(scratch, &obstacle, &drive);
  if (!obstacle.skip.empty()) {
    if (obstacle.lift) obstacle.lift();
    GTEST_SKIP() << obstacle.skip;
  }
  Tree const before = tree_contents(temp);

  RunResult const result = run_launcher(launcher, {}, with_temp(temp));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, open_for_writing_error(target_below(temp, launcher) / L"app.exe"));
  EXPECT_EQ(tree_contents(temp), before) << "nothing in place changed";

  obstacle.lift();
  RunResult const next = run_launcher(launcher, {}, with_temp(temp));
  EXPECT_EQ(next.exit_code, 0u) << next.err << next.out;
  EXPECT_EQ(tree_contents(target_below(temp, launcher)), expected_tree(records));
}

INSTANTIATE_TEST_SUITE_P(Cases, CompanyLevel, testing::ValuesIn(company_cases),
                         [](const testing::TestParamInfo<CompanyCase> &param_info) { return std::string(param_info.param.label); });

// --------------------------------------------------------- names and sizes

Tree long_tree(const fs::path &root) {
  Tree files;
  for (const auto &[name, found] : walk(root)) files.emplace_back(name, found.content);
  return files;
}

std::map<std::wstring, FILETIME> long_write_times(const fs::path &root) {
  std::map<std::wstring, FILETIME> times;
  for (const auto &[name, found] : walk(root)) times[name] = found.written;
  return times;
}

TEST(Names, BeyondAsciiAndBeyondTheBasicPlaneUnpackExactly) {
  std::vector<Record> const records = {
      {u"app.exe", sample_app()},
      {u"donn\u00e9es\\na\u00efve r\u00e9sum\u00e9.txt", bytes_of("latin")},
      {u"\u65e5\u672c\u8a9e\\\u30d5\u30a1\u30a4\u30eb.txt", bytes_of("cjk")},
      {u"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac\\\u03b1\u03c1\u03c7\u03b5\u03af\u03bf", bytes_of("greek")},
      {u"\u05e2\u05d1\u05e8\u05d9\u05ea\\\u0627\u0644\u0639\u0631\u0628\u064a\u0629.txt", bytes_of("rtl")},
      // Characters outside the Basic Multilingual Plane: surrogate pairs.
      {u"emoji\\\U0001F600\U0001F389.bin", pseudo_random(3000, 5)},
      {u"\U00020000\U0002A6D6\\\U0001D11E music.txt", bytes_of("supplementary")},
      {u"mixed\\a\u00df\u4e2d\U0001F680z.dat", bytes_of("mixed")},
  };
  TestLauncher const launcher = make_test_launcher(L"non_ascii", fast_payload(records));
  RunResult const first = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(first.exit_code, 0u) << first.err << first.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
  // Found in place under those names: the next start writes nothing.
  age_tree(launcher.target);
  auto const times = long_write_times(launcher.target);
  EXPECT_EQ(run_launcher(launcher, {}, bounded()).exit_code, 0u);
  EXPECT_TRUE(same_times(long_write_times(launcher.target), times));
}

TEST(Names, FullPathsBeyond260CharactersUnpackExactly) {
  std::wstring const level(100, L'd');
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  // Full paths of about 300, 500 and 1000 characters, the last one near the
  // 255-character limit of one component.
  records.push_back({u16(level + L"1\\" + level + L"2\\" + std::wstring(80, L'f') + L".txt"), bytes_of("300")});
  std::wstring deep;
  for (int i = 0; i < 4; ++i) deep += level + std::to_wstring(i) + L"\\";
  records.push_back({u16(deep + L"deep.bin"), pseudo_random(70000, 6)});
  std::wstring deeper;
  for (int i = 0; i < 4; ++i) deeper += std::wstring(240, static_cast<wchar_t>(L'a' + i)) + L"\\";
  records.push_back({u16(deeper + L"\u00e9\U0001F600.txt"), bytes_of("near a thousand")});
  TestLauncher const launcher = make_test_launcher(L"long_paths", fast_payload(records));
  // The C runtime cannot remove such a tree, and a later test may get the
  // same target directory.
  remove_tree(launcher.target.wstring());
  struct Cleanup {
    std::wstring path;
    ~Cleanup() { remove_tree(path); }
  } const cleanup{launcher.target.wstring()};
  for (const Record &record : records)
    ASSERT_LT((launcher.target / wstr(record.name)).wstring().size(), 1100u);
  ASSERT_GT((launcher.target / wstr(records[3].name)).wstring().size(), 900u);

  RunResult const first = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(first.exit_code, 0u) << first.err << first.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
  // Checksummed in place beyond 260 characters too: the next start goes on.
  RunResult const second = run_launcher(launcher, {L"--exit-code=3"}, bounded());
  EXPECT_EQ(second.exit_code, 3u) << second.err << second.out;
  EXPECT_EQ(long_tree(launcher.target), expected_tree(records));
}

TEST(Names, ErrorMessageWithANonAsciiPathIsReadableUtf8) {
  std::wstring const name = L"donn\u00e9es\\\u65e5\u672c\\\U0001F600 fichier.txt";
  std::vector<Record> const records = {{u"app.exe", sample_app()}, {u16(name), bytes_of("new")}};
  TestLauncher const launcher = make_test_launcher(L"non_ascii_message", fast_payload(records));
  // A directory in the file's place stops the start with a message that
  // names the file.
  fs::create_directories(launcher.target / name);
  RunResult const result = run_launcher(launcher, {}, bounded());
  EXPECT_EQ(result.exit_code, 2u);
  std::string const expected = std::string("Error, failed to open '") + utf8(launcher.target.wstring()) +
                               "\\donn\xc3\xa9" "es\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80 fichier.txt' for writing.\r\n";
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(wide(result.err.substr(0, result.err.size() - 2)),
            L"Error, failed to open '" + (launcher.target / name).wstring() + L"' for writing.");
}

// A record of 4 GiB and one byte of zeros: its frame is small, and a file of
// zeros in place can be made sparse, so checking the whole length costs
// reading, not disk space, until a repair writes it for real.
TEST(LargeFile, PastFourGibibytesIsChecksummedOverItsWholeLength) {
  std::uint64_t const size = (1ull << 32) + 1;
  TestLauncher const launcher = make_test_launcher(L"four_gib", std::nullopt);
  fs::create_directories(launcher.target);
  std::uint64_t const room = free_bytes(launcher.target);
  if (room < size + (2ull << 30))
    GTEST_SKIP() << "the disk has " << (room >> 20) << " MiB free; this case needs about 6 GiB";

  // The payload: the main program, then the zeros, streamed into one frame.
  Bytes list = payload_writer::encode_record_header(u"app.exe", sample_app().size(),
                                                    payload_writer::stored_checksum(sample_app()));
  list.insert(list.end(), sample_app().begin(), sample_app().end());
  Bytes const zeros(16u << 20, 0);
  uLong crc = crc32_z(0, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32_z(crc, zeros.data(), n);
    left -= n;
  }
  Bytes const header = payload_writer::encode_record_header(u"zeros.bin", size, static_cast<std::uint32_t>(crc));
  list.insert(list.end(), header.begin(), header.end());
  payload_writer::FrameOptions fast;
  fast.level = 1;
  Bytes const end = payload_writer::encode_end_record();
  payload_writer::FrameCompressor compressor(list.size() + size + end.size(), fast);
  compressor.add(list);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    compressor.add(std::span<const std::uint8_t>(zeros.data(), n));
    left -= n;
  }
  compressor.add(end);
  make_launcher(build_directory() / L"test_launcher.exe", launcher.exe, payload_writer::wrap_container(compressor.finish()));

  fs::path const file = launcher.target / L"zeros.bin";
  write_file(launcher.target / L"app.exe", sample_app());
  {
    std::ofstream sparse(file, std::ios::binary);
  }
  fs::resize_file(file, size);  // zeros without writing them
  age_tree(launcher.target);
  auto const times = write_times(launcher.target);

  RunResult const kept = run_launcher(launcher, {}, bounded(600000));
  EXPECT_EQ(kept.exit_code, 0u) << kept.err << kept.out;
  EXPECT_TRUE(same_times(write_times(launcher.target), times)) << "the file in place was right: nothing written";

  // One byte changed past 4 GiB, where a 32-bit length would stop.
  auto poke = [&](std::uint8_t value) {
    HANDLE const handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size - 1);
    SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    std::uint8_t byte = value;
    DWORD done = 0;
    if (value != 0xff) WriteFile(handle, &byte, 1, &done, nullptr);
    else ReadFile(handle, &byte, 1, &done, nullptr);
    CloseHandle(handle);
    return byte;
  };
  poke(1);
  RunResult const repaired = run_launcher(launcher, {}, bounded(600000));
  EXPECT_EQ(repaired.exit_code, 0u) << repaired.err << repaired.out;
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(poke(0xff), 0) << "the byte past 4 GiB was repaired";
  fs::remove_all(launcher.target);
}

}  // namespace
