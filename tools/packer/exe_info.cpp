#include "tools/packer/exe_info.h"

#include <algorithm>
#include <cstdio>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "tools/packer/branding.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/text.h"
#include "tools/packer/version_block.h"

namespace packer {

namespace {

constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;

std::optional<pe::Leaf> first_leaf(const pe::ResourceTree &tree, std::uint16_t type) {
  for (const auto &[key, names] : tree.entries) {
    if (key.named || key.id != type) continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) return leaf;
  }
  return std::nullopt;
}

/// The launcher's own version: the text of its KORBIX_LAUNCHER resource,
/// when it is printable ASCII.
std::optional<std::string> launcher_version(const pe::ResourceTree &tree) {
  for (const auto &[key, names] : tree.entries) {
    if (!key.named || key.name != u"KORBIX_LAUNCHER") continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) {
        std::string text(leaf.data.begin(), leaf.data.end());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.empty() || text.size() > 64 ||
            !std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; }))
          return std::nullopt;
        return text;
      }
  }
  return std::nullopt;
}

/// "A.B.C.D" from the high and the low double word at `at`.
std::string version_at(const pe::Bytes &value, std::size_t at) {
  // Each double word holds two of the numbers, the first in its upper half.
  auto number = [&](std::size_t offset) { return static_cast<unsigned>(load_le(value.data() + at + offset, 2)); };
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", number(2), number(0), number(6), number(4));
  return text;
}

std::string text_of(const pe::Bytes &value) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) units.push_back(static_cast<char16_t>(load_le(value.data() + i, 2)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  return utf8_from_utf16(units);
}

void read_version(std::span<const std::uint8_t> block, ExeInfo &info) {
  VersionNode const root = read_version_block(block);
  // VS_FIXEDFILEINFO: signature, structure version, then the file and
  // product versions, each as a high and a low double word.
  if (root.value.size() >= 24 && load_le(root.value.data(), 4) == 0xFEEF04BD) {
    info.file_version = version_at(root.value, 8);
    info.product_version = version_at(root.value, 16);
  }
  for (const VersionNode &child : root.children) {
    if (child.key != u"StringFileInfo" || child.children.empty()) continue;
    for (const VersionNode &entry : child.children.front().children)
      info.version_strings.emplace_back(utf8_from_utf16(entry.key), text_of(entry.value));
    return;
  }
}

void read_icons(std::span<const std::uint8_t> group, ExeInfo &info) {
  if (group.size() < 6) return;
  std::size_t const count = load_le(group.data() + 4, 2);
  for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
    std::size_t const at = 6 + 14 * i;
    unsigned const width = group[at] ? group[at] : 256, height = group[at + 1] ? group[at + 1] : 256;
    info.icon_sizes.push_back(std::to_string(width) + "x" + std::to_string(height) + " " +
                              std::to_string(load_le(group.data() + at + 6, 2)) + "-bit");
  }
}

void read_payload(std::span<const std::uint8_t> payload, ExeInfo &info) {
  info.has_payload = true;
  info.payload_bytes = payload.size();
  ListedRecords const listed = read_listed_records(payload);
  if (!listed.problem.empty()) {
    info.payload_problem = listed.problem;
    return;
  }
  if (listed.records) {
    info.record_list = true;
    info.records = listed.records->size();
    return;
  }
  // No record list: only decoding tells how many records there are.
  CheckResult const result = check_payload(payload);
  if (result.problem.empty())
    info.records = result.records;
  else
    info.payload_problem = result.problem;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    auto const u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_pairs(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += (i ? ", " : "") + json_string(pairs[i].first) + ": " + json_string(pairs[i].second);
  return out + "}";
}

std::string or_none(const std::optional<std::string> &text) { return text ? *text : "none"; }

}  // namespace

std::string stored_field_name(unsigned bit) {
  static constexpr const char *names[] = {"target", "company", "product", "version", "options"};
  return bit < std::size(names) ? names[bit] : "field " + std::to_string(bit);
}

std::string subsystem_name(std::uint16_t subsystem) {
  if (subsystem == pe::windows_console) return "console";
  if (subsystem == pe::windows_gui) return "gui";
  return "subsystem " + std::to_string(subsystem);
}

