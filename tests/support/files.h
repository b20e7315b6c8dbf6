// Files and directories on disk for the tests: where the built programs
// lie, a fresh directory per test, whole files written and read, and trees
// removed whatever their names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/content.h"

namespace test_support {

namespace fs = std::filesystem;

/// The directory that holds the test programs and every other built exe.
fs::path build_directory();

/// A new empty directory for one test, below the temporary directory.
fs::path fresh_directory(const std::wstring &name);

void write_file(const fs::path &path, const Bytes &content);
Bytes read_file(const fs::path &path);

/// Cuts or extends the file at `path` to `length` bytes, the new ones
/// zeros that are not written. On Windows through the file's handle: the
/// runtime's resize_file first looks through the system's volumes for
/// room, and that walk crashes under Wine while another test has a file
/// system of its own mounted.
void set_file_length(const fs::path &path, std::uint64_t length);

/// Removes a tree whatever its names and lengths: through the system's own
/// calls and the "\\?\" prefix, which the runtime's directory walk lacks.
void remove_tree(const std::wstring &path);

}  // namespace test_support
