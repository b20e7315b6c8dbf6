// What a packed exe or a prebuilt launcher carries, as `korbix-pack info`
// shows it: the stored configuration, the version block, the icon, the
// payload and the signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packer/pe_image.h"

namespace packer {

struct ExeInfo {
  /// Stored configuration fields by bit, as text (UTF-8); empty when the
  /// exe stores none and uses the launcher's compiled-in values.
  std::vector<std::pair<unsigned, std::string>> stored;
  bool has_config = false;
  std::vector<std::pair<std::string, std::string>> version_strings;  // of the first string table
  std::optional<std::string> file_version, product_version;          // the fixed numbers, "A.B.C.D"
  std::vector<std::string> icon_sizes;                               // "16x16 32-bit", of the first group
  bool has_payload = false;
  std::uint64_t payload_bytes = 0;
  std::optional<std::uint64_t> records;  // nothing: damaged, see payload_problem
  bool record_list = false;
  std::string payload_problem;
  std::optional<std::string> launcher_version;  // its KORBIX_LAUNCHER resource; nothing when it has none
  bool signed_exe = false;                      // a certificate table in the data directory
  std::uint16_t subsystem = 0;                  // the PE header's Subsystem field
};

/// The name `info` gives a Subsystem value: "console", "gui", else
/// "subsystem N".
std::string subsystem_name(std::uint16_t subsystem);

/// The name `info` gives a stored field: "target", "company", ... and
/// "options"; "field N" for one this packer does not know.
std::string stored_field_name(unsigned bit);

/// Reads what `image` carries; a damaged image, and a stored configuration
/// the launcher would refuse, is a pe::Error.
ExeInfo describe_exe(const pe::Image &image);

std::string info_text(const std::string &name, const ExeInfo &info);
std::string info_json(const std::string &name, const ExeInfo &info);

}  // namespace packer
