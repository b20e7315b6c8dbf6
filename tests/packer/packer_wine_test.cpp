// Packed on Linux, run under Wine: the launcher finds the payload that was
// written and unpacks the tree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/packer/packer_support.h"

namespace {

using namespace packer_test;

const fs::path &prefix = wine_prefix;

/// A private target directory of the test launcher, per case and process.
std::string unique_id(int n) { return std::to_string(getpid()) + std::to_string(100 + n); }

fs::path unpacked_directory(const std::string &id) {
  for (const auto &user : fs::directory_iterator(prefix / "drive_c" / "users"))
    for (const char *temp : {"Temp", "AppData/Local/Temp"}) {
      fs::path const candidate = user.path() / temp / "korbix-launcher-tests" / id / "tree";
      if (fs::exists(candidate)) return candidate;
    }
  return {};
}

fs::path make_app(const fs::path &dir, const std::string &greeting) {
  fs::path const app = dir / "app";
  fs::create_directories(app);
  fs::copy_file(windows_build / "sample_app.exe", app / "Mirafelt.exe");
  write_bytes(app / "data" / "greeting.txt", greeting);
  std::string blob;
  for (int i = 0; i < 200000; ++i) blob += static_cast<char>((i * 7919) >> 3);
  write_bytes(app / "data" / "blob.bin", blob);
  write_bytes(app / "Ünïcødé" / "ñame €.txt", "unicode\n");
  write_bytes(app / "a" / "b" / "c" / "empty.bin", "");
  return app;
}

void expect_same_tree(const fs::path &source, const fs::path &unpacked) {
  ASSERT_FALSE(unpacked.empty()) << "nothing unpacked";
  EXPECT_EQ(files_below(unpacked), files_below(source));
  for (const std::string &name : files_below(source))
    EXPECT_TRUE(read_bytes(unpacked / name) == read_bytes(source / name)) << name;
}

Result pack(const fs::path &dir, const fs::path &app, const fs::path &launcher, const fs::path &out) {
  return run({packer_exe.string(), "pack", app.string(), "Mirafelt.exe", "-o", out.string(), "--launcher",
              launcher.string()}, dir);
}

Result start(const fs::path &dir, const fs::path &exe, const std::string &id) {
  std::vector<std::string> env = wine_environment();
  env.push_back("KORBIX_ONEFILE_PARENT=" + id);
  return run(under_wine({exe.string(), "first argument", "--exit-code=7"}), dir, env);
}

TEST(PackerWine, PackedTreeRunsAndUnpacksByteIdentical) {
  NEED_WINE();
  fs::path const dir = fresh_directory("wine-run");
  fs::path const app = make_app(dir, "Hello from the payload.");
  ASSERT_EQ(pack(dir, app, windows_build / "test_launcher.exe", dir / "app.exe").code, 0);
  std::string const id = unique_id(1);
  Result r = start(dir, dir / "app.exe", id);
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("argument 1: first argument"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("data: Hello from the payload."), std::string::npos) << r.out;
  expect_same_tree(app, unpacked_directory(id));
  fs::remove_all(unpacked_directory(id));
}

TEST(PackerWine, RepackedExeUnpacksTheNewTree) {
  NEED_WINE();
  fs::path const dir = fresh_directory("wine-repack");
  fs::path const first = make_app(dir / "one", "first tree");
  fs::path const second = make_app(dir / "two", "second tree");
  write_bytes(second / "only-in-two.txt", "new\n");
  ASSERT_EQ(pack(dir, first, windows_build / "test_launcher.exe", dir / "first.exe").code, 0);
  ASSERT_EQ(pack(dir, second, dir / "first.exe", dir / "second.exe").code, 0);
  std::string const id = unique_id(2);
  Result r = start(dir, dir / "second.exe", id);
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.out.find("data: second tree"), std::string::npos) << r.out;
  expect_same_tree(second, unpacked_directory(id));
  fs::remove_all(unpacked_directory(id));
}

TEST(PackerWine, ProgramGivenAResourceSectionStillLoads) {
  NEED_WINE();
  fs::path const dir = fresh_directory("wine-bare");
  fs::path const app = make_app(dir, "unused");
  ASSERT_EQ(run({"x86_64-w64-mingw32-strip", "-o", (dir / "stripped.exe").string(),
                 (windows_build / "sample_app.exe").string()}, dir).code, 0);
  // Marking it gives it its first resource section, at the end of the image.
  ASSERT_EQ(run({KORBIX_MARK_LAUNCHER, (dir / "stripped.exe").string(), (dir / "marked.exe").string()}, dir).code, 0);
  ASSERT_EQ(pack(dir, app, dir / "marked.exe", dir / "bare.exe").code, 0);
  Result r = start(dir, dir / "bare.exe", unique_id(3));
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.out.find("argument 1: first argument"), std::string::npos) << r.out;
}

// The loader searches the resource tables by halves: from a launcher whose
// types are stored 24 3 14 16, an exe that has its payload put in front
// of them by position cannot find it. Packed, it must start.
TEST(PackerWine, LauncherWithTablesOutOfOrderGivesAnExeThatFindsItsPayload) {
  NEED_WINE();
  fs::path const dir = fresh_directory("wine-unsorted");
  fs::path const app = make_app(dir, "Found in sorted tables.");
  Bytes const unsorted = with_root_types_rotated(read_bytes(windows_build / "test_launcher.exe"));
  write_bytes(dir / "unsorted.exe", std::string(unsorted.begin(), unsorted.end()));
  Result packed = pack(dir, app, dir / "unsorted.exe", dir / "app.exe");
  ASSERT_EQ(packed.code, 0) << packed.err;
  std::string const id = unique_id(4);
  Result r = start(dir, dir / "app.exe", id);
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("data: Found in sorted tables."), std::string::npos) << r.out;
  expect_same_tree(app, unpacked_directory(id));
  fs::remove_all(unpacked_directory(id));
}

