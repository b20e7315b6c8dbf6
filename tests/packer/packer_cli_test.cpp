// The packer as users run it: real folders in, real exes out, read back
// with the packer's own list and verify.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "tests/packer/ico_writer.h"
#include "tests/packer/packer_support.h"
#include "tests/packer/program_headers.h"

namespace {

using namespace packer_test;

// Both the skip macro and pack_args take the launcher's path from here, so what the tests check
// for is also what they pack into.
fs::path launcher() { return windows_build / "launcher.exe"; }

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would end the helper and let the test run on. For the same reason it has to stand in the test
// body itself, before the first step that needs the launcher. Tests of the command line or the
// help alone leave it out and run without a Windows build.
#define NEED_WINDOWS_BUILD()                                                          \
  if (!fs::exists(launcher()))                                                        \
  GTEST_SKIP() << "no launcher at " << launcher() << ": build the Windows tree first"

/// Content that compresses somewhat, the same on every run.
std::string pseudo_random(std::size_t size, unsigned seed) {
  // The standard fixes the output of std::mt19937 for a given seed, while the standard
  // distributions may differ between libraries. Taking the remainder directly therefore gives the
  // same bytes everywhere. The alphabet has 14 characters (8 letters, 4 digits, a newline and a
  // space), so the modulus has to change along with the string.
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>("abcdefgh0123\n "[generator() % 14]);
  return out;
}

/// An application folder with nested directories, an empty one, links
/// inside it and a name beyond ASCII.
fs::path make_app(const fs::path &dir) {
  // Packing this folder gives 8 records: six real files, link-to-greeting, and a\b\c\deep.txt a
  // second time as alias\c\deep.txt. Several tests expect "8 files", 8 lines or exact name lists,
  // so a file added here means changing those too. The folder is built anew below `dir`, which
  // lets a test make two of them side by side.
  fs::path const app = dir / "app";
  // The four bytes behind the end of the sample are data that its own headers know nothing of. The
  // extract test compares whole files, so a packer that kept just what the headers describe would
  // be caught.
  write_bytes(app / "Mirafelt.exe", slurp(windows_build / "sample_app.exe") + "tail");
  write_bytes(app / "data" / "greeting.txt", "Hello from the payload.\n");
  // One MiB of content takes the whole application past 1 MiB, which the thread test needs so that
  // its frames of at most 1 MiB come out as more than one.
  write_bytes(app / "data" / "blob.bin", pseudo_random(1 << 20, 1));
  // An empty file still has to become a record of size 0, unlike an empty directory, which gives
  // none.
  write_bytes(app / "zero.bin", "");
  write_bytes(app / "Ünïcødé ñame €.txt", "unicode\n");
  write_bytes(app / "a" / "b" / "c" / "deep.txt", "deep\n");
  // Nothing lies below either directory, so neither may show up in a listing or in an extracted
  // folder.
  fs::create_directories(app / "empty" / "also-empty");
  // Both link targets are relative and resolve from the folder that holds the link, so they stay
  // inside `app` wherever the test puts it. A target outside the folder would make the packer
  // refuse the whole tree, as one of the bad input cases shows.
  fs::create_symlink("data/greeting.txt", app / "link-to-greeting");
  fs::create_directory_symlink("a/b", app / "alias");
  return app;
}

// The launcher's path has to stay the last argument and its flag the one before. Callers put
// another launcher in with back(), or drop the pair with resize(size() - 2) to let the packer find
// one itself. Both have to happen before further options are appended, since afterwards the last
// words are no longer the launcher's.
std::vector<std::string> pack_args(const fs::path &app, const std::string &main, const fs::path &out) {
  return {packer_exe.string(), "pack", app.string(), main, "-o", out.string(), "--launcher", launcher().string()};
}

// No launcher is involved in any of these commands, so the test runs without a Windows build.
TEST(PackerCli, HelpVersionAndUsageErrors) {
  fs::path const dir = fresh_directory("help");
  Result help = run({packer_exe.string(), "pack", "--help"}, dir);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Empty directories are not packed"), std::string::npos) << help.out;
  for (const char *flag : {"--version", "-V"}) {
    Result version = run({packer_exe.string(), flag}, dir);
    // rfind with position 0 can match at index 0 alone, so this asks whether the text starts with
    // the prefix. The same idiom is used throughout these tests; find would also accept the words
    // further on.
    EXPECT_EQ(version.code, 0) << flag;
    EXPECT_EQ(version.out.rfind("korbix-pack 1.", 0), 0u) << flag << ": " << version.out;
  }
  Result topic = run({packer_exe.string(), "help", "pack"}, dir);
  EXPECT_EQ(topic.code, 0) << topic.err;
  EXPECT_NE(topic.out.find("Usage: korbix-pack pack"), std::string::npos) << topic.out;
  Result overview = run({packer_exe.string(), "help"}, dir);
  EXPECT_EQ(overview.code, 0) << overview.err;
  for (const char *command : {"pack", "list", "verify", "info"})
    EXPECT_NE(overview.out.find(std::string("  ") + command), std::string::npos) << command << " in " << overview.out;
  // Wrapped to the width of the terminal, or COLUMNS when there is none.
  Result narrow = run({packer_exe.string(), "help", "pack"}, dir, {"COLUMNS=60"});
  // The loop cuts the output at its newlines: `start` is the first character of a line and `end`
  // the newline that closes it, so the next line begins at end + 1. Text behind the last newline
  // is not looked at.
  std::size_t start = 0;
  for (std::size_t end; (end = narrow.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string const line = narrow.out.substr(start, end - start);
    // The indentation has to be skipped before looking for a space, or each indented line would
    // seem to hold several words.
    std::size_t const text = line.find_first_not_of(' ');
    // Only a word longer than the room (a path) may reach beyond it.
    if (line.size() > 60) {
      // No space from the first visible character on means the line is one single word, which
      // wrapping cannot shorten. A path of 40 characters behind an indentation of 30 is 70 wide
      // and passes; two words on such a line would fail.
      EXPECT_EQ(line.find(' ', text), std::string::npos) << line;
    }
  }
  // The loop above would also pass if the text had simply no long lines. A line starting with this
  // deep indentation shows that a description was really broken and carried on in its own column.
  EXPECT_NE(narrow.out.find("\n                              "), std::string::npos) << "no continued lines";
}

// `arguments` leaves out the program itself, which the loop puts in front. `message` is a part of
// the error text and not the whole of it, so a case can name just the words that matter.
struct Mistake {
  std::vector<std::string> arguments;
  const char *message;
};

TEST(PackerCli, CommandLineMistakesAreNamed) {
  fs::path const dir = fresh_directory("mistakes");
  // The directory is made beforehand so that the cases naming out/x.exe have a place to write to.
  // Without it, finding no output at the end would prove little.
  fs::create_directories(dir / "out");
  // The folders and exes named here ("a", "b", "x") are never made. The expected messages speak of
  // the command line all the same, so its mistakes have to be found before the packer looks at the
  // disk.
  std::vector<Mistake> const mistakes{
      {{}, "error: a command is needed: pack, list, verify, info, extract or help (see korbix-pack --help)"},
      {{"frobnicate"}, "error: 'frobnicate' is no command: the commands are pack, list, verify, info, extract and help"},
      {{"help", "frobnicate"}, "error: help: 'frobnicate' is no command"},
      {{"pack", "a", "b"}, "(see korbix-pack pack --help)"},
      {{"pack", "a", "b", "-o", "out/x.exe", "--level", "99"}, "--level: value 99 not in range 1 to 22 (see korbix-pack pack --help)"},
      {{"pack", "a", "b", "c", "d", "-o", "out/x.exe"}, "error: these were not expected: c d (see korbix-pack pack --help)"},
      {{"list"}, "error: EXE is required (see korbix-pack list --help)"},
      {{"list", "a", "b", "c"}, "error: these were not expected: b c (see korbix-pack list --help)"},
      {{"verify", "x", "--bogus", "--more"}, "error: these were not expected: --bogus --more (see korbix-pack verify --help)"},
      {{"info", "x", "--jsn"}, "error: this was not expected: --jsn (see korbix-pack info --help)"},
      {{"pack", "a", "b", "-o", "out/x.exe", "--subsystem", "windows"},
       "--subsystem: windows not in {auto,console,gui} (see korbix-pack pack --help)"},
  };
  for (const Mistake &m : mistakes) {
    std::vector<std::string> arguments{packer_exe.string()};
    arguments.insert(arguments.end(), m.arguments.begin(), m.arguments.end());
    // The first case has no arguments at all, so arguments[1] would lie past the end of the
    // vector; the label for it is "nothing".
    SCOPED_TRACE(arguments.size() > 1 ? arguments[1] + " ..." : std::string("nothing"));
    Result r = run(arguments, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("korbix-pack: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(m.message), std::string::npos) << r.err;
    // Exactly one newline means the error is a single line, without a usage text behind it. The
    // pack failures further down are held to the same rule.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(files_below(dir / "out").empty()) << "an output was left";
  }
}

// The listing is compared in whole, as text and as JSON, with lines computed here from the files
// on disk. The same expectation then serves for an exe with a record list and for one without, so
// the two ways of reading the records are held to one result.
TEST(PackerCli, ListsMainFirstThenSortedNames) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("list");
  fs::path const app = make_app(dir);
  Result packed = run(pack_args(app, "Mirafelt.exe", dir / "out.exe"), dir);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_NE(packed.out.find("8 files"), std::string::npos) << packed.out;  // summary, no bar: not a terminal
  EXPECT_NE(packed.out.find("out.exe: a console program, as its main program is\n"), std::string::npos) << packed.out;
  // The progress display starts its frames with a carriage return, as the test with a terminal
  // shows. Output that goes into a pipe must hold none.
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
  // Each expected line takes its size and checksum from the source path, not from the listed name.
  // For link-to-greeting that is data/greeting.txt, so the two rows have to agree in both values.
  // The name beyond ASCII comes last because its first byte is above that of any ASCII letter.
  std::string want, want_json;
  for (const auto &[name, source] : expected) {
    std::string const content = slurp(app / source);
    // The buffer holds the number parts alone, since names are added outside it. The longer form
    // is the JSON one: with a size of 20 digits it takes 50 characters and the closing zero. A
    // longer format string needs a new count.
    char line[64];
    std::snprintf(line, sizeof line, "%08x %12zu  ", stored_crc(content), content.size());
    want += line + name + "\n";
    std::snprintf(line, sizeof line, "\"size\": %zu, \"crc32\": \"%08x\"}", content.size(), stored_crc(content));
    std::string escaped;
    // JSON needs a backslash doubled, so data\blob.bin becomes data\\blob.bin. No name in this
    // folder holds a quote or a control character, which would need escaping as well.
    for (char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The separator goes in front of each object but the first, where want_json is still empty.
    // `line` already ends in the closing brace.
    want_json += std::string(want_json.empty() ? "" : ", ") + "{\"name\": \"" + escaped + "\", " + line;
  }
  EXPECT_EQ(listed.out, want);
  // The two exes differ in JSON just by their path and by record_list, which says where the names
  // came from. The path goes in as it is, so it must hold nothing that JSON would escape.
  auto json = [&](const fs::path &exe, bool from_list) {
    return "{\"file\": \"" + exe.string() + "\", \"record_list\": " + (from_list ? "true" : "false") +
           ", \"records\": [" + want_json + "]}\n";
  };
  Result const listed_json = run({packer_exe.string(), "list", "--json", (dir / "out.exe").string()}, dir);
  EXPECT_EQ(listed_json.out, json(dir / "out.exe", true));

  // Without the record list, list decodes the records and finds the same.
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "plain.exe");
  // This leaves out the record list, so `list` has to get at names, sizes and checksums through
  // the data itself.
  arguments.push_back("--no-index");
  ASSERT_EQ(run(arguments, dir).code, 0);
  Result const plain = run({packer_exe.string(), "list", (dir / "plain.exe").string()}, dir);
  EXPECT_EQ(plain.out, want);
  Result const plain_json = run({packer_exe.string(), "list", "--json", (dir / "plain.exe").string()}, dir);
  EXPECT_EQ(plain_json.out, json(dir / "plain.exe", false));
  std::string const plain_bytes = slurp(dir / "plain.exe");
  std::string const listed_bytes = slurp(dir / "out.exe");
  // The four bytes behind "KAY" tell the two layouts apart. The patterns are passed as C strings,
  // which works because none of them holds a zero byte; one would cut the pattern short there.
  EXPECT_NE(plain_bytes.rfind("KAY\x28\xb5\x2f\xfd"), std::string::npos) << "the data frame right after the magic";
  // This searches the whole file and not just the payload, so it also holds that the launcher's
  // own bytes do not contain the pattern. Other tests rely on that when they look for the payload
  // by it.
  EXPECT_EQ(plain_bytes.find("KAY\x5b\x2a\x4d\x18"), std::string::npos);
  EXPECT_NE(listed_bytes.rfind("KAY\x5b\x2a\x4d\x18"), std::string::npos) << "the record list right after the magic";
  EXPECT_EQ(run({packer_exe.string(), "verify", (dir / "plain.exe").string()}, dir).code, 0);
}

TEST(PackerCli, SameBytesWhateverTheThreadCount) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("threads");
  fs::path const app = make_app(dir);
  // hardware_concurrency may return 0 when the count is not known, and 1 on a machine with one
  // core. The lower bound of 2 keeps this run different from the one with "1" thread, or the
  // comparison would prove nothing.
  std::string const all = std::to_string(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<Bytes> outputs;
  // The order of these pairs fixes the indexes used below: outputs 0 to 2 are level 19 with 1, all
  // and 0 threads, and outputs 3 and 4 are level 3 with 1 and all. A pair put in between would
  // shift the comparisons.
  for (const auto &[threads, level] : std::vector<std::pair<std::string, std::string>>{
           {"1", "19"}, {all, "19"}, {"0", "19"}, {"1", "3"}, {all, "3"}}) {
    // One file name: the names and target of an unbranded pack follow it.
    fs::path const out = dir / ("out-" + threads + "-" + level) / "app.exe";
    // The directories differ and the file name does not. With names such as out-1.exe and
    // out-8.exe the stored names would differ, and with them the bytes, whatever the threads did.
    fs::create_directories(out.parent_path());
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
    fs::path const out = dir / ("framed-" + threads) / "app.exe";
    fs::create_directories(out.parent_path());
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", out);
    arguments.insert(arguments.end(), {"-j", threads, "--frame-size", "1"});
    Result r = run(arguments, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    framed.push_back(read_bytes(out));
    // Three equal outputs could all be wrong in the same way. Verifying each one shows that the
    // split data can be read back as well.
    EXPECT_EQ(run({packer_exe.string(), "verify", out.string()}, dir).code, 0);
  }
  EXPECT_TRUE(framed[0] == framed[1]);
  EXPECT_TRUE(framed[0] == framed[2]);
  EXPECT_FALSE(framed[0] == outputs[0]);
}

// The folder is packed into an exe that holds another payload already. The result has to equal,
// byte for byte, a pack of the same folder into the plain launcher, so nothing of the first
// payload may stay behind, not even as unused space.
TEST(PackerCli, RepackingReplacesThePayload) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("repack");
  fs::path const app = make_app(dir);
  fs::path const other = dir / "other";
  // Bare program headers are enough for a main program here: the packer looks at them to see
  // whether Windows could start the file, and the test never runs it.
  write_bytes(other / "Other.exe", program_headers());
  write_bytes(other / "readme.txt", "second tree\n");
  // One file name and one target: an unbranded pack takes its names from
  // the file name, and a repack keeps the target stored before.
  for (const char *folder : {"first", "second", "direct"}) fs::create_directories(dir / folder);
  // Without a target of its own, the first pack would derive one from its payload, and the later
  // packs would differ by that alone. The target is given to the first and the direct pack, while
  // the second has to take it over from the exe it packs into.
  std::vector<std::string> const target{"--target", "{CACHE_DIR}\\Acme\\Repacked"};
  std::vector<std::string> first = pack_args(app, "Mirafelt.exe", dir / "first" / "app.exe");
  first.insert(first.end(), target.begin(), target.end());
  ASSERT_EQ(run(first, dir).code, 0);
  std::vector<std::string> again = pack_args(other, "Other.exe", dir / "second" / "app.exe");
  // The exe packed first takes the launcher's place. No --target is added, so equal bytes at the
  // end also show that the stored one was kept.
  again.back() = (dir / "first" / "app.exe").string();
  Result r = run(again, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  Result listed = run({packer_exe.string(), "list", (dir / "second" / "app.exe").string()}, dir);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  Other.exe\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  readme.txt\n"), std::string::npos) << listed.out;
  // Two lines for two files: a record left from the first folder would make a third.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
  // Packing the packed exe gives what packing the plain launcher gives.
  std::vector<std::string> direct = pack_args(other, "Other.exe", dir / "direct" / "app.exe");
  direct.insert(direct.end(), target.begin(), target.end());
  ASSERT_EQ(run(direct, dir).code, 0);
  EXPECT_TRUE(read_bytes(dir / "second" / "app.exe") == read_bytes(dir / "direct" / "app.exe"));
}

TEST(PackerCli, FindsTheBuiltLauncherUnasked) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("default");
  fs::path const app = make_app(dir);
  fs::create_directories(dir / "default");
  fs::create_directories(dir / "named");
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "default" / "app.exe");
  // This drops "--launcher" and its path, the last two arguments, so the packer has to look for a
  // launcher by itself. Equal bytes below mean it found the same one that the other run was given
  // by name.
  arguments.resize(arguments.size() - 2);
  ASSERT_EQ(run(arguments, dir).code, 0);
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "named" / "app.exe"), dir).code, 0);
  EXPECT_TRUE(read_bytes(dir / "default" / "app.exe") == read_bytes(dir / "named" / "app.exe"));
}

