// The files korbix-pack reads whole (the launcher, a built exe) and the
// one it writes: the output appears whole or not at all, and a packer
// stopped by a signal leaves no temporary behind.
#pragma once

#include <filesystem>
#include <functional>

#include "tools/packer/errors.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/rebuild.h"

namespace packer {

/// All bytes of the regular file at `path`; `what` names it in errors
/// ("launcher", "file"). Problems are InputErrors.
pe::Bytes read_file(const std::filesystem::path &path, const char *what);

/// Writes `output` to a temporary beside `path` (a new file under a random
/// name, created exclusively, never through a link), hands that to `check`
/// (which throws to refuse it), then renames it into place. Nothing but
/// a complete, checked output ever appears at `path`.
void write_atomically(const std::filesystem::path &path, const pe::Output &output,
                      const std::function<void(const std::filesystem::path &written)> &check);

/// Makes SIGINT, SIGTERM and SIGHUP (on Windows SIGBREAK too) remove the
/// temporary before the packer ends.
void remove_output_on_signals();

}  // namespace packer