/// What `cmd`, given `lines` as typed at its prompt, writes, CR LF turned
/// into LF.
std::string typed_at_cmd(const fs::path &dir, const std::string &lines, const std::string &id) {
  write_bytes(dir / "typed.txt", lines);
  std::vector<std::string> env = wine_environment();
  env.push_back("KORBIX_ONEFILE_PARENT=" + id);
  Result const r = run(under_wine({"cmd"}), dir, env, dir / "typed.txt");
  std::string out;
  for (char c : r.out)
    if (c != '\r') out += c;
  return out;
}

/// `path` as Wine shows it to Windows programs: drive Z: is the root.
std::string windows_path(const fs::path &path) {
  std::string text = "Z:" + fs::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Typed at a command prompt, a packed console tool behaves as the tool
// itself: the prompt waits for it, its output comes before the next
// command's, and %ERRORLEVEL% is its exit code. The same exe packed as a
// GUI program is not waited for, as the launcher alone never was.
TEST(PackerWine, ConsoleToolTypedAtCmdIsWaitedForAndGivesItsExitCode) {
  NEED_WINE();
  fs::path const dir = fresh_directory("wine-cmd");
  fs::path const app = make_app(dir, "typed at the prompt");
  ASSERT_EQ(pack(dir, app, windows_build / "test_launcher.exe", dir / "tool.exe").code, 0);
  std::string const id = unique_id(5);
  std::string const out =
      typed_at_cmd(dir, windows_path(dir / "tool.exe") + " --exit-code=7\r\necho code=%ERRORLEVEL%\r\nexit\r\n", id);
  std::size_t const data = out.find("data: typed at the prompt\n");
  EXPECT_NE(data, std::string::npos) << out;
  EXPECT_NE(out.find("code=7\n", data), std::string::npos) << out;
  EXPECT_EQ(out.find("code=0"), std::string::npos) << out;
  fs::remove_all(unpacked_directory(id));

  Result const gui = run({packer_exe.string(), "pack", app.string(), "Mirafelt.exe", "-o", (dir / "gui.exe").string(),
                          "--launcher", (windows_build / "test_launcher.exe").string(), "--subsystem", "gui"},
                         dir);
  ASSERT_EQ(gui.code, 0) << gui.err;
  std::string const id_gui = unique_id(6);
  std::string const not_waited =
      typed_at_cmd(dir, windows_path(dir / "gui.exe") + " --exit-code=7\r\necho code=%ERRORLEVEL%\r\nexit\r\n", id_gui);
  EXPECT_NE(not_waited.find("code=0\n"), std::string::npos) << not_waited;
}

TEST(PackerWine, WindowsBuildOfThePackerWritesTheSameBytes) {
  NEED_WINE();
  fs::path const windows_packer = windows_build / "korbix-pack.exe";
  if (!fs::exists(windows_packer)) GTEST_SKIP() << "no " << windows_packer;
  fs::path const dir = fresh_directory("wine-packer");
  fs::path const app = make_app(dir, "from either packer");
  // A path beyond Windows' 260 characters, which the launcher writes.
  write_bytes(app / std::string(150, 'd') / (std::string(150, 'e') + ".txt"), "deep\n");
  // One file name: an unbranded pack takes its names and target from it.
  fs::create_directories(dir / "native");
  fs::create_directories(dir / "windows");
  ASSERT_EQ(pack(dir, app, windows_build / "launcher.exe", dir / "native" / "app.exe").code, 0);
  Result r = run(under_wine({windows_packer.string(), "pack", app.string(), "Mirafelt.exe", "-o",
                  (dir / "windows" / "app.exe").string(), "--launcher", (windows_build / "launcher.exe").string(),
                             "-j", "3"}),
                 dir, wine_environment());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(read_bytes(dir / "windows" / "app.exe") == read_bytes(dir / "native" / "app.exe"));
  Result listed = run(under_wine({windows_packer.string(), "verify", (dir / "windows" / "app.exe").string()}),
                      dir, wine_environment());
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Windows finds a file in any case of its name, and so does its packer:
  // the record keeps the name the folder gives it.
  fs::create_directories(dir / "upper");
  Result upper = run(under_wine({windows_packer.string(), "pack", app.string(), "MIRAFELT.EXE", "-o",
                                 (dir / "upper" / "app.exe").string(), "--launcher",
                                 (windows_build / "launcher.exe").string()}),
                     dir, wine_environment());
  ASSERT_EQ(upper.code, 0) << upper.out << upper.err;
  EXPECT_TRUE(read_bytes(dir / "upper" / "app.exe") == read_bytes(dir / "native" / "app.exe"));
  // Its extract gives back the folder, as the Linux one does.
  Result extracted = run(under_wine({windows_packer.string(), "extract", (dir / "windows" / "app.exe").string(),
                                     (dir / "extracted").string()}),
                         dir, wine_environment());
  ASSERT_EQ(extracted.code, 0) << extracted.out << extracted.err;
  expect_same_tree(app, dir / "extracted");
  Result bad = run(under_wine({windows_packer.string(), "pack", (dir / "nowhere").string(), "x", "-o",
                               (dir / "no.exe").string()}), dir, wine_environment());
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("no such folder"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "no.exe"));
}

}  // namespace