ExeInfo describe_exe(const pe::Image &image) {
  ExeInfo info;
  info.subsystem = image.subsystem;
  pe::ResourceTree const resources = pe::read_resources(image);
  if (std::optional<StoredConfig> const config = read_stored_config(resources)) {
    info.has_config = true;
    for (unsigned bit = 0; bit < config->fields.size(); ++bit)
      if (config->fields[bit]) info.stored.emplace_back(bit, utf8_from_utf16(*config->fields[bit]));
  }
  if (std::optional<pe::Leaf> const version = first_leaf(resources, rt_version)) read_version(version->data, info);
  if (std::optional<pe::Leaf> const group = first_leaf(resources, rt_group_icon)) read_icons(group->data, info);
  if (std::optional<pe::Leaf> const payload =
          pe::find_resource(resources, payload_format::resource_type, payload_format::resource_id,
                            payload_format::resource_language))
    read_payload(payload->data, info);
  info.launcher_version = launcher_version(resources);
  info.signed_exe = image.directory(pe::certificate_directory).size != 0;
  return info;
}

/// How a start that finds the tree in place knows its files are intact:
/// "stamp", "content" (packed with --check content) or "decode" (no record
/// list: every start decodes the whole payload).
static std::string warm_check(const ExeInfo &info) {
  if (!info.record_list) return "decode";
  for (const auto &[bit, value] : info.stored)
    if (stored_field_name(bit) == "options" && (" " + value + " ").find(" check-content ") != std::string::npos)
      return "content";
  return "stamp";
}

static std::string warm_check_text(const std::string &check) {
  if (check == "stamp") return "stamp (sizes and times of the files against the last start's; content read where they differ)";
  if (check == "content") return "content (every start reads every file and compares its CRC-32)";
  return "decode (no record list: every start decodes the whole payload)";
}

std::string info_text(const std::string &name, const ExeInfo &info) {
  std::string out = name + ":\n";
  auto line = [&out](const std::string &key, const std::string &value) { out += "  " + key + ": " + value + "\n"; };
  if (!info.has_config) line("stored configuration", "none (the launcher's compiled-in values)");
  for (const auto &[bit, value] : info.stored) line("stored " + stored_field_name(bit), value);
  line("file version", or_none(info.file_version));
  line("product version", or_none(info.product_version));
  for (const auto &[key, value] : info.version_strings) line("version block " + key, value);
  std::string icons;
  for (const std::string &size : info.icon_sizes) icons += (icons.empty() ? "" : ", ") + size;
  line("icon", icons.empty() ? "none" : icons);
  if (!info.has_payload) {
    line("payload", "none (a launcher to pack into)");
  } else {
    line("payload", std::to_string(info.payload_bytes) + " bytes");
    line("records", info.records ? std::to_string(*info.records) : "unknown, damaged: " + info.payload_problem);
    line("record list", info.record_list ? "yes" : "no");
    line("warm start check", warm_check_text(warm_check(info)));
  }
  line("subsystem", subsystem_name(info.subsystem) +
                        (info.subsystem == pe::windows_console ? " (a command prompt waits for it; it shares its console)"
                         : info.subsystem == pe::windows_gui   ? " (it opens no console; a command prompt does not wait)"
                                                               : ""));
  line("launcher version", info.launcher_version.value_or("unknown (a launcher that does not say)"));
  line("signed", info.signed_exe ? "yes (a certificate table)" : "no");
  return out;
}

std::string info_json(const std::string &name, const ExeInfo &info) {
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto &[bit, value] : info.stored) stored.emplace_back(stored_field_name(bit), value);
  std::string icons = "[";
  for (std::size_t i = 0; i < info.icon_sizes.size(); ++i) icons += (i ? ", " : "") + json_string(info.icon_sizes[i]);
  icons += "]";
  auto optional = [](const std::optional<std::string> &text) { return text ? json_string(*text) : "null"; };
  std::string out = "{\"file\": " + json_string(name);
  out += ", \"stored\": " + (info.has_config ? json_pairs(stored) : std::string("null"));
  out += ", \"file_version\": " + optional(info.file_version);
  out += ", \"product_version\": " + optional(info.product_version);
  out += ", \"version_strings\": " + json_pairs(info.version_strings);
  out += ", \"icons\": " + icons;
  if (info.has_payload) {
    out += ", \"payload_bytes\": " + std::to_string(info.payload_bytes);
    out += ", \"records\": " + (info.records ? std::to_string(*info.records) : std::string("null"));
    out += ", \"record_list\": " + std::string(info.record_list ? "true" : "false");
    out += ", \"warm_check\": " + json_string(warm_check(info));
    if (!info.payload_problem.empty()) out += ", \"payload_problem\": " + json_string(info.payload_problem);
  } else {
    out += ", \"payload_bytes\": null, \"records\": null, \"record_list\": false";
  }
  out += ", \"subsystem\": " + json_string(subsystem_name(info.subsystem));
  out += ", \"launcher_version\": " + optional(info.launcher_version);
  out += ", \"signed\": " + std::string(info.signed_exe ? "true" : "false");
  return out + "}\n";
}

}  // namespace packer
