// The names a payload may hold, one by one and as a set. `pack` applies
// these before it packs and `verify` to every payload it reads, so both
// refuse alike; the launcher's own rule (rules/record_name.h) is part of
// them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packer {

/// Why the launcher (or Windows) could not unpack a file of this record
/// name; empty when it can.
std::string name_problem(const std::u16string &name);

/// The name with Unicode's simple case folding applied to every code point
/// (unpaired surrogates stay as they are): two names that fold alike are
/// one file on Windows.
std::u16string case_folded(std::u16string_view name);

/// Two names of a set that cannot both be unpacked.
struct NameClash {
  enum Kind { same_name, differ_in_case, file_for_directory, short_name_alias };
  Kind kind;
  std::size_t first;   // the name that stands in the way
  std::size_t second;  // the name that clashes with it
};

/// The first clash among `names` (record names, '\' between components):
/// a name that appears twice, two names that differ only in case, a file
/// whose name (in any case) another name needs as a directory, or a name
/// in the shape of a short name (`APPLIC~1.EXE`) beside one in its folder
/// that Windows may give that short name (`Application.exe`).
std::optional<NameClash> find_name_clash(const std::vector<std::u16string> &names);

/// The clash in words, with the names as the caller shows them.
std::string describe(const NameClash &clash, const std::string &first, const std::string &second);

}  // namespace packer
