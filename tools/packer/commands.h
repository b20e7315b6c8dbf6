// The commands of korbix-pack once their command line is read: pack a
// folder into a launcher; list, verify or describe a built exe. Each gives
// its exit code; what it refuses is an InputError (errors.h), which the
// command line (main.cpp) reports.
#pragma once

#include <string>

#include "payload/payload_writer.h"
#include "rules/payload_format.h"
#include "tools/packer/branding.h"

namespace packer {

inline constexpr const char *program = "korbix-pack";
inline constexpr int exit_failed = 1;     // a built exe failed list or verify, or has no payload
inline constexpr int exit_bad_input = 2;  // bad input or usage

struct PackSettings {
  std::string folder, main_program, output, launcher;
  int level = 19;
  int threads = 0;
  unsigned window_log = payload_format::max_window_log;
  unsigned job_mib = 0;
  unsigned frame_mib = static_cast<unsigned>(payload_writer::default_max_frame_bytes >> 20);
  bool no_long_distance = false;
  bool no_index = false;
  bool quiet = false;
  std::string subsystem = "auto";  // "auto" (the main program's), "console" or "gui"
  BrandingOptions branding;
};

/// Packs `settings.folder` into a copy of the launcher, written whole or
/// not at all.
int pack(const PackSettings &settings);

/// Prints the records of the built exe `name`: from its record list, else
/// by decoding; as lines or as one JSON object.
int list(const std::string &name, bool json);

/// Decodes the whole payload of the built exe `name` and checks it, the
/// header checksum and the stored configuration.
int verify(const std::string &name);

/// Writes the files of the built exe `name` into the new or empty
/// `folder`, after checking the whole payload.
int extract(const std::string &name, const std::string &folder);

/// Prints what the exe `name` carries, as lines or as one JSON object.
int info(const std::string &name, bool json);

}  // namespace packer