TEST(PackerCli, TakesTheLauncherBesideItself) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("beside");
  fs::path const app = make_app(dir);
  fs::create_directories(dir / "bundle");
  fs::copy_file(packer_exe, dir / "bundle" / "korbix-pack");
  fs::permissions(dir / "bundle" / "korbix-pack", fs::perms(0755));
  fs::copy_file(launcher(), dir / "bundle" / "launcher.exe");
  // One output name for both: an unbranded pack takes its target from it.
  fs::create_directories(dir / "beside");
  fs::create_directories(dir / "named");
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "beside" / "out.exe");
  arguments.resize(arguments.size() - 2);
  // The copy in the bundle runs in place of the built packer, so "beside this program" now means
  // the bundle directory, where a copy of the launcher lies. The arguments are otherwise those of
  // the named run, less the launcher.
  arguments[0] = (dir / "bundle" / "korbix-pack").string();
  Result r = run(arguments, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "named" / "out.exe"), dir).code, 0);
  EXPECT_TRUE(read_bytes(dir / "beside" / "out.exe") == read_bytes(dir / "named" / "out.exe"));
  // The help names no place of this machine but the build tree it may fall back on.
  Result help = run({packer_exe.string(), "pack", "--help"}, dir);
  EXPECT_NE(help.out.find("launcher.exe beside this program"), std::string::npos) << help.out;
}

TEST(PackerCli, ProgressShowsNoRateBeforeItHasOne) {
  NEED_WINDOWS_BUILD();
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the packer a terminal";
  fs::path const dir = fresh_directory("progress");
  fs::path const app = make_app(dir);
  std::string command;
  // script takes the command as one string and hands it to a shell, so each word is quoted by
  // itself. Otherwise a space or a shell character in a path would split or change it.
  for (const std::string &word : pack_args(app, "Mirafelt.exe", dir / "out.exe")) command.append(quoted(word)).append(" ");
  // With -e script ends with the exit code of the command, without which the check below would see
  // script's own success. The recording goes to /dev/null, and what the terminal showed arrives on
  // standard output.
  Result r = run({"/usr/bin/script", "-qec", command, "/dev/null"}, dir);
  // On a terminal the packer's errors and its normal output arrive mixed in one stream, so a
  // failure prints both texts.
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  std::size_t const first = r.out.find("\r[");
  ASSERT_NE(first, std::string::npos) << "no progress line: " << r.out;
  // A frame reaches from behind its carriage return to the next one. With the first at 10 and the
  // next at 40 this takes 29 characters, 11 to 39. Just the first frame is examined, as it is the
  // one drawn before there is anything to work a rate out from.
  std::string const frame = r.out.substr(first + 1, r.out.find('\r', first + 1) - first - 1);
  EXPECT_EQ(frame.find("/s"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("left"), std::string::npos) << frame;
}

// One bit is flipped at four places of a good exe. The cases show which exit code and which
// message belong to damage in the payload, in its magic, in the launcher's code and in the
// headers.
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
  // The pattern includes the bytes behind "KAY" because the launcher itself may hold those three
  // letters. This works for packs with a record list; one made with --no-index has other bytes
  // there.
  std::size_t const payload = text.rfind("KAY\x5b\x2a\x4d\x18");
  ASSERT_NE(payload, std::string::npos);
  // `at` is the offset in the file where the bit is flipped. `code` is 1 where the file can still
  // be read as a Windows executable and 2 where it cannot, the line that the help text checked
  // further down draws too.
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
    // Each case starts from the good bytes again, so one kind of damage never covers another.
    Bytes damaged = bytes;
    // This flips one bit and is sure to change the byte, whatever it was. At the magic it turns
    // 'K' (0x4B) into 'k' (0x6B), so the payload no longer begins with "KAY".
    damaged[d.at] ^= 0x20;
    fs::path const path = dir / (std::string("damaged-") + d.what + ".exe");
    write_bytes(path, std::string(damaged.begin(), damaged.end()));
    Result r = run({packer_exe.string(), "verify", path.string()}, dir);
    EXPECT_EQ(r.code, d.code) << d.what << ": " << r.err;
    EXPECT_NE(r.err.find(d.message), std::string::npos) << d.what << ": " << r.err;
  }
  // What verify's help says of its exit codes, the cases above show.
  Result help = run({packer_exe.string(), "verify", "--help"}, dir, {"COLUMNS=1000"});
  // A sentence of this length can be matched in one piece because the help was asked for with
  // COLUMNS=1000. At a normal width, line breaks would stand inside it.
  EXPECT_NE(help.out.find("Exit codes: 0 sound; 1 a Windows executable that is damaged (payload, names, record list, "
                          "resource tables, stored configuration, checksum) or has no payload; 2 no such file, or no "
                          "Windows x64 executable at all"),
            std::string::npos)
      << help.out;
  Result missing = run({packer_exe.string(), "verify", (dir / "none.exe").string()}, dir);
  EXPECT_EQ(missing.code, 2);
  // A launcher without a payload is a sound executable and yet not a sound package. That is exit
  // code 1 and not 2, which is kept for files that are missing or no Windows x64 program.
  Result plain = run({packer_exe.string(), "verify", launcher().string()}, dir);
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("no payload"), std::string::npos) << plain.err;
  // Some other program, one with its symbols: no word of stripping it.
  Result other = run({packer_exe.string(), "verify", (windows_build / "probe.exe").string()}, dir);
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("probe.exe: not a launcher of this tool: no payload resource (RT_RCDATA 27"),
            std::string::npos)
      << other.err;
}

