// The packer as users run it: real folders in, real exes out, read back
// with the packer's own list and verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <thread>

#include "tests/packer/ico_writer.h"
#include "tests/packer/packer_support.h"

namespace {

using namespace packer_test;

fs::path launcher() { return windows_build / "launcher.exe"; }

#define NEED_WINDOWS_BUILD()                                                          \
  if (!fs::exists(launcher()))                                                        \
  GTEST_SKIP() << "no launcher at " << launcher() << ": build the Windows tree first"

/// Content that compresses somewhat, the same on every run.
std::string pseudo_random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>("abcdefgh0123\n "[generator() % 14]);
  return out;
}

/// An application folder with nested directories, an empty one, links
/// inside it and a name beyond ASCII.
fs::path make_app(const fs::path &dir) {
  fs::path const app = dir / "app";
  write_bytes(app / "Mirafelt.exe", slurp(windows_build / "sample_app.exe") + "tail");
  write_bytes(app / "data" / "greeting.txt", "Hello from the payload.\n");
  write_bytes(app / "data" / "blob.bin", pseudo_random(1 << 20, 1));
  write_bytes(app / "zero.bin", "");
  write_bytes(app / "Ünïcødé ñame €.txt", "unicode\n");
  write_bytes(app / "a" / "b" / "c" / "deep.txt", "deep\n");
  fs::create_directories(app / "empty" / "also-empty");
  fs::create_symlink("data/greeting.txt", app / "link-to-greeting");
  fs::create_directory_symlink("a/b", app / "alias");
  return app;
}

std::vector<std::string> pack_args(const fs::path &app, const std::string &main, const fs::path &out) {
  return {packer_exe.string(), "pack", app.string(), main, "-o", out.string(), "--launcher", launcher().string()};
}

