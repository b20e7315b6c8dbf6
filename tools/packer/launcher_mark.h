// What makes an exe a launcher of this tool: the KORBIX_LAUNCHER resource
// that every launcher build carries (its release's version as text), and
// in words what some other exe given in its place is.
#pragma once

#include <optional>
#include <string>

#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"

namespace packer {

/// True when `resources` hold a KORBIX_LAUNCHER resource, in any name and
/// language.
bool carries_launcher_mark(const pe::ResourceTree &resources);

/// The launcher's own version: the text of its KORBIX_LAUNCHER resource
/// when it is printable ASCII; nothing otherwise.
std::optional<std::string> launcher_mark_version(const pe::ResourceTree &resources);

/// What an exe that carries no mark is, for a message: "a Windows GUI
/// program ('Notepad' of Microsoft Corporation)", or that it holds a payload
/// and so was packed into a launcher older than the mark.
std::string unmarked_exe_kind(const pe::Image &image, const pe::ResourceTree &resources);

/// The reason `pack` refuses an unmarked exe as its launcher, after
/// "NAME: ".
std::string not_a_launcher(const pe::Image &image, const pe::ResourceTree &resources);

}  // namespace packer