/// `bytes` of a marked exe as one packed before launchers carried the
/// KORBIX_LAUNCHER resource: its type renamed, the header checksum zeroed
/// (none: not checked).
Bytes without_launcher_mark(Bytes bytes) {
  std::u16string const mark = u"KORBIX_LAUNCHER";
  // The resource name lies in the file as 16-bit units. On a little-endian machine the bytes of
  // the char16_t string are just those, so they can be searched for directly: 15 characters make
  // 30 bytes.
  std::string const wide(reinterpret_cast<const char *>(mark.data()), 2 * mark.size());
  std::size_t const at = std::string(bytes.begin(), bytes.end()).rfind(wide);
  EXPECT_NE(at, std::string::npos);
  // EXPECT_NE notes the failure and goes on, and ASSERT_NE cannot be used in a function that
  // returns a value. Without this return the index below would be worked out from npos.
  if (at == std::string::npos) return bytes;
  // This changes the low byte of the last unit: with 15 characters, at + 28. The name becomes
  // KORBIX_LAUNCHEX, which is as long as before, so no length or offset in the resource tables has
  // to change.
  bytes[at + 2 * mark.size() - 2] = 'X';
  // The 32-bit offset of the PE header lies at 0x3c; its low two bytes are enough while the header
  // starts below 64 KiB. From there 4 bytes of signature and 20 of file header lead to the
  // optional header, which holds the checksum at 64. A header at 128 puts it at 216.
  std::size_t const checksum = (bytes[0x3c] | bytes[0x3d] << 8) + 24 + 64;
  std::fill_n(bytes.begin() + static_cast<long>(checksum), 4, 0);
  return bytes;
}

/// The value of "key" in the one-line JSON object `json`: the text up to the
/// next "," or "}", an object up to "}, " (enough for what info writes).
std::string json_value(const std::string &json, const std::string &key) {
  // The search takes the first place where the key stands in quotes with a colon and a space
  // behind it, at whatever depth. A key that occurs in several objects needs the object taken out
  // first, as the description test does.
  std::size_t const at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "(missing)";
  // The 4 covers the two quotes, the colon and the space. A match at 10 for "records", 7
  // characters long, puts the value at 21.
  std::size_t const from = at + key.size() + 4;
  // An object ends at a brace followed by a comma, a space and a quote, so the braces inside a
  // template such as {CACHE_DIR} do not end it. A list ends at the first "]" and so must hold no
  // list itself. Any other value ends at the first comma or brace, which suits numbers, words and
  // strings that hold neither.
  std::size_t const end = json[from] == '{' ? json.find("}, \"", from) + 1
                          : json[from] == '[' ? json.find(']', from) + 1
                                              : json.find_first_of(",}", from);
  return json.substr(from, end - from);
}

// A launcher is what carries the KORBIX_LAUNCHER resource. Exes packed
// before launchers carried it are still listed, verified and described;
// a program that has neither payload nor mark is named for what it is.
TEST(PackerCli, LauncherMarkTellsWhatAnExeIs) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("mark");
  fs::path const app = make_app(dir);
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "new.exe"), dir).code, 0);
  // The exe without the mark is made from a fresh pack, so it differs from new.exe just in the
  // renamed resource type and the zeroed checksum. What the packer says differently of the two
  // comes from the missing mark.
  Bytes const old = without_launcher_mark(read_bytes(dir / "new.exe"));
  write_bytes(dir / "old.exe", std::string(old.begin(), old.end()));
  std::string const old_exe = (dir / "old.exe").string();

  Result verified = run({packer_exe.string(), "verify", old_exe}, dir);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_NE(verified.out.find("ok, 8 files"), std::string::npos) << verified.out;
  // The note goes to standard error while the result stays on standard output with exit code 0. A
  // script that reads the result is not disturbed by it.
  EXPECT_NE(verified.err.find("note: " + old_exe + " carries no KORBIX_LAUNCHER resource"), std::string::npos)
      << verified.err;
  Result listed = run({packer_exe.string(), "list", old_exe}, dir);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 8) << listed.out;
  Result described = run({packer_exe.string(), "info", "--json", old_exe}, dir);
  EXPECT_EQ(described.code, 0) << described.err;
  EXPECT_EQ(json_value(described.out, "records"), "8");
  EXPECT_EQ(json_value(described.out, "launcher_mark"), "false");
  EXPECT_EQ(json_value(described.out, "launcher_version"), "null");
  Result lines = run({packer_exe.string(), "info", old_exe}, dir);
  EXPECT_NE(lines.out.find("  launcher version: none (no KORBIX_LAUNCHER resource"), std::string::npos) << lines.out;
  // The unchanged exe is the counterpart: without it, a packer that always answered false would
  // pass the checks above.
  Result marked = run({packer_exe.string(), "info", "--json", (dir / "new.exe").string()}, dir);
  EXPECT_EQ(json_value(marked.out, "launcher_mark"), "true");

  // The launcher itself: no payload yet, and it says so.
  for (const char *command : {"list", "verify"}) {
    Result r = run({packer_exe.string(), command, launcher().string()}, dir);
    EXPECT_EQ(r.code, 1) << command;
    // The text is compared in whole here, so both commands have to say the same and nothing
    // besides.
    EXPECT_EQ(r.err, "korbix-pack: " + launcher().string() + ": a launcher with no payload: nothing has been packed "
                     "into it yet\n") << command;
  }
  // Some other program: neither payload nor mark.
  std::string const packer_windows = (windows_build / "korbix-pack.exe").string();
  for (const char *command : {"list", "verify", "info"}) {
    Result r = run({packer_exe.string(), command, packer_windows}, dir);
    // The comparison needs a std::string, since comparing the two character pointers would not
    // compare the words. `info` can describe a launcher without a payload, so for it a foreign
    // program is wrong input, exit code 2; `list` and `verify` report 1.
    EXPECT_EQ(r.code, std::string(command) == "info" ? 2 : 1) << command;
    EXPECT_NE(r.err.find(packer_windows + ": not a launcher of this tool"), std::string::npos) << command << r.err;
    EXPECT_NE(r.err.find("KORBIX_LAUNCHER resource: it is a Windows x64 console program"), std::string::npos)
        << command << r.err;
  }
}

// `extract` gives back the folder as the launcher would unpack it: every
// file, links as what they point to, nothing of an empty directory.
TEST(PackerCli, ExtractGivesBackTheFolder) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("extract");
  fs::path const app = make_app(dir);
  fs::path const exe = dir / "app.exe";
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", exe), dir).code, 0);
  Result r = run({packer_exe.string(), "extract", exe.string(), (dir / "out").string()}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> const names = files_below(dir / "out");
  // The byte count in the summary is checked against the files really written, not against the
  // sizes in `app`, so a summary that counts what was never written shows up.
  std::uintmax_t bytes_out = 0;
  for (const std::string &name : names) bytes_out += fs::file_size(dir / "out" / name);
  EXPECT_EQ(r.out, exe.string() + ": 8 files, " + std::to_string(bytes_out) + " bytes, extracted into " +
                       (dir / "out").string() + "\n");
  EXPECT_EQ(names, (std::vector<std::string>{"Mirafelt.exe", "a/b/c/deep.txt", "alias/c/deep.txt", "data/blob.bin",
                                             "data/greeting.txt", "link-to-greeting", "zero.bin",
                                             "Ünïcødé ñame €.txt"}));
  // Reading app / name follows the links, so the two linked entries are compared with the content
  // they point to. In the extracted folder they are files of their own.
  for (const std::string &name : names) EXPECT_EQ(slurp(dir / "out" / name), slurp(app / name)) << name;

  // Once more into the same folder: refused, nothing replaced.
  write_bytes(dir / "out" / "data" / "greeting.txt", "changed by hand\n");
  // A file was changed first so that a second extraction would leave a trace: if it wrote the
  // payload's greeting again, the comparison below would see the old text return.
  Result again = run({packer_exe.string(), "extract", exe.string(), (dir / "out").string()}, dir);
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "korbix-pack: error: " + (dir / "out").string() +
                           ": the folder is not empty: extract writes only into a new or empty folder, so that it "
                           "replaces nothing\n");
  EXPECT_EQ(slurp(dir / "out" / "data" / "greeting.txt"), "changed by hand\n");

  // A damaged payload: nothing written.
  Bytes bytes = read_bytes(exe);
  std::string const text(bytes.begin(), bytes.end());
  // The offset lies behind the record list's start, as in the verify test's "frame" case. The file
  // is still a Windows executable with a payload, so the error is about the payload and the exit
  // code is 1.
  bytes[text.rfind("KAY\x5b\x2a\x4d\x18") + 400] ^= 0x20;
  write_bytes(dir / "damaged.exe", std::string(bytes.begin(), bytes.end()));
  Result damaged = run({packer_exe.string(), "extract", (dir / "damaged.exe").string(), (dir / "none").string()}, dir);
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.err.find("damaged.exe: damaged payload, nothing extracted: "), std::string::npos) << damaged.err;
  // The output directory itself must not exist. Checking for files alone would miss a packer that
  // makes the folder first and looks at the payload afterwards.
  EXPECT_FALSE(fs::exists(dir / "none"));
  // The launcher itself has nothing to extract.
  Result plain = run({packer_exe.string(), "extract", launcher().string(), (dir / "none").string()}, dir);
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("a launcher with no payload"), std::string::npos) << plain.err;
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// The loader finds resources by halves: a launcher whose tables are out of
// order packs into sorted tables, and an exe out of order fails `verify`,
// since the exe may not find its payload.
TEST(PackerCli, ResourceTablesOutOfOrder) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("unsorted");
  fs::path const app = make_app(dir);
  Bytes const unsorted = with_root_types_rotated(read_bytes(launcher()));
  // This guards the test itself: if the rotation changed nothing, the launcher would still be
  // sorted and the rest would pass without showing anything.
  ASSERT_FALSE(unsorted == read_bytes(launcher()));
  write_bytes(dir / "unsorted.exe", std::string(unsorted.begin(), unsorted.end()));
  std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "out.exe");
  // The packer takes this launcher without complaint and has to write its tables sorted. The
  // `verify` that follows is what shows it, since it refuses tables out of order, as the second
  // half of the test proves.
  arguments.back() = (dir / "unsorted.exe").string();
  Result packed = run(arguments, dir);
  ASSERT_EQ(packed.code, 0) << packed.err;
  Result verified = run({packer_exe.string(), "verify", (dir / "out.exe").string()}, dir);
  EXPECT_EQ(verified.code, 0) << verified.err;

  // Here the order is broken after packing, so no later step of the packer can put it right again.
  Bytes const reordered = with_root_types_rotated(read_bytes(dir / "out.exe"));
  write_bytes(dir / "reordered.exe", std::string(reordered.begin(), reordered.end()));
  for (const char *command : {"verify", "list"}) {
    Result r = run({packer_exe.string(), command, (dir / "reordered.exe").string()}, dir);
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_NE(r.err.find("the resource table of types is out of the order Windows searches it in"), std::string::npos)
        << command << ": " << r.err;
  }
}