TEST(PackerCli, HelpVersionAndUsageErrors) {
  fs::path const dir = fresh_directory("help");
  Result help = run({packer_exe.string(), "pack", "--help"}, dir);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Empty directories are not packed"), std::string::npos) << help.out;
  Result version = run({packer_exe.string(), "--version"}, dir);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("korbix-pack ", 0), 0u) << version.out;
  for (std::vector<std::string> const &bad : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"pack", "a", "b"}, {"pack", "a", "b", "-o", "c", "--level", "99"},
           {"list"}, {"verify", "x", "--bogus"}}) {
    std::vector<std::string> arguments{packer_exe.string()};
    arguments.insert(arguments.end(), bad.begin(), bad.end());
    Result r = run(arguments, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("korbix-pack: error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(PackerCli, ListsMainFirstThenSortedNames) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("list");
  fs::path const app = make_app(dir);
  Result packed = run(pack_args(app, "Mirafelt.exe", dir / "out.exe"), dir);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_NE(packed.out.find("8 files"), std::string::npos) << packed.out;  // summary, no bar: not a terminal
  EXPECT_EQ(packed.out.find('\r'), std::string::npos);

  Result listed = run({packer_exe.string(), "list", (dir / "out.exe").string()}, dir);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // Links are packed as what they point to; the empty directories give nothing.
  std::vector<std::pair<std::string, std::string>> const expected{
      {"Mirafelt.exe", "Mirafelt.exe"},
      {"a\\b\\c\\deep.txt", "a/b/c/deep.txt"},
      {"alias\\c\\deep.txt", "a/b/c/deep.txt"},
      {"data\\blob.bin", "data/blob.bin"},
      {"data\\greeting.txt", "data/greeting.txt"},
      {"link-to-greeting", "data/greeting.txt"},
      {"zero.bin", "zero.bin"},
      {"Ünïcødé ñame €.txt", "Ünïcødé ñame €.txt"},
  };
  std::string want;
  for (const auto &[name, source] : expected) {
    std::string const content = slurp(app / source);
    char line[64];
    std::snprintf(line, sizeof line, "%08x %12zu  ", stored_crc(content), content.size());
    want += line + name + "\n";
  }
  EXPECT_EQ(listed.out, want);

  // Without the record list, list decodes the records and finds the same.
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "plain.exe");
  arguments.push_back("--no-index");
  ASSERT_EQ(run(arguments, dir).code, 0);
  Result const plain = run({packer_exe.string(), "list", (dir / "plain.exe").string()}, dir);
  EXPECT_EQ(plain.out, want);
  std::string const plain_bytes = slurp(dir / "plain.exe");
  std::string const listed_bytes = slurp(dir / "out.exe");
  EXPECT_NE(plain_bytes.rfind("KAY\x28\xb5\x2f\xfd"), std::string::npos) << "the data frame right after the magic";
  EXPECT_EQ(plain_bytes.find("KAY\x5b\x2a\x4d\x18"), std::string::npos);
  EXPECT_NE(listed_bytes.rfind("KAY\x5b\x2a\x4d\x18"), std::string::npos) << "the record list right after the magic";
  EXPECT_EQ(run({packer_exe.string(), "verify", (dir / "plain.exe").string()}, dir).code, 0);
}

TEST(PackerCli, SameBytesWhateverTheThreadCount) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("threads");
  fs::path const app = make_app(dir);
  std::string const all = std::to_string(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<Bytes> outputs;
  for (const auto &[threads, level] : std::vector<std::pair<std::string, std::string>>{
           {"1", "19"}, {all, "19"}, {"0", "19"}, {"1", "3"}, {all, "3"}}) {
    fs::path const out = dir / ("out-" + threads + "-" + level + ".exe");
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", out);
    arguments.insert(arguments.end(), {"-j", threads, "-l", level});
    Result r = run(arguments, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    outputs.push_back(read_bytes(out));
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
  EXPECT_TRUE(outputs[0] == outputs[2]);
  EXPECT_TRUE(outputs[3] == outputs[4]);
  EXPECT_FALSE(outputs[0] == outputs[3]);  // the level does matter

  // Data in several frames (1.3 MiB in frames of at most 1 MiB): the same.
  std::vector<Bytes> framed;
  for (const std::string &threads : {std::string("1"), all, std::string("0")}) {
    fs::path const out = dir / ("framed-" + threads + ".exe");
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", out);
    arguments.insert(arguments.end(), {"-j", threads, "--frame-size", "1"});
    Result r = run(arguments, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    framed.push_back(read_bytes(out));
    EXPECT_EQ(run({packer_exe.string(), "verify", out.string()}, dir).code, 0);
  }
  EXPECT_TRUE(framed[0] == framed[1]);
  EXPECT_TRUE(framed[0] == framed[2]);
  EXPECT_FALSE(framed[0] == outputs[0]);
}

TEST(PackerCli, RepackingReplacesThePayload) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("repack");
  fs::path const app = make_app(dir);
  fs::path const other = dir / "other";
  write_bytes(other / "Other.exe", "not much of a program");
  write_bytes(other / "readme.txt", "second tree\n");
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "first.exe"), dir).code, 0);
  std::vector<std::string> again = pack_args(other, "Other.exe", dir / "second.exe");
  again.back() = (dir / "first.exe").string();
  Result r = run(again, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  Result listed = run({packer_exe.string(), "list", (dir / "second.exe").string()}, dir);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  Other.exe\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  readme.txt\n"), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
  // Packing the packed exe gives what packing the plain launcher gives.
  ASSERT_EQ(run(pack_args(other, "Other.exe", dir / "direct.exe"), dir).code, 0);
  EXPECT_TRUE(read_bytes(dir / "second.exe") == read_bytes(dir / "direct.exe"));
}

TEST(PackerCli, FindsTheBuiltLauncherUnasked) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("default");
  fs::path const app = make_app(dir);
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "default.exe");
  arguments.resize(arguments.size() - 2);
  ASSERT_EQ(run(arguments, dir).code, 0);
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "named.exe"), dir).code, 0);
  EXPECT_TRUE(read_bytes(dir / "default.exe") == read_bytes(dir / "named.exe"));
}

TEST(PackerCli, VerifyTellsSoundFromDamaged) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("verify");
  fs::path const app = make_app(dir);
  fs::path const good = dir / "good.exe";
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", good), dir).code, 0);
  Result ok = run({packer_exe.string(), "verify", good.string()}, dir);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok, 8 files"), std::string::npos) << ok.out;

  Bytes const bytes = read_bytes(good);
  // The payload is the "KAY" nearest the end, with its record list in front
  // of the data; the bytes before it are the launcher's.
  std::string const text(bytes.begin(), bytes.end());
  std::size_t const payload = text.rfind("KAY\x5b\x2a\x4d\x18");
  ASSERT_NE(payload, std::string::npos);
  struct Damage {
    const char *what;
    std::size_t at;
    int code;
    const char *message;
  };
  for (const Damage &d : {Damage{"frame", payload + 400, 1, "verification failed"},
                          Damage{"magic", payload, 1, "KAY"},
                          Damage{"code", 0x1000, 1, "checksum"},
                          Damage{"header", 0x80, 2, "PE header"}}) {
    Bytes damaged = bytes;
    damaged[d.at] ^= 0x20;
    fs::path const path = dir / (std::string("damaged-") + d.what + ".exe");
    write_bytes(path, std::string(damaged.begin(), damaged.end()));
    Result r = run({packer_exe.string(), "verify", path.string()}, dir);
    EXPECT_EQ(r.code, d.code) << d.what << ": " << r.err;
    EXPECT_NE(r.err.find(d.message), std::string::npos) << d.what << ": " << r.err;
  }
  Result plain = run({packer_exe.string(), "verify", launcher().string()}, dir);
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("no payload"), std::string::npos) << plain.err;
}

