// Trees on disk as the tests look at them: what files they hold, what a
// payload's records should make of them, their write times, and the list
// that the sample application's --verify checks a tree against.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/content.h"
#include "tests/support/process.h"

namespace test_support {

namespace fs = std::filesystem;

/// The files of a tree, relative path to content, in path order.
using Tree = std::vector<std::pair<std::wstring, Bytes>>;

/// Every regular file below `root`, walked and read with the C runtime.
Tree tree_contents(const fs::path &root);

/// The same, walked and read with the system's own calls and the "\\?\"
/// form: the C runtime's directory functions stop at 260 characters, and
/// stumble over some names beyond the Basic Multilingual Plane under Wine.
Tree long_tree(const fs::path &root);

/// What `records` unpack to, with `extra` files beside them.
Tree expected_tree(const std::vector<payload_writer::Record> &records, const Tree &extra = {});

/// Calls `visit` with the path relative to `root` and the find data of each
/// entry below it, walked as long_tree walks. For a directory, `visit`
/// answers whether to go into it.
void walk_tree(const fs::path &root,
               const std::function<bool(const std::wstring &relative, const WIN32_FIND_DATAW &found)> &visit);

/// 2001-01-01, long before any test ran: a write time that only an entry
/// that age_tree went over has.
constexpr std::uint64_t old_time = 126227808000000000ull;

/// The write time of `path`, in FILETIME's units.
std::uint64_t write_time(const fs::path &path);

/// Gives every file and directory below `root` the old write time, so that
/// a rewrite in the same second still shows. An entry that the case made
/// impossible to change (immutable, say) keeps its own.
void age_tree(const fs::path &root);

enum class Entries { files, files_and_directories };
using WriteTimes = std::map<std::wstring, std::uint64_t>;

/// The write time of every entry below `root`, by relative path.
WriteTimes write_times(const fs::path &root, Entries entries);

/// Whether every entry of `before` but `except` kept its write time.
bool kept_times(const WriteTimes &before, const WriteTimes &after, const std::wstring &except);

/// The bytes free for this user on the drive of `directory`; 0 when unknown.
std::uint64_t free_bytes(const fs::path &directory);

/// Fills the drive of `filler` with that file until `room` bytes are left;
/// gives why it could not, empty when it did.
std::string fill_leaving(const fs::path &filler, std::uint64_t room);

/// Adds the list that the sample application's --verify checks: every
/// record so far, ASCII names only (the application reads them as such).
void add_verify_list(std::vector<payload_writer::Record> *records);

/// Whether the sample application, started with --verify, found every file
/// of its list with the listed content.
bool child_found_an_exact_tree(const RunResult &result);

}  // namespace test_support