/// A patched copy of the launcher: one 16-bit field changed.
void patched_launcher(const fs::path &path, std::size_t field_from_pe, std::uint16_t value) {
  // `field_from_pe` counts from the PE signature: the cases below use 4 for the machine type, 22
  // for the characteristics and 24 for the magic of the optional header. The header checksum stays
  // as it was, yet the cases expect a message about the field, so that has to be found first.
  Bytes bytes = read_bytes(launcher());
  std::size_t const pe = bytes[0x3c] | bytes[0x3d] << 8;
  // The low byte goes first, as the file stores its numbers: 0xAA64 becomes 0x64 and then 0xAA.
  bytes[pe + field_from_pe] = static_cast<std::uint8_t>(value);
  bytes[pe + field_from_pe + 1] = static_cast<std::uint8_t>(value >> 8);
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

/// `root`, a backslash and `units` more units: names of at most 200 "x"s
/// separated by backslashes.
std::string long_template(const std::string &root, std::size_t units) {
  // The result is the root, one backslash and exactly `units` characters, the backslashes between
  // the names included. The cases at the limit depend on this exact count.
  std::string body;
  while (body.size() < units) {
    if (!body.empty()) body += '\\';
    std::size_t const left = units - body.size();
    std::size_t name = std::min<std::size_t>(200, left);
    // A rest of one character would be used up by the next backslash, leaving an empty name behind
    // it. For 201 units the first name is cut from 200 to 199; a backslash and a name of one
    // character then make up 201.
    if (left - name == 1) --name;  // no empty name at the end
    body += std::string(name, 'x');
  }
  return root + "\\" + body;
}

// `setup` changes the folder as its case needs and returns the whole command line. `out` is the
// usual output path, which a case may ignore for one of its own. `message` is a part of the
// expected error.
struct BadInput {
  const char *name;
  std::function<std::vector<std::string>(const fs::path &dir, const fs::path &app, const fs::path &out)> setup;
  const char *message;
};

// Every case has to end the same way: exit code 2, one line of error that names the cause, and an
// output directory just as it was before the run. A new case needs nothing but an entry in the
// table.
TEST(PackerCli, BadInputIsRefusedAndLeavesNoOutput) {
  NEED_WINDOWS_BUILD();
  auto args = [](const fs::path &app, const std::string &main, const fs::path &out) {
    return pack_args(app, main, out);
  };
  // The vector is taken by value, so the case's arguments are changed in a copy. It has to be
  // called on what args returned, while the launcher's path is still last.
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
         // The file exists, so the refusal has to come from where it lies and not from its
         // absence, which has a message of its own.
         write_bytes(dir / "outside.exe", "x");
         return args(app, "../outside.exe", out);
       }, "must lie inside the folder"},
      {"main absolute outside", [&](auto &dir, auto &app, auto &out) {
         write_bytes(dir / "outside.exe", "x");
         return args(app, (dir / "outside.exe").string(), out);
       }, "must lie inside the folder"},
      {"main is a directory", [&](auto &, auto &app, auto &out) { return args(app, "data", out); }, "not a file"},
      {"unreadable file (a pipe)", [&](auto &, auto &app, auto &out) {
         // Nothing ever writes to this pipe, so a packer that opened it for reading in the usual
         // way would wait without end. It has to look at the kind of file first.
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
         // Four directories of 200 characters, four separators and a file name of 220 make 1024
         // units, one more than can be packed. No single component is longer than the 255 bytes
         // that Linux file systems commonly allow, so the tree can be built at all.
         write_bytes(app / part / part / part / part / std::string(220, 'f'), "x");
         return args(app, "Mirafelt.exe", out);
       }, "1024 UTF-16 code units long"},
      {"name Windows cannot hold", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "what?.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "what?.txt: the name holds a character"},
      {"names differing in case", [&](auto &, auto &app, auto &out) {
         // On a file system that tells case apart, DATA and data are two directories. On Windows
         // both names would mean the same file, and one would replace the other when unpacked.
         write_bytes(app / "DATA" / "greeting.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "only in case"},
      {"name not UTF-8", [&](auto &, auto &app, auto &out) {
         // The byte 0xFF occurs nowhere in valid UTF-8, so the name cannot be turned into the
         // UTF-16 that Windows uses. Linux takes it without complaint.
         write_bytes(app / "bad\xff.txt", "x");
         return args(app, "Mirafelt.exe", out);
       }, "not valid UTF-8"},
      {"link outside", [&](auto &dir, auto &app, auto &out) {
         // The target exists, which keeps this case apart from the broken link below: the link
         // works and is refused for where it leads.
         write_bytes(dir / "secret.txt", "x");
         fs::create_symlink(dir / "secret.txt", app / "data" / "escape");
         return args(app, "Mirafelt.exe", out);
       }, "data/escape: a symbolic link that points outside the folder"},
      {"link loop", [&](auto &, auto &app, auto &out) {
         // From `data`, ".." is the application folder itself, so following the link would come
         // back to `data` and to the link again without end.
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
         // All levels are made first, so that each link made next points to a directory that is
         // there already. The file at the bottom gives each way down something to pack: 262,144
         // records if the links were simply followed.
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
           // Each step works relative to the directory opened before, so no long path is ever
           // passed to the system. The parent is closed as soon as the child is open; otherwise
           // 2,000 descriptors would stay open, more than the usual limit. A failed step gives -1,
           // which ends the loop.
           int const next = mkdirat(at, "d", 0755) == 0 ? openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
           close(at);
           at = next;
         }
         // The lambda returns the arguments, so ASSERT_GE, which returns without a value, would
         // not compile here.
         EXPECT_GE(at, 0);
         // A file has to lie at the bottom, since directories alone are not packed. Its name in
         // the package would be 4,010 units long: 2,000 times "d" with a separator, and the 10
         // characters of bottom.txt.
         close(openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         close(at);
         return args(app, "Mirafelt.exe", out);
       }, "UTF-16 code units long, at most 1023 can be packed"},
      {"missing launcher", [&](auto &dir, auto &app, auto &out) {
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "none.exe");
       }, "no such launcher"},
      {"launcher not an exe", [&](auto &dir, auto &app, auto &out) {
         // The text starts with the two letters of a real executable, so a check of those alone is
         // not enough to refuse it.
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
      // Every start would fail: refused at pack time, saying what it is.
      {"main program a text file", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "readme.txt", "Read me first.\n");
         return args(app, "readme.txt", out);
       }, "readme.txt: the main program is not a program Windows x64 can start: it is no executable at all"},
      {"main program a DLL", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "lib.dll", program_headers({.characteristics = 0x2022}));
         return args(app, "lib.dll", out);
       }, "lib.dll: the main program is not a program Windows x64 can start: it is a DLL, not a program"},
      {"main program for ARM64", [&](auto &, auto &app, auto &out) {
         write_bytes(app / "arm.exe", program_headers({.machine = 0xAA64}));
         return args(app, "arm.exe", out);
       }, "arm.exe: the main program is not a program Windows x64 can start: it is built for another processor"},
      {"launcher another program", [&](auto &, auto &app, auto &out) {
         return with_launcher(args(app, "Mirafelt.exe", out), windows_build / "probe.exe");
       }, "probe.exe: not a launcher of this tool"},
      {"launcher a stripped program", [&](auto &dir, auto &app, auto &out) {
         // The stripped copy lies in `dir` and not in `out`, so it is not taken for an output. The
         // check of the exit code tells a strip program that is not installed from a packer that
         // gives the wrong message.
         EXPECT_EQ(run({"x86_64-w64-mingw32-strip", "-o", (dir / "notepad.exe").string(),
                        (windows_build / "sample_app.exe").string()}, dir).code, 0);
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "notepad.exe");
       }, "notepad.exe: not a launcher of this tool: it carries no KORBIX_LAUNCHER resource, which every "
          "launcher.exe of korbix-pack has; it is a Windows x64 console program: name the launcher.exe"},
      {"launcher the packer itself", [&](auto &, auto &app, auto &out) {
         return with_launcher(args(app, "Mirafelt.exe", out), windows_build / "korbix-pack.exe");
       }, "korbix-pack.exe: not a launcher of this tool: it carries no KORBIX_LAUNCHER resource"},
      {"launcher an exe packed before the mark", [&](auto &dir, auto &app, auto &out) {
         // The pack into `dir` has to succeed before its result can serve as a launcher. Without
         // the mark it still has a payload, which is why the message describes it as an exe packed
         // into an older launcher and not as some other program.
         EXPECT_EQ(run(args(app, "Mirafelt.exe", dir / "old.exe"), dir).code, 0);
         Bytes const old = without_launcher_mark(read_bytes(dir / "old.exe"));
         write_bytes(dir / "old.exe", std::string(old.begin(), old.end()));
         return with_launcher(args(app, "Mirafelt.exe", out), dir / "old.exe");
       }, "old.exe: not a launcher of this tool: it carries no KORBIX_LAUNCHER resource, which every launcher.exe "
          "of korbix-pack has; it is an exe with a payload, packed into a launcher older than the KORBIX_LAUNCHER"},
      {"output is the launcher", [&](auto &dir, auto &app, auto &) {
         // The copy is made during setup, so it is part of the listing taken before the run. Its
         // bytes are compared afterwards as well, since a listing of names would not show that it
         // was overwritten.
         fs::copy_file(launcher(), dir / "out" / "same.exe");
         return with_launcher(args(app, "Mirafelt.exe", dir / "out" / "same.exe"), dir / "out" / "same.exe");
       }, "would overwrite the launcher"},
      {"output inside the folder", [&](auto &, auto &app, auto &) {
         return args(app, "Mirafelt.exe", app / "data" / "app.exe");
       }, "data/app.exe: the output lies inside the application folder"},
      {"output inside the folder through a link", [&](auto &dir, auto &app, auto &) {
         // By its path the output lies in `out`, and just following the link shows that it would
         // land in the application folder. The loop also looks for data/app.exe there, where a
         // file written through the link would turn up.
         fs::create_directory_symlink(app / "data", dir / "out" / "into-app");
         return args(app, "Mirafelt.exe", dir / "out" / "into-app" / "app.exe");
       }, "the output lies inside the application folder"},
      // Names Windows cannot hold or would not start: refused, naming the part at fault.
      {"output a device name", [&](auto &dir, auto &app, auto &) {
         // Windows reserves such names whatever the extension, so it is the part before the dot
         // that counts. The next case shows that upper and lower case make no difference.
         return args(app, "Mirafelt.exe", dir / "out" / "CON.exe");
       }, "CON.exe: Windows cannot hold this file name: 'CON' is a device name"},
      {"output a device name in lower case", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / "com1.EXE");
       }, "com1.EXE: Windows cannot hold this file name: 'com1' is a device name"},
      {"output with a character Windows refuses", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / "Ro?ket.exe");
       }, "Ro?ket.exe: Windows cannot hold this file name: it holds '?', which Windows does not allow"},
      {"output with a backslash", [&](auto &dir, auto &app, auto &) {
         // On Linux a backslash is an ordinary character of a file name, so this is one name and
         // no path. Windows would read it as a separator.
         return args(app, "Mirafelt.exe", dir / "out" / "Ro\\cket.exe");
       }, "it holds '\\', which Windows does not allow"},
      {"output without .exe", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / "Rocket");
       }, "out/Rocket: the output's name must end in .exe"},
      {"output named .exe alone", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / ".exe");
       }, "the output's name must end in .exe"},
      // Every start would fail on the main program's path: refused at pack time.
      {"portable template too long for the main program", [&](auto &, auto &app, auto &out) {
         std::vector<std::string> a = args(app, "Mirafelt.exe", out);
         // "{PROGRAM_DIR}" and its backslash take 14 characters, so the template as written is
         // exactly 4,033 units long.
         a.insert(a.end(), {"--target", long_template("{PROGRAM_DIR}", 4033 - 14)});
         return a;
       }, "--target '{PROGRAM_DIR}\\xxxx"},
      {"template at the limit but one", [&](auto &, auto &app, auto &out) {
         std::vector<std::string> a = args(app, "Mirafelt.exe", out);
         // The expected message gives the arithmetic: the template expands to at least 1011, and
         // with a backslash and the 12 characters of Mirafelt.exe the path has 1024, one too many.
         // The test after this one shortens the template by one unit and has to succeed.
         a.insert(a.end(), {"--target", long_template("{TEMP}\\{PID}{TIME}", 1008 - 3)});
         return a;
       }, "the main program 'Mirafelt.exe' would have a path of at least 1024 characters below it (the template "
          "expands to at least 1011), and the launcher starts no main program whose path is longer than 1023"},
      {"template long through its names", [&](auto &, auto &app, auto &out) {
         std::vector<std::string> a = args(app, "Mirafelt.exe", out);
         // The template is short as written and long once expanded: four names of 255 characters
         // and four backslashes make 1,024, and the message's 1,026 leaves 2 for the shortest
         // {CACHE_DIR}. A check of the written length would let it pass.
         a.insert(a.end(), {"--company", std::string(255, 'c'), "--product", std::string(255, 'p'), "--target",
                            "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{COMPANY}\\{PRODUCT}"});
         return a;
       }, "the template expands to at least 1026"},
      {"output directory missing", [&](auto &dir, auto &app, auto &) {
         return args(app, "Mirafelt.exe", dir / "out" / "no" / "such.exe");
       }, "no such directory for the output"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is built anew for each case, since many setups add files, pipes or links to it. A
    // pipe left from one case would decide the result of the next.
    fs::path const dir = fresh_directory("bad");
    fs::path const app = make_app(dir);
    fs::create_directories(dir / "out");
    fs::path const out = dir / "out" / "app.exe";
    std::vector<std::string> const arguments = c.setup(dir, app, out);
    // The listing has to be taken after the setup, because some cases put a file or a link into
    // `out` themselves.
    std::vector<std::string> const before = files_below(dir / "out");
    // One case alone makes same.exe. For the others this stays empty, and the comparison at the
    // end is left out.
    Bytes const launcher_before = fs::exists(dir / "out" / "same.exe") ? read_bytes(dir / "out" / "same.exe") : Bytes{};
    Result r = run(arguments, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("korbix-pack: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(files_below(dir / "out"), before);  // no temporary left either
    EXPECT_FALSE(fs::exists(app / "data" / "app.exe"));
    if (!launcher_before.empty()) {
      EXPECT_TRUE(read_bytes(dir / "out" / "same.exe") == launcher_before);
    }
  }
}

// The main program's path may take the launcher's whole buffer: a template
// one unit shorter than the one refused above packs.
TEST(PackerCli, TemplateThatFitsTheMainProgramPathPacks) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("limit");
  fs::path const app = make_app(dir);
  std::vector<std::string> a = pack_args(app, "Mirafelt.exe", dir / "app.exe");
  // One unit less than the refused case: the expansion takes at least 1010, and with the backslash
  // and the 12 characters of Mirafelt.exe the path is 1023 long, the most the launcher can start.
  a.insert(a.end(), {"--target", long_template("{TEMP}\\{PID}{TIME}", 1007 - 3)});
  Result r = run(a, dir);
  EXPECT_EQ(r.code, 0) << r.err;
}