/// A patched copy of the launcher: one 16-bit field changed.
void patched_launcher(const fs::path &path, std::size_t field_from_pe, std::uint16_t value) {
  Bytes bytes = read_bytes(launcher());
  std::size_t const pe = bytes[0x3c] | bytes[0x3d] << 8;
  bytes[pe + field_from_pe] = static_cast<std::uint8_t>(value);
  bytes[pe + field_from_pe + 1] = static_cast<std::uint8_t>(value >> 8);
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

struct BadInput {
  const char *name;
  std::function<std::vector<std::string>(const fs::path &dir, const fs::path &app, const fs::path &out)> setup;
  const char *message;
};

TEST(PackerCli, BadInputIsRefusedAndLeavesNoOutput) {
  NEED_WINDOWS_BUILD();
  auto args = [](const fs::path &app, const std::string &main, const fs::path &out) {
    return pack_args(app, main, out);
  };
  auto with_launcher = [](std::vector<std::string> a, const fs::path &l) {
    a.back() = l.string();
    return a;
  };
  std::vector<BadInput> const cases{
      {"missing folder", [&](auto &dir, auto &, auto &out) { return args(dir / "nowhere", "Mirafelt.exe", out); },
       "no such folder"},
      {"folder is a file",
       [&](auto &, auto &app, auto &out) { return args(app / "zero.bin", "Mirafelt.exe", out); }, "not a folder"},
      {"missing main", [&](auto &, auto &app, auto &out) { return args(app, "Nope.exe", out); },
       "no such main program"},
      {"main outside", [&](auto &dir, auto &app, auto &out) {
         write_bytes(dir / "outside.exe", "x");
         return args(app, "../outside.exe", out);
       }, "must lie inside the folder"},
      {"main absolute outside", [&](auto &dir, auto &app, auto &out) {
         write_bytes(dir / "outside.exe", "x");
         return args(app, (dir / "outside.exe").string(), out);
       }, "must lie inside the folder"},
      {"main is a directory", [&](auto &, auto &app, auto &out) { return args(app, "data", out); }, "not a file"},
      {"unreadable file (a pipe)", [&](auto &, auto &app, auto &out) {
         mkfifo((app / "data" / "pipe").c_str(), 0644);
         return args(app, "Mirafelt.exe", out);
       }, "data/pipe: not a regular file"},
      {"name of dots", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "data" / "...", "x");
         return args(app, "Mirafelt.exe", out);
       }, "data/...: the launcher refuses names with a component that is empty, ends in a dot or a space"},
      {"name with a colon", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "a:b", "x");
         return args(app, "Mirafelt.exe", out);
       }, "a:b: the launcher refuses names that hold ':'"},
      {"name of 1024 units", [&](auto &, auto &app, auto &out) {
         std::string const part(200, 'n');  // five of them with separators: 1024 units
         write_bytes(app / part / part / part / part / std::string(220, 'f'), "x");
         return args(app, "Mirafelt.exe", out);
       }, "1024 UTF-16 code units long"},
      {"name Windows cannot hold", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "what?.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "what?.txt: the name holds a character"},
      {"names differing in case", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "DATA" / "greeting.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "only in case"},
      {"name not UTF-8", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "bad\xff.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "not valid UTF-8"},
      {"link outside", [&](auto &dir, auto &app, auto &out) {
         write_bytes(dir / "secret.txt", "x");
         fs::create_symlink(dir / "secret.txt", app / "data" / "escape");
         return args(app, "Mirafelt.exe", out);
       }, "data/escape: a symbolic link that points outside the folder"},
      {"link loop", [&](auto &, auto &app, auto &out) {
         fs::create_directory_symlink("..", app / "data" / "up");
         return args(app, "Mirafelt.exe", out);
       }, "data/up: a symbolic link that leads back"},
      {"broken link", [&](auto &, auto &app, auto &out) {
         fs::create_symlink("nothing-here", app / "dangling");
         return args(app, "Mirafelt.exe", out);
       }, "dangling: a symbolic link that leads nowhere"},
      {"links multiplying a tree", [&](auto &, auto &app, auto &out) {
         // Two links to the next level at each of 18 levels: 2^18 ways down.
         auto level = [&](int k) { return app / "multiply" / (fs::path("d") += std::to_string(k)); };
         for (int k = 0; k <= 18; ++k) fs::create_directories(level(k));
         for (int k = 0; k < 18; ++k)
           for (const char *link : {"a", "b"}) fs::create_directory_symlink(level(k + 1), level(k) / link);
         write_bytes(level(18) / "end.txt", "end\n");
         return args(app, "Mirafelt.exe", out);
       }, "multiply/d0/b: leads through symbolic links to the directory packed already as"},
      {"folder 2,000 levels deep", [&](auto &, auto &app, auto &out) {
         // Deeper than a path can name: built one level at a time.
         int at = open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int level = 0; level < 2000 && at >= 0; ++level) {
           int const next = mkdirat(at, "d", 0755) == 0 ? openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
           close(at);
           at = next;
         }
         EXPECT_GE(at, 0);
         close(openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         close(at);
         return args(app, "Mirafelt.exe", out);
       }, "UTF-16 code units long, at most 1023 can be packed"},
      {"missing launcher", [&](auto &dir, auto &app, auto &out) {
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "none.exe");
       }, "no such launcher"},
      {"launcher not an exe", [&](auto &dir, auto &app, auto &out) {
         write_bytes(dir / "text.exe", "MZ but nothing more, really, not at all an executable file");
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "text.exe");
       }, "the launcher is unusable: not a Windows executable"},
      {"launcher 32-bit", [&](auto &dir, auto &app, auto &out) {
         patched_launcher(dir / "pe32.exe", 24, 0x10B);
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "pe32.exe");
       }, "not a PE32+ (64-bit) executable"},
      {"launcher for ARM64", [&](auto &dir, auto &app, auto &out) {
         patched_launcher(dir / "arm.exe", 4, 0xAA64);
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "arm.exe");
       }, "not an x64 executable"},
      {"launcher a DLL", [&](auto &dir, auto &app, auto &out) {
         patched_launcher(dir / "dll.exe", 22, 0x2022);
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "dll.exe");
       }, "not an executable program"},
      {"output is the launcher", [&](auto &dir, auto &app, auto &) {
         fs::copy_file(launcher(), dir / "out" / "same.exe");
         return with_launcher(args(app, "Mirafelt.exe", dir / "out" / "same.exe"), dir / "out" / "same.exe");
       }, "would overwrite the launcher"},
      {"output directory missing", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / "no" / "such.exe");
       }, "no such directory for the output"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const dir = fresh_directory("bad");
    fs::path const app = make_app(dir);
    fs::create_directories(dir / "out");
    fs::path const out = dir / "out" / "app.exe";
    std::vector<std::string> const arguments = c.setup(dir, app, out);
    std::vector<std::string> const before = files_below(dir / "out");
    Bytes const launcher_before = fs::exists(dir / "out" / "same.exe") ? read_bytes(dir / "out" / "same.exe") : Bytes{};
    Result r = run(arguments, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("korbix-pack: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(files_below(dir / "out"), before);  // no temporary left either
    if (!launcher_before.empty()) {
      EXPECT_TRUE(read_bytes(dir / "out" / "same.exe") == launcher_before);
    }
  }
}

