// The seam's POSIX adapter against the system's own answers: the
// environment in UTF-8 both ways, the process id, the clock, the program's
// path, the temporary folder and the user's folders from $HOME and the XDG
// variables; and the expansion of templates over them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "os/environment.h"
#include "os/user_folders.h"
#include "paths/env.h"
#include "paths/expand.h"

namespace {

// Widens byte by byte, so it is right for ASCII alone. The program's path and the user's home
// directory go through it and must be ASCII for the comparisons to hold.
std::u16string utf16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Keeps unset (no value) apart from set but empty. The text is copied because a later setenv or
// unsetenv may invalidate what getenv points to.
std::optional<std::string> variable(const char *name) {
  const char *const value = getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The reverse of variable(): no value removes the name, an empty string sets it to empty.
void put_variable(const char *name, const std::optional<std::string> &value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Every case leaves the variables it sets as it found them.
class Posix : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : names_) saved_.push_back(variable(name));
  }
  // GoogleTest runs this after a failed ASSERT too, so a case that stops halfway still restores
  // its variables. saved_[i] belongs to names_[i].
  void TearDown() override {
    for (size_t i = 0; i < names_.size(); ++i) put_variable(names_[i], saved_[i]);
  }

 private:
  // A case that sets another variable must add its name here, or the change stays for later tests
  // in the same process.
  std::vector<const char *> names_ = {"HOME", "XDG_CACHE_HOME", "TMPDIR", "KORBIX_TEST_VALUE",
                                      "KORBIX_ONEFILE_PARENT", "KORBIX_ONEFILE_START"};
  std::vector<std::optional<std::string>> saved_;
};

struct Read {
  size_t length;
  std::u16string text;
};

// The '#' filling shows up in the text if a unit is counted but was not written. A length of
// capacity or more means that the value did not fit; the text then stays empty.
Read read_env(const char16_t *name, size_t capacity = 256) {
  std::vector<char16_t> value(capacity + 1, u'#');
  size_t const length = os_read_env(name, value.data(), capacity);
  return {length, length < capacity ? std::u16string(value.data(), length) : u""};
}