// One file is "1 file" in every summary.
TEST(PackerCli, SummariesCountOneFile) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("one-file");
  write_bytes(dir / "app" / "Mirafelt.exe", slurp(windows_build / "sample_app.exe"));
  // The size is read from the file on disk, as the sample program changes with each build. It
  // stands in the three summaries in the same form.
  std::string const size = std::to_string(fs::file_size(dir / "app" / "Mirafelt.exe"));
  std::string const exe = (dir / "app.exe").string();
  Result packed = run(pack_args(dir / "app", "Mirafelt.exe", dir / "app.exe"), dir);
  // The exe's path is part of the compared prefix, so the line has to begin with it. What follows
  // the opening bracket differs between builds and is left open.
  EXPECT_EQ(packed.out.rfind(exe + ": 1 file, " + size + " bytes (", 0), 0u) << packed.out;
  Result verified = run({packer_exe.string(), "verify", exe}, dir);
  EXPECT_EQ(verified.out.rfind(exe + ": ok, 1 file, " + size + " bytes, payload of ", 0), 0u) << verified.out;
  Result extracted = run({packer_exe.string(), "extract", exe, (dir / "out").string()}, dir);
  EXPECT_EQ(extracted.out, exe + ": 1 file, " + size + " bytes, extracted into " + (dir / "out").string() + "\n");
}

TEST(PackerCli, FailureKeepsAnEarlierOutput) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("keep");
  fs::path const app = make_app(dir);
  fs::path const out = dir / "app.exe";
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", out), dir).code, 0);
  Bytes const before = read_bytes(out);
  // The pipe is added after the first pack has succeeded, so the second run has an earlier output
  // to lose and is sure to fail.
  mkfifo((app / "late-pipe").c_str(), 0644);
  EXPECT_EQ(run(pack_args(app, "Mirafelt.exe", out), dir).code, 2);
  EXPECT_TRUE(read_bytes(out) == before);
  // The count below `dir` is the application's own files and the one output. Both listings see the
  // same application folder, so the pipe and the links in it cancel out, and anything left over is
  // a temporary.
  EXPECT_EQ(files_below(dir).size(), 1 + files_below(app).size()) << "a temporary file was left";
}

// A packer stopped by a signal while its temporary output exists (being
// written or read back) removes it before it ends, for a hang-up too.
TEST(PackerCli, StoppedBySignalLeavesNoTemporary) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("signals");
  fs::path const app = dir / "app";
  write_bytes(app / "Mirafelt.exe", slurp(windows_build / "sample_app.exe"));
  // Incompressible, so that the temporary is large and there for a while.
  std::mt19937 generator(7);
  // 64 MiB of data that does not compress has to be written out nearly in full. This gives the
  // loop below time to see the temporary file before the packer ends.
  std::string noise(64u << 20, '\0');
  for (char &c : noise) c = static_cast<char>(generator());
  write_bytes(app / "noise.bin", noise);
  fs::create_directories(dir / "out");
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "out" / "app.exe");
    // The lowest level gets the packer to the writing soon, and -q keeps its display out of the
    // test's output.
    arguments.insert(arguments.end(), {"-l", "1", "-q"});
    // The test forks by itself here because it needs the process id while the packer is still
    // running, to send the signal at a moment of its choosing.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // execv wants pointers to characters that may be changed, closed by a null pointer. They
      // point into `arguments`, which lives until the process is replaced.
      std::vector<char *> argv;
      for (std::string &word : arguments) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // This is reached if execv failed. _exit ends the child at once without flushing buffers or
      // running exit handlers copied from the test program, which would otherwise act twice.
      _exit(127);
    }
    bool seen = false;
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop looks without a pause, as the temporary may exist just briefly. The limit of 60
    // seconds ends the watch if no such file ever appears.
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      for (const auto &entry : fs::directory_iterator(dir / "out"))
        if (entry.path().filename().string().find(".partial-") != std::string::npos) seen = true;
      // A packer that ended early would otherwise be waited for until the limit. This call also
      // collects the ended child.
      if (waitpid(child, nullptr, WNOHANG) == child) break;
    }
    if (seen) kill(child, signal_number);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(seen) << "the packer ended before its temporary was seen";
    // The packer has to die of the signal itself. Catching it, cleaning up and ending with an exit
    // code would fail here, since a shell or a build tool could then not tell that it was
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    // The directory has to be empty, so neither the temporary nor a finished app.exe may be there.
    // The next signal starts from the same empty directory.
    EXPECT_EQ(files_below(dir / "out"), std::vector<std::string>{}) << "a temporary was left";
  }
}

