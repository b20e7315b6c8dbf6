// What a packed exe or a prebuilt launcher carries, as `korbix-pack info`
// shows it: the stored configuration, the version block, the icon, the
// payload and the signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packer/pe/image.h"

namespace packer {

/// One image of the icon group: its entry's size and bits, and what the
/// RT_ICON it names holds.
struct IconInfo {
  unsigned width = 0, height = 0, bits = 0;
  std::uint64_t bytes = 0;  // of the image
  std::string format;       // "png", "bmp", or "missing" when the group names no such RT_ICON
};

struct ExeInfo {
  /// Stored configuration fields by bit, as text (UTF-8); empty when the
  /// exe stores none and uses the launcher's compiled-in values.
  std::vector<std::pair<unsigned, std::string>> stored;
  bool has_config = false;
  std::vector<std::pair<std::string, std::string>> version_strings;  // of the first string table
  std::optional<std::string> file_version, product_version;          // the fixed numbers, "A.B.C.D"
  std::vector<IconInfo> icons;                                       // of the first group
  bool has_payload = false;
  std::uint64_t payload_bytes = 0;
  std::optional<std::uint64_t> records;  // nothing: damaged, see payload_problem
  bool record_list = false;
  std::string payload_problem;
  std::optional<std::string> launcher_version;  // its KORBIX_LAUNCHER resource's text, when it reads
  bool marked = false;                          // it carries a KORBIX_LAUNCHER resource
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

/// A JSON string of `text`, valid UTF-8 whatever `text` holds: a byte
/// that begins no UTF-8 character (a file name on Linux may hold any) is
/// written as U+FFFD.
std::string json_string(const std::string &text);

std::string info_text(const std::string &name, const ExeInfo &info);
std::string info_json(const std::string &name, const ExeInfo &info);

}  // namespace packer
