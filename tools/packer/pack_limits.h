// What `pack` can tell before it packs about limits the launcher and
// Windows meet only on the user's machine: paths longer than the
// launcher's buffers, and output names Windows cannot hold.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rules/config_format.h"
#include "tools/packer/app_tree.h"

namespace packer {

/// The fewest units the target template `text` can expand to on any
/// machine, by the rules the launcher expands it with: literal text as it
/// is, {COMPANY}, {PRODUCT} and {VERSION} as `values` give them (one unit
/// where a value is not known), and for the tokens only the user's machine
/// knows the shortest they can be: a folder ({CACHE_DIR}, {HOME}, {TEMP},
/// {PROGRAM_DIR}) a drive and its colon, {PROGRAM_BASE} a drive's root and
/// one letter less ".exe", {PID} and {TIME} one digit.
std::size_t least_expanded_units(std::u16string_view text, const config_format::TemplateValues &values);

/// Refuses (InputError, after `shown`: "--target '...'" or the kept
/// template) a target under which the main program (`files[0]`) would have
/// a longer path than the launcher starts, 1023 units, even where the
/// template expands to the shortest it can. A target that passes leaves
/// every record name (at most 1023 units) within the 4095 units of a file
/// path.
void check_path_limits(std::u16string_view target, const config_format::TemplateValues &values,
                       const std::vector<FileEntry> &files, const std::string &shown);

/// Refuses an output file name that Windows cannot hold or would not start:
/// a device name (CON.exe), a character it does not allow (Ro?ket.exe), or
/// a name that does not end in .exe.
void check_output_name(const std::filesystem::path &output);

}  // namespace packer