TEST_F(Posix, EnvironmentIsReadFromUtf8) {
  struct Case {
    const char *label;
    std::optional<std::string> value;  // as the system holds it
    size_t length;
    std::u16string text;
  };
  // Lengths are in UTF-16 units. The mixed case has nine bytes but four units, since its last
  // character takes a surrogate pair. In "cut short" the letter and the two bytes of an unfinished
  // sequence make three.
  std::vector<Case> const cases = {
      {"unset", std::nullopt, 0, u""},
      {"empty", "", 0, u""},
      {"ascii", "plain {TEMP}", 12, u"plain {TEMP}"},
      {"two, three and four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 4, u"\x00e9\x4e2d\xd83d\xde00"},
      // A byte that begins no valid sequence reads as U+FFFD, one each.
      {"stray continuation", "a\x80z", 3, u"a\xfffdz"},
      {"overlong slash", "\xc0\xaf", 2, u"\xfffd\xfffd"},
      {"encoded surrogate", "\xed\xa0\x80", 3, u"\xfffd\xfffd\xfffd"},
      {"cut short", "x\xe4\xb8", 3, u"x\xfffd\xfffd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put_variable("KORBIX_TEST_VALUE", c.value);
    Read const read = read_env(u"KORBIX_TEST_VALUE");
    EXPECT_EQ(read.length, c.length);
    EXPECT_EQ(read.text, c.text);
  }
}

TEST_F(Posix, ValueThatDoesNotFitSaysSo) {
  put_variable("KORBIX_TEST_VALUE", "abcd\xf0\x9f\x98\x80");  // six units
  EXPECT_EQ(read_env(u"KORBIX_TEST_VALUE", 7).length, 6u);
  EXPECT_EQ(read_env(u"KORBIX_TEST_VALUE", 7).text, u"abcd\xd83d\xde00");
  // Without room for the terminator, or with room for just half of the pair, the answer must be at
  // least the capacity. The exact number is left open.
  EXPECT_GT(read_env(u"KORBIX_TEST_VALUE", 6).length, 5u);
  EXPECT_GT(read_env(u"KORBIX_TEST_VALUE", 5).length, 4u);
  // The environment layer's buffer holds 32767 units; a longer value, which
  // this system allows, counts as unset.
  put_variable("KORBIX_TEST_VALUE", std::string(32767, 'v'));
  char16_t *const longest = lookup_env("KORBIX_TEST_VALUE");
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(std::u16string(longest), std::u16string(32767, u'v'));
  free(longest);
  put_variable("KORBIX_TEST_VALUE", std::string(32768, 'v'));
  EXPECT_EQ(lookup_env("KORBIX_TEST_VALUE"), nullptr);
}

TEST_F(Posix, EnvironmentIsWrittenAsUtf8AndRemovedByNull) {
  os_set_env(u"KORBIX_TEST_VALUE", u"\x00e9\x4e2d\xd83d\xde00");
  EXPECT_EQ(variable("KORBIX_TEST_VALUE"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  os_set_env(u"KORBIX_TEST_VALUE", u"a\xd800z");  // an unpaired surrogate
  // EF BF BD is U+FFFD: half a pair has no valid UTF-8 form, so it is replaced and the letters
  // around it stay.
  EXPECT_EQ(variable("KORBIX_TEST_VALUE"), "a\xef\xbf\xbdz");
  // Empty text leaves the variable present in the system, yet lookup_env answers null for it as
  // for an unset one. A null pointer removes it.
  set_env("KORBIX_TEST_VALUE", u"");
  EXPECT_EQ(variable("KORBIX_TEST_VALUE"), "");
  EXPECT_EQ(lookup_env("KORBIX_TEST_VALUE"), nullptr);
  set_env("KORBIX_TEST_VALUE", nullptr);
  EXPECT_EQ(variable("KORBIX_TEST_VALUE"), std::nullopt);
}

TEST(PosixProcess, IdAndClockAreTheSystems) {
  EXPECT_EQ(os_process_id(), static_cast<long>(getpid()));
  constexpr long long ticks_per_second = 10000000;
  constexpr long long unix_epoch_ticks = 116444736000000000LL;  // 1970-01-01 in ticks since 1601
  // time() drops the fraction of a second, hence the upper bound of one second more. If both calls
  // give 1000 and the clock stands at 1000.4, the bounds are 1000 and 1001.
  long long const before = time(nullptr);
  long long const ticks = os_clock_ticks();
  long long const after = time(nullptr);
  EXPECT_GE(ticks, before * ticks_per_second + unix_epoch_ticks);
  EXPECT_LT(ticks, (after + 1) * ticks_per_second + unix_epoch_ticks);
}

std::string own_program() {
  char path[8192];
  // readlink writes no terminator, so its count sets the string's length. A failure returns -1 and
  // gives an empty string.
  ssize_t const bytes = readlink("/proc/self/exe", path, sizeof path);
  return bytes > 0 ? std::string(path, static_cast<size_t>(bytes)) : std::string();
}

TEST(PosixProcess, ProgramPathIsTheRunningFileAndACutOneSaysSo) {
  std::u16string const program = utf16(own_program());
  ASSERT_FALSE(program.empty());
  // One unit more for the terminator, which the returned length leaves out. Without that unit, the
  // last check expects an answer no smaller than the capacity.
  std::vector<char16_t> path(program.size() + 1);
  EXPECT_EQ(os_program_path(path.data(), path.size()), program.size());
  EXPECT_EQ(std::u16string(path.data()), program);
  EXPECT_GE(os_program_path(path.data(), program.size()), program.size());
}

TEST_F(Posix, TemporaryFolderIsAnAbsoluteTmpdirElseTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::u16string folder;
  };
  // A slash at the end comes back as given; the template expansion trims it, as
  // TemplatesExpandOverThisSystem shows.
  std::vector<Case> const cases = {
      {std::nullopt, u"/tmp"}, {"", u"/tmp"}, {"relative/dir", u"/tmp"}, {"/var/tmp/k/", u"/var/tmp/k/"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("unset"));
    put_variable("TMPDIR", c.tmpdir);
    char16_t path[64];
    EXPECT_EQ(os_temp_folder(path, 64), c.folder.size());
    EXPECT_EQ(std::u16string(path), c.folder);
    EXPECT_GE(os_temp_folder(path, c.folder.size()), c.folder.size());
  }
}

std::string password_home() {
  // The entry lies in storage that later calls may overwrite, so the directory is copied at once.
  const passwd *const entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST_F(Posix, UserFoldersFromHomeAndXdgElseThePasswordDatabase) {
  std::string const database = password_home();
  // Searching backwards from position 0 can match at the start alone, so this asks whether the
  // path begins with a slash. The cases without a usable HOME depend on it.
  ASSERT_EQ(database.rfind('/', 0), 0u) << "this user has a home directory";
  struct Case {
    const char *label;
    std::optional<std::string> home, cache_home;
    std::string profile, cache;
    OsUserFolderAnswer profile_answer, cache_answer;
  };
  // "read" means that the environment gave the folder, "asked" that the password database was
  // needed. Each folder has its own answer: without HOME but with XDG_CACHE_HOME=/c, the profile
  // is asked and the cache read.
  OsUserFolderAnswer const read = os_user_folder_read, asked = os_user_folder_asked;
  std::vector<Case> const cases = {
      {"home alone", "/home/quill", std::nullopt, "/home/quill", "/home/quill/.cache", read, read},
      {"home with a slash at its end", "/home/quill/", std::nullopt, "/home/quill/", "/home/quill/.cache", read,
       read},
      {"the root as home", "/", std::nullopt, "/", "/.cache", read, read},
      {"an absolute cache home", "/home/quill", "/var/cache/quill", "/home/quill", "/var/cache/quill", read, read},
      {"a relative cache home is ignored", "/home/quill", "cache", "/home/quill", "/home/quill/.cache", read, read},
      {"an empty cache home is ignored", "/home/quill", "", "/home/quill", "/home/quill/.cache", read, read},
      {"no home", std::nullopt, std::nullopt, database, database + "/.cache", asked, asked},
      {"a relative home", "quill", std::nullopt, database, database + "/.cache", asked, asked},
      {"no home, a cache home", std::nullopt, "/c", database, "/c", asked, read},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put_variable("HOME", c.home);
    put_variable("XDG_CACHE_HOME", c.cache_home);
    char16_t path[os_user_folder_capacity];
    EXPECT_EQ(os_user_folder(os_user_folder_profile, path, os_user_folder_capacity), c.profile_answer);
    EXPECT_EQ(std::u16string(path), utf16(c.profile));
    // The cache folder: an absolute XDG_CACHE_HOME, else the home and ".cache" with a single slash
    // between them.
    EXPECT_EQ(os_user_folder(os_user_folder_local_app_data, path, os_user_folder_capacity), c.cache_answer);
    EXPECT_EQ(std::u16string(path), utf16(c.cache));
  }
}

TEST_F(Posix, FolderThatDoesNotFitIsNone) {
  put_variable("XDG_CACHE_HOME", std::nullopt);
  // 1 + (260 - 8) = 253, so the home alone still fits and just the cache folder built on it is too
  // long.
  std::string const home = "/" + std::string(os_user_folder_capacity - 8, 'h');  // 253 units
  put_variable("HOME", home);
  char16_t path[os_user_folder_capacity];
  EXPECT_EQ(os_user_folder(os_user_folder_profile, path, os_user_folder_capacity), os_user_folder_read);
  EXPECT_EQ(std::u16string(path), utf16(home));
  // "/.cache" makes 260 units, one more than the buffer holds with its
  // terminator.
  EXPECT_EQ(os_user_folder(os_user_folder_local_app_data, path, os_user_folder_capacity), os_user_folder_none);
  // The buffer held the home from the call before, so this shows that a failed call empties it.
  EXPECT_EQ(path[0], u'\0');
}

std::u16string expanded(const std::u16string &path_template) {
  char16_t output[4096];
  EXPECT_TRUE(expand_path_template(output, path_template.c_str(), 4096));
  return output;
}

// The expansion over this system: its separator is '/', trimmed at the end
// of the output after a folder and cut at for {PROGRAM_DIR}.
TEST_F(Posix, TemplatesExpandOverThisSystem) {
  put_variable("HOME", "/home/quill");
  put_variable("XDG_CACHE_HOME", std::nullopt);
  put_variable("TMPDIR", "/var/tmp/");
  std::string const program = own_program();
  std::string const directory = program.substr(0, program.rfind('/'));
  EXPECT_EQ(expanded(u"{CACHE_DIR}/Quillory"), u"/home/quill/.cache/Quillory");
  // Both slashes at the end must go, not just the last.
  put_variable("HOME", "/home/quill//");
  EXPECT_EQ(expanded(u"{HOME}/a"), u"/home/quill/a");
  EXPECT_EQ(expanded(u"{TEMP}/x"), u"/var/tmp/x");
  EXPECT_EQ(expanded(u"{PROGRAM}"), utf16(program));
  EXPECT_EQ(expanded(u"{PROGRAM_DIR}"), utf16(directory));
  EXPECT_EQ(expanded(u"{PROGRAM_BASE}"), utf16(program));  // no ".exe" to take off
  EXPECT_EQ(expanded(u"{PID}"), utf16(std::to_string(getpid())));
  // The root is itself a slash at the end: it is trimmed, the template's own slash remains, and
  // the result is not "//a".
  put_variable("HOME", "/");
  EXPECT_EQ(expanded(u"{HOME}/a"), u"/a");
}

}  // namespace