TEST(PackerCli, FailureKeepsAnEarlierOutput) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("keep");
  fs::path const app = make_app(dir);
  fs::path const out = dir / "app.exe";
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", out), dir).code, 0);
  Bytes const before = read_bytes(out);
  mkfifo((app / "late-pipe").c_str(), 0644);
  EXPECT_EQ(run(pack_args(app, "Mirafelt.exe", out), dir).code, 2);
  EXPECT_TRUE(read_bytes(out) == before);
  EXPECT_EQ(files_below(dir).size(), 1 + files_below(app).size()) << "a temporary file was left";
}

// ---- branding ----------------------------------------------------------------

/// `bytes` with the little-endian field of `width` bytes at `at` set to `value`.
std::string with_field(std::string bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

struct BadBranding {
  const char *name;
  std::vector<std::string> options;  // "ICO" stands for the case's icon file
  std::string icon;                  // that file's bytes
  const char *message;
};

TEST(PackerCli, HelpShowsTheBrandingOptions) {
  fs::path const dir = fresh_directory("help-branding");
  Result help = run({packer_exe.string(), "--help"}, dir);
  EXPECT_EQ(help.code, 0);
  for (const char *option : {"--icon FILE.ico", "--company NAME", "--product NAME", "--description TEXT",
                             "--version A.B.C.D", "--copyright TEXT", "--target TEMPLATE", "--level"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " in\n" << help.out;
}

TEST(PackerCli, BadBrandingIsRefusedAndLeavesNoOutput) {
  NEED_WINDOWS_BUILD();
  std::string const good = ico_writer::ico_file(ico_writer::two_images());
  std::size_t const bitmap_bytes = ico_writer::two_images()[0].data.size();
  // The directory's entries begin at 6, 16 bytes each: width, height,
  // colours, reserved, planes (+4), bits (+6), size (+8), offset (+12).
  constexpr std::size_t first = 6, second = 6 + 16;
  std::string same_bytes = good;
  same_bytes.replace(second, 16, good.substr(first, 16));
  auto icon = [](const char *name, std::string bytes, const char *message) {
    return BadBranding{name, {"--icon", "ICO"}, std::move(bytes), message};
  };
  auto option = [](const char *name, const char *flag, std::string value, const char *message) {
    return BadBranding{name, {flag, std::move(value)}, "", message};
  };
  std::vector<BadBranding> const cases{
      {"icon missing", {"--icon", "nowhere.ico"}, "", "nowhere.ico: no such icon file"},
      icon("icon of text", "just some text, not an icon at all", "not an icon file (its header"),
      icon("icon cut in its header", std::string("\0\0\1\0", 4), "too short for its header"),
      icon("a cursor", with_field(good, 2, 2, 2), "a cursor file, not an icon"),
      icon("no images", with_field(good, 4, 0, 2), "the icon file holds no images"),
      icon("directory past the end", with_field(good, 4, 300, 2), "directory of 300 images reaches past the end"),
      icon("image past the end", with_field(good, second + 12, static_cast<std::uint32_t>(good.size() - 10), 4),
           "image 2 of 2 reaches past the end of the file"),
      icon("image inside the directory", with_field(good, first + 12, 6, 4),
           "image 1 of 2 lies inside the header or the directory"),
      icon("empty image", with_field(good, first + 8, 0, 4), "image 1 of 2 is empty"),
      icon("bitmap larger than its entry", with_field(good, first + 8, static_cast<std::uint32_t>(bitmap_bytes - 64), 4),
           "image 1 of 2 is a bitmap that needs"),
      icon("entry not the bitmap's size", with_field(good, first, 32, 1),
           "image 1 of 2 is a bitmap of 16x16 where its entry says 32x16"),
      icon("entry not the PNG's size", with_field(with_field(good, second, 48, 1), second + 1, 48, 1),
           "image 2 of 2 is a PNG of 256x256 where its entry says 48x48"),
      icon("images sharing bytes", same_bytes, "images 1 and 2 share bytes"),
      icon("icon over 16 MiB", good + std::string((16u << 20) - good.size() + 1, '\0'), "an icon file larger than 16 MiB"),
      option("version of three numbers", "--version", "2.0.1", "four numbers separated by dots are needed"),
      option("version of five numbers", "--version", "2.0.1.0.9", "four numbers separated by dots are needed"),
      option("version with a word", "--version", "2.0.1.beta", "four numbers separated by dots are needed"),
      option("version with a sign", "--version", "2.-1.0.0", "four numbers separated by dots are needed"),
      option("version with a space", "--version", "2.0.1.0 ", "four numbers separated by dots are needed"),
      option("version number too large", "--version", "2.0.65536.0", "must lie between 0 and 65535"),
      option("version empty", "--version", "", "--version: the value is empty"),
      option("target token unknown", "--target", "{CACHE_DIR}\\Acme\\{NOPE}", "a token the launcher does not know"),
      option("target token open", "--target", "{CACHE_DIR}\\Acme\\{VERSION", "is not closed"),
      option("target token nested", "--target", "{CACHE_DIR}\\{Acme{VERSION}}", "is not closed"),
      option("target brace stray", "--target", "{CACHE_DIR}\\Acme}", "a '}' stands outside a token"),
      option("target absolute", "--target", "C:\\Acme\\Rocket", "must begin with {CACHE_DIR}, {HOME} or {TEMP}"),
      option("target beside the program", "--target", "{PROGRAM_DIR}\\Rocket", "must begin with {CACHE_DIR}"),
      option("target the folder itself", "--target", "{CACHE_DIR}", "must begin with {CACHE_DIR}"),
      option("target climbing out", "--target", "{CACHE_DIR}\\..\\..\\Windows", "ends in a dot or a space"),
      option("target empty directory", "--target", "{CACHE_DIR}\\Acme\\\\Rocket", "a directory below the folder is empty"),
      option("target device", "--target", "{HOME}\\Acme\\con.txt", "device name"),
      option("target folder below", "--target", "{CACHE_DIR}\\{TEMP}", "only {COMPANY}, {PRODUCT}, {VERSION}"),
      option("target drive inside", "--target", "{TEMP}\\C:\\Rocket", "a character Windows does not allow"),
      option("target too long", "--target", "{CACHE_DIR}\\" + std::string(4090, 'a'), "longer than 4095"),
      option("company with a separator", "--company", "Acme\\Rocket", "--company 'Acme\\Rocket': it names a directory"),
      option("company ending in a dot", "--company", "Acme Inc.", "no dot or space at its end"),
      option("company not UTF-8", "--company", "Acme\xff", "--company: the value is not valid UTF-8"),
      option("product a device", "--product", "NUL", "--product 'NUL': it names a directory"),
      option("product too long", "--product", std::string(256, 'p'), "1 to 255 UTF-16 code units"),
      option("product empty", "--product", "", "--product: the value is empty"),
      option("description too long", "--description", std::string(1024, 'd'), "longer than 1023 UTF-16 code units"),
  };
  fs::path const dir = fresh_directory("bad-branding");
  fs::path const app = make_app(dir);
  for (const BadBranding &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const out_dir = dir / "out";
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    fs::path const ico = dir / "case.ico";
    write_bytes(ico, c.icon);
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", out_dir / "app.exe");
    for (const std::string &word : c.options) arguments.push_back(word == "ICO" ? ico.string() : word);
    Result r = run(arguments, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("korbix-pack: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(files_below(out_dir).empty()) << "an output or a temporary was left";
  }
}

TEST(PackerCli, DamagedStoredConfigurationIsRefused) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("damaged-config");
  fs::path const app = make_app(dir);
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "branded.exe");
  arguments.insert(arguments.end(), {"--company", "Acme", "--target", "{CACHE_DIR}\\{COMPANY}\\Rocket"});
  ASSERT_EQ(run(arguments, dir).code, 0);
  Result ok = run({packer_exe.string(), "verify", (dir / "branded.exe").string()}, dir);
  EXPECT_EQ(ok.code, 0) << ok.err;

  // The configuration lies behind the payload: the last "KCFG" of the file.
  Bytes bytes = read_bytes(dir / "branded.exe");
  std::string const text(bytes.begin(), bytes.end());
  std::size_t const stored = text.rfind("KCFG");
  ASSERT_NE(stored, std::string::npos);
  bytes[stored + 12] ^= 0x01;  // a unit of the template: the CRC-32 no longer holds
  std::size_t const checksum = (bytes[0x3c] | bytes[0x3d] << 8) + 24 + 64;
  std::fill_n(bytes.begin() + static_cast<long>(checksum), 4, 0);  // none: the header checksum is not checked
  write_bytes(dir / "damaged.exe", std::string(bytes.begin(), bytes.end()));

  Result verified = run({packer_exe.string(), "verify", (dir / "damaged.exe").string()}, dir);
  EXPECT_EQ(verified.code, 1);
  EXPECT_NE(verified.err.find("verification failed: the stored configuration is damaged"), std::string::npos)
      << verified.err;
  std::vector<std::string> again = pack_args(app, "Mirafelt.exe", dir / "again.exe");
  again.back() = (dir / "damaged.exe").string();
  Result packed = run(again, dir);
  EXPECT_EQ(packed.code, 2);
  EXPECT_NE(packed.err.find("damaged.exe: the stored configuration is damaged"), std::string::npos) << packed.err;
  EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
  EXPECT_FALSE(fs::exists(dir / "again.exe"));
}

}  // namespace