TEST(PackerCli, OutputNeverWritesThroughAPlantedLink) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("planted");
  fs::path const app = make_app(dir);
  fs::create_directories(dir / "out");
  write_bytes(dir / "victim.txt", "precious\n");
  // This file has the form of a temporary name but belongs to someone else. The packer may neither
  // reuse it nor remove it when it cleans up.
  write_bytes(dir / "out" / ".app.exe.partial-0123456789abcdef", "someone's file\n");
  // A link under the temporary name of the packer's own process id (the
  // shell's, which exec keeps), and one where a guessed name could be.
  std::string command = "ln -s ../victim.txt ";
  command += quoted((dir / "out" / ".app.exe.partial-").string());
  // "$$" stands outside the quoted part so that the shell replaces it by its own process id. exec
  // then turns that same process into the packer, so the link's name holds the packer's id before
  // the packer starts.
  command += "$$ && exec";
  for (const std::string &word : pack_args(app, "Mirafelt.exe", dir / "out" / "app.exe")) command.append(" ").append(quoted(word));
  Result r = run({"sh", "-c", command}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(slurp(dir / "victim.txt") == "precious\n") << "written through the link";
  EXPECT_EQ(slurp(dir / "out" / ".app.exe.partial-0123456789abcdef"), "someone's file\n");
  std::vector<std::string> links;
  for (const auto &entry : fs::directory_iterator(dir / "out"))
    if (entry.is_symlink()) links.push_back(fs::read_symlink(entry.path()).string());
  // The link has to be there still, pointing where it did. A packer that removed it and made its
  // own file under the name would leave victim.txt whole and yet fail here.
  EXPECT_EQ(links, std::vector<std::string>{"../victim.txt"});
  // Three entries: the finished app.exe, the file of someone else, and the planted link.
  EXPECT_EQ(files_below(dir / "out").size(), 3u) << "a temporary was left";
  EXPECT_EQ(run({packer_exe.string(), "verify", (dir / "out" / "app.exe").string()}, dir).code, 0);
  // The mask leaves the nine permission bits, so other mode bits play no part. The output has to
  // be readable and executable for all, although temporary files are often made for their owner
  // alone.
  EXPECT_EQ(fs::status(dir / "out" / "app.exe").permissions() & fs::perms::all, fs::perms(0755));
}

TEST(PackerCli, InfoShowsWhatPackStored) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("info");
  fs::path const app = make_app(dir);
  write_bytes(dir / "rocket.ico", ico_writer::ico_file(ico_writer::two_images()));
  std::vector<std::string> branded = pack_args(app, "Mirafelt.exe", dir / "branded.exe");
  // --no-index is here for the sake of the record_list value: this exe has to report false and the
  // plain one true, so both answers are seen.
  branded.insert(branded.end(), {"--company", "Acme", "--product", "Rocket", "--version", "2.0.1.7", "--description",
                                 "Rocket launcher", "--target", "{CACHE_DIR}\\{COMPANY}\\Rocket\\{VERSION}",
                                 "--icon", (dir / "rocket.ico").string(), "--no-index"});
  ASSERT_EQ(run(branded, dir).code, 0);
  ASSERT_EQ(run(pack_args(app, "Mirafelt.exe", dir / "plain.exe"), dir).code, 0);

  Result b = run({packer_exe.string(), "info", "--json", (dir / "branded.exe").string()}, dir);
  ASSERT_EQ(b.code, 0) << b.err;
  // The tokens are stored as they were written, {COMPANY} and not Acme: `info` shows the template
  // and does not expand it. JSON doubles each backslash and the C++ literal doubles it once more,
  // hence four.
  EXPECT_EQ(json_value(b.out, "stored"),
            "{\"target\": \"{CACHE_DIR}\\\\{COMPANY}\\\\Rocket\\\\{VERSION}\", \"company\": \"Acme\", "
            "\"product\": \"Rocket\", \"version\": \"2.0.1.7\"}");
  EXPECT_EQ(json_value(b.out, "file_version"), "\"2.0.1.7\"");
  EXPECT_EQ(json_value(b.out, "product_version"), "\"2.0.1.7\"");
  EXPECT_NE(b.out.find("\"CompanyName\": \"Acme\""), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("\"FileDescription\": \"Rocket launcher\""), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("\"OriginalFilename\": \"branded.exe\""), std::string::npos) << b.out;
  // With the same default seed this builds the same two images again, so their sizes are those in
  // the icon file. The second stores its width and height as 0, and `info` has to show that as
  // 256.
  std::vector<ico_writer::Image> const images = ico_writer::two_images();
  EXPECT_EQ(json_value(b.out, "icons"),
            "[{\"width\": 16, \"height\": 16, \"bits\": 32, \"format\": \"bmp\", \"bytes\": " +
                std::to_string(images[0].data.size()) +
                "}, {\"width\": 256, \"height\": 256, \"bits\": 32, \"format\": \"png\", \"bytes\": " +
                std::to_string(images[1].data.size()) + "}]");
  EXPECT_EQ(json_value(b.out, "records"), "8");
  EXPECT_EQ(json_value(b.out, "record_list"), "false");
  EXPECT_EQ(json_value(b.out, "signed"), "false");
  // The launcher says which release it came with, whatever its branding.
  EXPECT_EQ(json_value(b.out, "launcher_version"), "\"" KORBIX_PACK_VERSION "\"");
  // The sample application is a console program, and so is an exe of it.
  EXPECT_EQ(json_value(b.out, "subsystem"), "\"console\"");

  Result p = run({packer_exe.string(), "info", "--json", (dir / "plain.exe").string()}, dir);
  ASSERT_EQ(p.code, 0) << p.err;
  // Unbranded, into the placeholder launcher: a target and names of its own.
  EXPECT_EQ(json_value(p.out, "stored").rfind("{\"target\": \"{CACHE_DIR}\\\\korbix-onefile\\\\plain-", 0), 0u)
      << p.out;
  EXPECT_NE(p.out.find("\"CompanyName\": \"plain\""), std::string::npos) << p.out;
  EXPECT_EQ(json_value(p.out, "records"), "8");
  EXPECT_EQ(json_value(p.out, "record_list"), "true");
  Result verified = run({packer_exe.string(), "verify", (dir / "plain.exe").string()}, dir);
  // Two commands are asked for the same number. The test need not know the payload's size, just
  // that `info` and `verify` agree on it.
  EXPECT_NE(verified.out.find("payload of " + json_value(p.out, "payload_bytes") + " bytes"), std::string::npos)
      << verified.out << p.out;

  // The lines for people say the same.
  Result lines = run({packer_exe.string(), "info", (dir / "branded.exe").string()}, dir);
  ASSERT_EQ(lines.code, 0) << lines.err;
  for (const std::string &line :
       {std::string("  stored company: Acme\n"), std::string("  file version: 2.0.1.7\n"),
        "  icon: 16x16 32-bit BMP (" + std::to_string(images[0].data.size()) + " bytes), 256x256 32-bit PNG (" +
            std::to_string(images[1].data.size()) + " bytes)\n",
        std::string("  records: 8\n"), std::string("  record list: no\n"), std::string("  signed: no\n"),
         std::string("  subsystem: console (a command prompt waits for it; it shares its console)\n")})
    EXPECT_NE(lines.out.find(line), std::string::npos) << line << " in\n" << lines.out;
  Result launcher_info = run({packer_exe.string(), "info", launcher().string()}, dir);
  EXPECT_EQ(launcher_info.code, 0) << launcher_info.err;
  EXPECT_NE(launcher_info.out.find("  payload: none"), std::string::npos) << launcher_info.out;
  EXPECT_NE(launcher_info.out.find("  subsystem: gui (it opens no console; a command prompt does not wait)\n"),
            std::string::npos)
      << launcher_info.out;

  // Every key is there for a script, whatever the exe holds.
  Result launcher_json = run({packer_exe.string(), "info", "--json", launcher().string()}, dir);
  // Where there is no payload the value is null and the key stays. json_value would give
  // "(missing)" if the key were left out.
  EXPECT_EQ(json_value(launcher_json.out, "warm_check"), "null") << launcher_json.out;
  EXPECT_EQ(json_value(launcher_json.out, "records"), "null") << launcher_json.out;

  // The launch options as a list of words; the file's name as valid UTF-8
  // whatever bytes it is.
  std::vector<std::string> options = pack_args(app, "Mirafelt.exe", dir / "options.exe");
  options.insert(options.end(), {"--error-box", "--check", "content"});
  ASSERT_EQ(run(options, dir).code, 0);
  // The exe is packed under a plain name and copied afterwards, so just the reading side meets
  // these bytes. None of 0xE9 before a space, 0xC0 and 0xAF forms a valid UTF-8 character.
  fs::copy_file(dir / "options.exe", dir / "caf\xe9 \xc0\xaf.exe");
  Result o = run({packer_exe.string(), "info", "--json", (dir / "caf\xe9 \xc0\xaf.exe").string()}, dir);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"options\": [\"error-box\", \"check-content\"]}"), std::string::npos) << o.out;
  EXPECT_EQ(json_value(o.out, "warm_check"), "\"content\"");
  // Each of the three bad bytes becomes one replacement character: one behind "caf" and two behind
  // the space. The JSON stays valid UTF-8, though the name can no longer be turned back into the
  // file's.
  EXPECT_EQ(json_value(o.out, "file"), "\"" + dir.string() + "/caf\ufffd \ufffd\ufffd.exe\"");
  Result missing = run({packer_exe.string(), "info", (dir / "none.exe").string()}, dir);
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("none.exe: no such file"), std::string::npos) << missing.err;
}

// The `versions` line and key say what a start does with the target's
// family: how many other versions it keeps, that a tree per run keeps none
// of an ended run, and that a fixed target makes no family.
TEST(PackerCli, InfoShowsWhatTheFamilyKeeps) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("info-family");
  fs::path const app = make_app(dir);
  struct Case {
    std::string target;
    std::vector<std::string> options;
    std::string kept;  // the JSON value
    std::string line;  // a part of the text line
  };
  // The directory name at the end of the target decides. With {VERSION} alone the other versions
  // count as family and the number given is kept. With {PID} or {TIME} alone, each run has its own
  // tree, so 3 is shown as 0, and just "all" keeps them. {VERSION} together with {PID}, or a fixed
  // name, makes no family.
  std::vector<Case> const cases = {
      {"{CACHE_DIR}\\Acme\\{VERSION}", {}, "\"1\"", "the newest 1 other version(s) kept"},
      {"{CACHE_DIR}\\Acme\\{VERSION}", {"--keep-versions", "3"}, "\"3\"", "the newest 3 other version(s) kept"},
      {"{TEMP}\\Acme\\{PID}", {}, "\"0\"", "the trees of runs that ended are all retired"},
      {"{TEMP}\\Acme\\run-{TIME}", {"--keep-versions", "3"}, "\"0\"", "the trees of runs that ended are all retired"},
      {"{TEMP}\\Acme\\{PID}", {"--keep-versions", "all"}, "\"all\"", "every run's tree is kept"},
      {"{TEMP}\\Acme\\{VERSION}-{PID}", {}, "\"none\"", "none (the target makes no family"},
      {"{CACHE_DIR}\\Acme\\fixed", {}, "\"none\"", "none (the target makes no family"},
  };
  int n = 0;
  for (const Case &c : cases) {
    fs::path const out = dir / ("family" + std::to_string(++n) + ".exe");
    std::vector<std::string> args = pack_args(app, "Mirafelt.exe", out);
    // The branding is the same in each case, so the target and the options are all that can change
    // the answer.
    args.insert(args.end(), {"--company", "Acme", "--product", "Rocket", "--version", "1.0.0.0", "--target", c.target});
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result const packed = run(args, dir);
    ASSERT_EQ(packed.code, 0) << c.target << packed.err;
    Result const json = run({packer_exe.string(), "info", "--json", out.string()}, dir);
    EXPECT_EQ(json_value(json.out, "keep_versions"), c.kept) << c.target << json.out;
    Result const lines = run({packer_exe.string(), "info", out.string()}, dir);
    std::size_t const at = lines.out.find("  versions: ");
    ASSERT_NE(at, std::string::npos) << lines.out;
    // The line is cut out up to its newline, so the expected words cannot be found in some other
    // line of the output.
    std::string const line = lines.out.substr(at, lines.out.find('\n', at) - at);
    EXPECT_NE(line.find(c.line), std::string::npos) << c.target << ": " << line;
  }
}

