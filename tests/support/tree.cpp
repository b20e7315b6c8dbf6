/*
 * Reads, ages and compares directory trees, and fills a drive up to a given rest. Reading by long
 * paths, ageing and collecting write times share one recursive walk over the system's find calls,
 * which hands each entry to a callback. Trees are sorted before they are returned, so that one
 * read from disk and one built from records compare equal whatever order they were gathered in. To
 * detect rewrites, the write times are collected before and after an action and the two maps
 * compared; ageing the tree beforehand makes a quick rewrite visible.
 */
#include "tests/support/tree.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/text.h"

namespace test_support {

namespace {

/// The "\\?\" form of the entry `relative` below `root`.
std::wstring long_form(const fs::path &root, const std::wstring &relative) {
  return L"\\\\?\\" + root.wstring() + L"\\" + relative;
}

void walk_below(const fs::path &root, const std::wstring &relative,
                const std::function<bool(const std::wstring &, const WIN32_FIND_DATAW &)> &visit) {
  WIN32_FIND_DATAW found;
  std::wstring const directory = relative.empty() ? L"\\\\?\\" + root.wstring() : long_form(root, relative);
  HANDLE const search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  // A directory that cannot be opened counts as empty, and the walk goes on with its siblings.
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring const name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring const child = relative.empty() ? name : relative + L"\\" + name;
    // The callback sees a directory before its contents, and its answer matters for directories
    // alone.
    if (visit(child, found) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) walk_below(root, child, visit);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::uint64_t as_number(const FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

/// What a file holds, read as long_tree reads: empty when it cannot be
/// opened, and no more than the find data's low size word.
Bytes long_read(const std::wstring &path, const WIN32_FIND_DATAW &found) {
  HANDLE const handle =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  Bytes content(found.nFileSizeLow);
  DWORD got = 0;
  if (handle != INVALID_HANDLE_VALUE) {
    if (!content.empty()) ReadFile(handle, content.data(), found.nFileSizeLow, &got, nullptr);
    CloseHandle(handle);
  }
  // A failed open leaves `got` at 0, so the result is empty rather than a run of zeros.
  content.resize(got);
  return content;
}

}  // namespace

Tree tree_contents(const fs::path &root) {
  Tree files;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files.emplace_back(fs::relative(entry.path(), root).wstring(), read_file(entry.path()));
  std::sort(files.begin(), files.end());
  return files;
}

Tree long_tree(const fs::path &root) {
  Tree files;
  walk_tree(root, [&](const std::wstring &relative, const WIN32_FIND_DATAW &found) {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.emplace_back(relative, long_read(long_form(root, relative), found));
    return true;
  });
  std::sort(files.begin(), files.end());
  return files;
}

Tree expected_tree(const std::vector<payload_writer::Record> &records, const Tree &extra) {
  Tree files = extra;
  // Nothing is merged: a record named like an extra file gives two entries.
  for (const payload_writer::Record &record : records) files.emplace_back(wstr(record.name), record.content);
  std::sort(files.begin(), files.end());
  return files;
}

void walk_tree(const fs::path &root,
               const std::function<bool(const std::wstring &relative, const WIN32_FIND_DATAW &found)> &visit) {
  walk_below(root, L"", visit);
}

std::uint64_t write_time(const fs::path &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    throw std::runtime_error("no attributes for " + path.string());
  return as_number(data.ftLastWriteTime);
}

void age_tree(const fs::path &root) {
  // FILETIME holds the low half first; the cast drops the upper 32 bits, which the shift then
  // supplies for the high half.
  FILETIME const old = {static_cast<DWORD>(old_time), static_cast<DWORD>(old_time >> 32)};
  walk_tree(root, [&](const std::wstring &relative, const WIN32_FIND_DATAW &) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; without it directories
    // would keep their times.
    HANDLE const handle = CreateFileW(long_form(root, relative).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      SetFileTime(handle, nullptr, nullptr, &old);
      CloseHandle(handle);
    }
    return true;
  });
}

WriteTimes write_times(const fs::path &root, Entries entries) {
  WriteTimes times;
  walk_tree(root, [&](const std::wstring &relative, const WIN32_FIND_DATAW &found) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The entry itself is asked, since find data on NTFS can lag behind. One that cannot be asked
    // is left out of the map.
    if ((entries == Entries::files_and_directories || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) &&
        GetFileAttributesExW(long_form(root, relative).c_str(), GetFileExInfoStandard, &data))
      times[relative] = as_number(data.ftLastWriteTime);
    return true;
  });
  return times;
}

bool kept_times(const WriteTimes &before, const WriteTimes &after, const std::wstring &except) {
  for (const auto &[name, time] : before) {
    if (name == except) continue;
    auto const other = after.find(name);
    // An entry that has gone counts as changed, while entries found only in `after` are not looked
    // at.
    if (other == after.end() || other->second != time) return false;
  }
  return true;
}

std::uint64_t free_bytes(const fs::path &directory) {
  ULARGE_INTEGER available;
  return GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr) ? available.QuadPart : 0;
}

std::string fill_leaving(const fs::path &filler, std::uint64_t room) {
  std::uint64_t const available = free_bytes(filler.parent_path());
  // An unknown amount, given as 0, ends here too, whatever `room` is.
  if (available <= room) return "only " + std::to_string(available) + " bytes free, " + std::to_string(room) + " wanted";
  std::ofstream file(filler, std::ios::binary | std::ios::trunc);
  static std::vector<unsigned char> const chunk(1u << 20, 0x5a);
  // With 3.5 MiB free and a `room` of 1 MiB, `left` starts at 2.5 MiB and the writes are 1, 1 and
  // 0.5 MiB.
  for (std::uint64_t left = available - room; left > 0;) {
    std::uint64_t const n = std::min<std::uint64_t>(left, chunk.size());
    file.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Closing flushes the last buffered bytes, so a failure to write them shows in the stream's
  // state before it is tested.
  file.close();
  return file ? "" : "the filler could not be written";
}

void add_verify_list(std::vector<payload_writer::Record> *records) {
  std::string list;
  for (const payload_writer::Record &record : *records) {
    char line[64];
    // An empty record named "a" gives "00000000 0 a". Checksum, size and spaces take at most 30
    // characters, so they fit the buffer; the name is added outside it.
    snprintf(line, sizeof line, "%08lx %llu ",
             static_cast<unsigned long>(crc32_z(0, record.content.data(), record.content.size())),
             static_cast<unsigned long long>(record.content.size()));
    list += line + std::string(record.name.begin(), record.name.end()) + "\n";
  }
  // Pushed after the loop, so the list has no line for itself.
  records->push_back({u"list.txt", bytes_of(list)});
}

bool child_found_an_exact_tree(const RunResult &result) {
  // The comma and space keep "10 differ" from passing as "0 differ".
  return !result.timed_out && result.exit_code == 0 && result.err.empty() &&
         result.out.find(", 0 differ") != std::string::npos;
}

}  // namespace test_support