// ---- branding ----------------------------------------------------------------

/// `bytes` with the little-endian field of `width` bytes at `at` set to `value`.
std::string with_field(std::string bytes, std::size_t at, std::uint32_t value, int width) {
  // The lowest byte goes first and just `width` bytes are replaced, so the text keeps its length.
  // The value 300 with a width of 2 writes 0x2C and 0x01. The string is taken by value, which lets
  // the cases nest calls and leaves the good icon as it is.
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A case is either about an icon, whose bytes then stand in `icon`, or about options alone, where
// `icon` is empty.
struct BadBranding {
  const char *name;
  std::vector<std::string> options;  // "ICO" stands for the case's icon file
  std::string icon;                  // that file's bytes
  const char *message;
};

// The options have to show in the general help and not just in that of `pack`, and no launcher is
// needed for it.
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
  // The bitmap has 1,128 bytes: 40 of header, 1,024 of pixels and 64 of mask. The case that takes
  // 64 off the entry's size therefore leaves header and pixels whole and cuts off exactly the
  // mask, so the packer has to count the mask as well.
  std::size_t const bitmap_bytes = ico_writer::two_images()[0].data.size();
  // The directory's entries begin at 6, 16 bytes each: width, height,
  // colours, reserved, planes (+4), bits (+6), size (+8), offset (+12).
  constexpr std::size_t first = 6, second = 6 + 16;
  std::string same_bytes = good;
  // The second entry becomes a copy of the first, offset and size included. Both are valid taken
  // alone, so the fault shows just when entries are compared with each other.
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
      option("target beside the program without a suffix", "--target", "{PROGRAM_BASE}data",
             "must begin with {CACHE_DIR}"),
      option("target with forward slashes", "--target", "{CACHE_DIR}/Acme/Rocket",
             "--target '{CACHE_DIR}/Acme/Rocket': it holds a '/': the launcher makes directories at '\\' only, so "
             "write '\\' between them"),
      {"target a device through the version", {"--version", "2.0.1.0", "--target", "{CACHE_DIR}\\COM{VERSION}"}, "",
       "--target '{CACHE_DIR}\\COM{VERSION}': {VERSION} '2.0.1.0' cannot name a directory there: "
       "'COM{VERSION}' gives 'COM2.0.1.0', which is a device name such as NUL or COM1"},
      {"target a device through two names", {"--company", "CO", "--product", "M1", "--target", "{CACHE_DIR}\\{COMPANY}{PRODUCT}"}, "",
       "--target '{CACHE_DIR}\\{COMPANY}{PRODUCT}': {COMPANY} 'CO' and {PRODUCT} 'M1' cannot name a directory "
       "there: '{COMPANY}{PRODUCT}' gives 'COM1', which is a device name such as NUL or COM1"},
      {"target a device through the company", {"--company", "N", "--target", "{CACHE_DIR}\\CO{COMPANY}"}, "",
       "{COMPANY} 'N' cannot name a directory there: 'CO{COMPANY}' gives 'CON', which is a device name"},
      {"target a device through the product", {"--product", ".x", "--target", "{CACHE_DIR}\\PRN{PRODUCT}"}, "",
       "{PRODUCT} '.x' cannot name a directory there: 'PRN{PRODUCT}' gives 'PRN.x', which is a device name"},
      {"company that climbs where it names a directory", {"--company", "..\\x", "--target", "{HOME}\\{COMPANY}"}, "",
       "{COMPANY} '..\\x' cannot name a directory there: '{COMPANY}' gives '..\\x', which holds a \\ or /"},
      {"company ending in a dot where it names a directory", {"--company", "Acme Inc.", "--target", "{CACHE_DIR}\\{COMPANY}\\Rocket"}, "",
       "{COMPANY} 'Acme Inc.' cannot name a directory there: '{COMPANY}' gives 'Acme Inc.', which ends in a dot or a space"},
      {"product with a colon where it names a directory", {"--product", "Rocket: Deluxe", "--target", "{CACHE_DIR}\\{PRODUCT}"}, "",
       "{PRODUCT} 'Rocket: Deluxe' cannot name a directory there: '{PRODUCT}' gives 'Rocket: Deluxe', which holds a "
       "character Windows does not allow in names"},
      {"product a device where it names a directory", {"--product", "NUL", "--target", "{CACHE_DIR}\\Acme\\{PRODUCT}"}, "",
       "{PRODUCT} 'NUL' cannot name a directory there: '{PRODUCT}' gives 'NUL', which is a device name"},
      option("target the folder itself", "--target", "{CACHE_DIR}", "must begin with {CACHE_DIR}"),
      // Each message names the part at fault.
      option("target climbing out", "--target", "{CACHE_DIR}\\..\\..\\Windows",
             "--target '{CACHE_DIR}\\..\\..\\Windows': the directory '..' names the folder above, not a directory "
             "below it"),
      option("target the folder again", "--target", "{CACHE_DIR}\\.\\Rocket",
             "the directory '.' names the folder it stands in"),
      option("target ending in a dot", "--target", "{CACHE_DIR}\\Acme.\\Rocket",
             "the directory 'Acme.' ends in a dot or a space, which Windows drops from names"),
      option("target empty directory", "--target", "{CACHE_DIR}\\Acme\\\\Rocket",
             "it holds an empty directory name (two backslashes in a row, or one at the end)"),
      option("target device", "--target", "{HOME}\\Acme\\con.txt",
             "--target '{HOME}\\Acme\\con.txt': the directory 'con.txt' is a device name such as NUL or COM1"),
      option("target device alone", "--target", "{HOME}\\CON\\Rocket", "the directory 'CON' is a device name"),
      option("target folder below", "--target", "{CACHE_DIR}\\{TEMP}", "only {COMPANY}, {PRODUCT}, {VERSION}"),
      option("target drive inside", "--target", "{TEMP}\\C:\\Rocket",
             "the directory 'C:' holds ':', which Windows does not allow in a name"),
      option("target with a question mark", "--target", "{TEMP}\\Ro?ket",
             "the directory 'Ro?ket' holds '?', which Windows does not allow in a name"),
      option("target too long", "--target", "{CACHE_DIR}\\" + std::string(4090, 'a'), "longer than 4095"),
      option("company with a control character", "--company", "Acme\tInc", "--company 'Acme\\x09Inc': a name of 1 to 255 "
             "UTF-16 code units without control characters is needed"),
      option("company not UTF-8", "--company", "Acme\xff", "--company: the value is not valid UTF-8"),
      option("product too long", "--product", std::string(256, 'p'), "1 to 255 UTF-16 code units"),
      option("product empty", "--product", "", "--product: the value is empty"),
      option("description too long", "--description", std::string(1024, 'd'), "longer than 1023 UTF-16 code units"),
  };
  // One application folder serves all cases here, unlike in the bad input test, because branding
  // cases change nothing in it. Just the output directory is made anew.
  fs::path const dir = fresh_directory("bad-branding");
  fs::path const app = make_app(dir);
  for (const BadBranding &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const out_dir = dir / "out";
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    fs::path const ico = dir / "case.ico";
    // The file is written for each case, empty where no icon is tested. It matters just where the
    // options hold the word "ICO", which the next loop replaces by this path.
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

/// The fields of the configuration an exe stores, by bit, as ASCII.
std::map<int, std::string> stored_fields(const Bytes &bytes) {
  std::string const text(bytes.begin(), bytes.end());
  // The last "KCFG" counts, since the configuration lies behind the payload and the letters may
  // also stand in the launcher's code. With none found the map stays empty, and a comparison with
  // expected fields fails.
  std::size_t const start = text.rfind("KCFG");
  std::map<int, std::string> fields;
  if (start == std::string::npos) return fields;
  std::size_t at = start + 8;
  for (int f = 0; f < 5; ++f) {
    // The byte at 6 has one bit for each field: 0 target, 1 company, 2 product, 3 version, 4
    // options. A field whose bit is not set takes no space at all, so `at` must not move for it.
    if (!(bytes[start + 6] & (1u << f))) continue;
    std::size_t const units = bytes[at] | bytes[at + 1] << 8;
    std::string value;
    // Just the low byte of each 16-bit unit is taken, which is right for ASCII and loses anything
    // beyond it. Names tested through this function have to stay within ASCII.
    for (std::size_t u = 0; u < units; ++u) value += static_cast<char>(bytes[at + 2 + 2 * u]);
    fields[f] = value;
    // A field is a count of two bytes and two bytes for each unit. "app" has the count 3 and takes
    // 8 bytes.
    at += 2 + 2 * units;
  }
  return fields;
}

TEST(PackerCli, PublishersNamesAreStoredWhereNoTemplateUsesThem) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("real-names");
  fs::path const app = make_app(dir);
  struct Case {
    std::vector<std::string> options;
    std::map<int, std::string> stored;
  };
  // "Acme Inc." and "Rocket: Deluxe" could not name directories, and the branding test refuses
  // them where the target uses their tokens. Here the first target has no such token, so they are
  // stored as they are. Names not given come from the output's file name, "app", and the version
  // is then 0.0.0.0.
  std::vector<Case> const cases{
      {{"--company", "Acme Inc.", "--product", "Rocket: Deluxe", "--target", "{CACHE_DIR}\\Acme\\Rocket"},
       {{0, "{CACHE_DIR}\\Acme\\Rocket"}, {1, "Acme Inc."}, {2, "Rocket: Deluxe"}, {3, "0.0.0.0"}}},
      {{"--company", "Acme, Inc", "--version", "2.0.1.0", "--target", "{CACHE_DIR}\\{COMPANY}\\COM{PID}{TIME}"},
       {{0, "{CACHE_DIR}\\{COMPANY}\\COM{PID}{TIME}"}, {1, "Acme, Inc"}, {2, "app"}, {3, "2.0.1.0"}}},
      {{"--target", "{PROGRAM_DIR}\\Rocket-data"}, {{0, "{PROGRAM_DIR}\\Rocket-data"}, {1, "app"}, {2, "app"}, {3, "0.0.0.0"}}},
      {{"--target", "{PROGRAM_BASE}-data\\{VERSION}", "--version", "1.2.3.4"},
       {{0, "{PROGRAM_BASE}-data\\{VERSION}"}, {1, "app"}, {2, "app"}, {3, "1.2.3.4"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.back());
    fs::path const out = dir / "out" / "app.exe";
    fs::remove_all(out.parent_path());
    fs::create_directories(out.parent_path());
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", out);
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Result r = run(arguments, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    // The map is const here, so at() is used: operator[] might add an entry and does not exist for
    // a const map.
    EXPECT_NE(r.out.find("app.exe: unpacks into '" + c.stored.at(0) + "'\n"), std::string::npos) << r.out;
    // Whole maps are compared, so a field too many fails as well, such as options (4) that nobody
    // asked for.
    EXPECT_EQ(stored_fields(read_bytes(out)), c.stored);
    Result verified = run({packer_exe.string(), "verify", out.string()}, dir);
    EXPECT_EQ(verified.code, 0) << verified.err;
  }
}

TEST(PackerCli, UnbrandedPacksOfTwoApplicationsGetTargetsOfTheirOwn) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("unbranded");
  fs::path const first = make_app(dir / "one");
  fs::path const second = make_app(dir / "two");
  // One small file more is the whole difference between the two applications. Name, main program
  // and everything else are equal, so the target can differ through the payload alone.
  write_bytes(second / "data" / "extra.txt", "another application\n");
  // The same file name, even: the payload tells the two apart.
  std::map<std::string, std::map<int, std::string>> stored;
  for (const fs::path &app : {first, second}) {
    fs::path const out = app.parent_path() / "Rocket.exe";
    Result r = run(pack_args(app, "Mirafelt.exe", out), dir);
    ASSERT_EQ(r.code, 0) << r.err;
    stored[app.string()] = stored_fields(read_bytes(out));
    std::string const target = stored[app.string()][0];
    EXPECT_EQ(target.rfind("{CACHE_DIR}\\korbix-onefile\\Rocket-", 0), 0u) << target;
    // Eight characters follow the file name and a hyphen. The test fixes their number and leaves
    // their value open, since that depends on the build of the sample program.
    EXPECT_EQ(target.size(), std::string("{CACHE_DIR}\\korbix-onefile\\Rocket-").size() + 8) << target;
    EXPECT_NE(r.out.find("Rocket.exe: unpacks into '" + target + "'\n"), std::string::npos) << r.out;
    // The names are the file name's, not the sample's (the version block: branding_readers.py).
    EXPECT_EQ(stored[app.string()][1], "Rocket");
    EXPECT_EQ(stored[app.string()][2], "Rocket");
    EXPECT_EQ(stored[app.string()][3], "0.0.0.0");
  }
  EXPECT_NE(stored[first.string()][0], stored[second.string()][0]);
  // Packed again, the same tree keeps its directory: the second start writes nothing.
  fs::path const again = dir / "again" / "Rocket.exe";
  fs::create_directories(again.parent_path());
  ASSERT_EQ(run(pack_args(first, "Mirafelt.exe", again), dir).code, 0);
  // Just the target is compared. It has to depend on nothing but the content and the file name: a
  // time, a random number or the output's directory in it would make each pack unpack into a new
  // folder.
  EXPECT_EQ(stored_fields(read_bytes(again))[0], stored[first.string()][0]);
}

// FileDescription is --description; without it, a pack that gives names of
// its own (into the launcher of placeholders) gives it the product's name,
// and any other leaves the launcher's.
TEST(PackerCli, DescriptionFollowsTheProductOnlyWhereNamesAreDerived) {
  NEED_WINDOWS_BUILD();
  fs::path const dir = fresh_directory("description");
  fs::path const app = make_app(dir);
  Result own = run({packer_exe.string(), "info", "--json", (windows_build / "test_launcher.exe").string()}, dir);
  // The inner call cuts out the version_strings object and the outer one looks for the description
  // in it. The expected value is read from the launcher itself, so the test holds whatever text
  // that launcher was built with.
  std::string const own_description = json_value(json_value(own.out, "version_strings") + ", ", "FileDescription");
  struct Case {
    const char *name;
    fs::path launcher;
    std::vector<std::string> options;
    std::string description;  // as JSON
  };
  std::vector<Case> const cases{
      {"placeholders, product", launcher(), {"--product", "Rocket"}, "\"Rocket\""},
      {"placeholders, nothing", launcher(), {}, "\"Out\""},
      {"placeholders, both", launcher(), {"--product", "Rocket", "--description", "Rocket launcher"},
       "\"Rocket launcher\""},
      {"own defaults, product", windows_build / "test_launcher.exe", {"--product", "Rocket"}, own_description},
      {"own defaults, both", windows_build / "test_launcher.exe", {"--product", "Rocket", "--description", "Fast"},
       "\"Fast\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = pack_args(app, "Mirafelt.exe", dir / "Out.exe");
    // This has to come before the options are added, as the launcher's path is the last argument
    // just until then.
    arguments.back() = c.launcher.string();
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The cases all write to the same Out.exe, each replacing the one before. The name stays the
    // same because the second case expects "Out", the name derived from it.
    ASSERT_EQ(run(arguments, dir).code, 0);
    Result info = run({packer_exe.string(), "info", "--json", (dir / "Out.exe").string()}, dir);
    EXPECT_EQ(json_value(json_value(info.out, "version_strings") + ", ", "FileDescription"), c.description) << info.out;
  }
}

// Packing into an exe packed before: what that pack derived from its
// output's name and payload follows the new ones; what a publisher chose
// stays, and the summary names it.
TEST(PackerCli, RepackingDerivesWhatTheEarlierPackDerived) {
  NEED_WINDOWS_BUILD();
  struct Case {
    const char *name;
    std::vector<std::string> first_options;
    std::map<int, std::string> second;  // "@" stands for the derived target
    const char *kept;                   // the summary's line, "" for none
  };
  std::string const derived = "@";
  // A chosen company, version or option stays, and the fields around it follow the new output's
  // name. A chosen target is different: company, product and version of the first pack then stay
  // as well, so "First" is expected, though nobody gave that name.
  std::vector<Case> const cases{
      {"all derived", {}, {{0, derived}, {1, "Second"}, {2, "Second"}, {3, "0.0.0.0"}}, ""},
      {"company chosen", {"--company", "Acme", "--error-box"},
       {{0, derived}, {1, "Acme"}, {2, "Second"}, {3, "0.0.0.0"}, {4, "error-box"}},
       "Second.exe: kept from the launcher: company 'Acme', options 'error-box'\n"},
      {"version chosen", {"--version", "2.0.1.0"}, {{0, derived}, {1, "Second"}, {2, "Second"}, {3, "2.0.1.0"}},
       "Second.exe: kept from the launcher: version '2.0.1.0'\n"},
      {"target chosen", {"--target", "{CACHE_DIR}\\Acme\\Rocket"},
       {{0, "{CACHE_DIR}\\Acme\\Rocket"}, {1, "First"}, {2, "First"}, {3, "0.0.0.0"}},
       "Second.exe: kept from the launcher: target '{CACHE_DIR}\\Acme\\Rocket', company 'First', product "
       "'First', version '0.0.0.0'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path const dir = fresh_directory("repack-derived");
    fs::path const one = make_app(dir / "one");
    fs::path const two = make_app(dir / "two");
    write_bytes(two / "data" / "extra.txt", "another application\n");
    std::vector<std::string> first = pack_args(one, "Mirafelt.exe", dir / "First.exe");
    first.insert(first.end(), c.first_options.begin(), c.first_options.end());
    ASSERT_EQ(run(first, dir).code, 0);
    std::vector<std::string> second = pack_args(two, "Mirafelt.exe", dir / "Second.exe");
    // The first packed exe serves as the launcher and no option is given, so whatever differs from
    // a plain pack was taken over from it.
    second.back() = (dir / "First.exe").string();
    Result r = run(second, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<int, std::string> stored = stored_fields(read_bytes(dir / "Second.exe"));
    std::map<int, std::string> expected = c.second;
    if (expected[0] == derived) {
      // The new payload's own folder, as a pack into the plain launcher gives it.
      fs::create_directories(dir / "plain");
      // The derived target depends on the payload and cannot be written into the table. The same
      // folder is packed into the plain launcher under the same file name, in another directory,
      // and its target is the expected one. A target left from the first pack would name First,
      // and the check after this excludes it.
      ASSERT_EQ(run(pack_args(two, "Mirafelt.exe", dir / "plain" / "Second.exe"), dir).code, 0);
      expected[0] = stored_fields(read_bytes(dir / "plain" / "Second.exe"))[0];
      EXPECT_EQ(expected[0].rfind("{CACHE_DIR}\\korbix-onefile\\Second-", 0), 0u) << expected[0];
    }
    EXPECT_EQ(stored, expected);
    std::size_t const kept = r.out.find("kept from the launcher");
    // The line is cut from behind the last '/' before the words up to and including its newline,
    // so the temporary directory drops out and "Second.exe: kept ..." remains. The search goes
    // backwards from the words, so a '/' later in the line would not matter. Without such a line
    // the text is empty, as the first case expects.
    std::string const kept_line =
        kept == std::string::npos
            ? ""
            : r.out.substr(r.out.rfind('/', kept) + 1, r.out.find('\n', kept) + 1 - (r.out.rfind('/', kept) + 1));
    EXPECT_EQ(kept_line, c.kept) << r.out;
    Result info = run({packer_exe.string(), "info", "--json", (dir / "Second.exe").string()}, dir);
    // The description was never given, so it has to follow the product that was really stored:
    // "Second" where that is derived anew, and "First" where the earlier one stays.
    EXPECT_NE(info.out.find("\"FileDescription\": \"" + expected[2] + "\""), std::string::npos) << info.out;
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
  // The fields begin at 8 with the two bytes of the template's count, so its first unit '{' lies
  // at 10 and the second at 12. Flipping the lowest bit turns 'C' (0x43) into 'B' (0x42): still a
  // readable text of the same length, so just the checksum can tell.
  bytes[stored + 12] ^= 0x01;  // a unit of the template: the CRC-32 no longer holds
  std::size_t const checksum = (bytes[0x3c] | bytes[0x3d] << 8) + 24 + 64;
  // Without this the changed byte would also break the header checksum, and `verify` could fail
  // for that and never show that it looks at the configuration.
  std::fill_n(bytes.begin() + static_cast<long>(checksum), 4, 0);  // none: the header checksum is not checked
  write_bytes(dir / "damaged.exe", std::string(bytes.begin(), bytes.end()));

  Result verified = run({packer_exe.string(), "verify", (dir / "damaged.exe").string()}, dir);
  EXPECT_EQ(verified.code, 1);
  EXPECT_NE(verified.err.find("verification failed: the stored configuration is damaged"), std::string::npos)
      << verified.err;
  std::vector<std::string> again = pack_args(app, "Mirafelt.exe", dir / "again.exe");
  // The damaged exe is now used as a launcher. A repack normally takes over stored values, so the
  // packer has to refuse here and not carry on with a damaged target or fall back to a derived one
  // without a word.
  again.back() = (dir / "damaged.exe").string();
  Result packed = run(again, dir);
  // The same damage gives 1 from `verify`, where it is the answer to the question, and 2 from
  // `pack`, where it is an input that cannot be used.
  EXPECT_EQ(packed.code, 2);
  EXPECT_NE(packed.err.find("damaged.exe: the stored configuration is damaged"), std::string::npos) << packed.err;
  EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
  EXPECT_FALSE(fs::exists(dir / "again.exe"));
}

}  // namespace
