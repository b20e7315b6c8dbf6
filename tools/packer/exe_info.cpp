/*
 * Turns one parsed executable into an ExeInfo and renders that as indented lines or as one JSON
 * object. describe_exe reads the resource tree once and hands leaves of it to read_version,
 * read_icons and read_payload, which fill the struct. info_text and info_json then work from the
 * struct alone, so they need a filled one but no image. Both derive the warm start check and the
 * versions kept from the stored fields, which are looked up by the names stored_field_name gives.
 * Text bound for the JSON passes through json_string, which makes it valid UTF-8 and escapes it.
 */
#include "tools/packer/exe_info.h"

#include <algorithm>
#include <cstdio>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/config_format.h"
#include "rules/version_family.h"
#include "tools/packer/branding.h"
#include "tools/packer/launcher_mark.h"
#include "tools/packer/payload_check.h"
#include "tools/packer/text.h"
#include "tools/packer/version_block.h"

namespace packer {

namespace {

constexpr std::uint16_t rt_icon = 3;
constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;

// Takes the first leaf in tree order, whatever its name or language, so an exe with several
// version blocks or icon groups is described by one of them. A type whose directories hold no leaf
// counts as absent.
std::optional<pe::Leaf> first_leaf(const pe::ResourceTree &tree, std::uint16_t type) {
  for (const auto &[key, names] : tree.entries) {
    // A key is either named or numeric; its id means a type only when it is not named.
    if (key.named || key.id != type) continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) return leaf;
  }
  return std::nullopt;
}

/// "A.B.C.D" from the high and the low double word at `at`.
std::string version_at(const pe::Bytes &value, std::size_t at) {
  // Each double word holds two of the numbers, the first in its upper half.
  auto number = [&](std::size_t offset) { return unsigned{load_le16(value.data() + at + offset)}; };
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", number(2), number(0), number(6), number(4));
  return text;
}

// Reads the value as little-endian UTF-16 and drops the zeros at its end, so a terminator or
// padding does not reach the output. A zero between other units stays.
std::string text_of(const pe::Bytes &value) {
  std::u16string units;
  // Testing i + 1 keeps an empty value from being read and leaves out an odd last byte: 5 bytes
  // give two units.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) units.push_back(load_le16(value.data() + i));
  while (!units.empty() && units.back() == 0) units.pop_back();
  return utf8_from_utf16(units);
}

// A block whose fixed part is too short or lacks the signature leaves both versions empty, but its
// strings are still read.
void read_version(std::span<const std::uint8_t> block, ExeInfo &info) {
  VersionNode const root = read_version_block(block);
  // VS_FIXEDFILEINFO: signature, structure version, then the file and
  // product versions, each as a high and a low double word.
  if (root.value.size() >= 24 && load_le(root.value.data(), 4) == 0xFEEF04BD) {
    // The file version fills bytes 8 to 15 and the product version bytes 16 to 23, which is why 24
    // bytes are required above.
    info.file_version = version_at(root.value, 8);
    info.product_version = version_at(root.value, 16);
  }
  for (const VersionNode &child : root.children) {
    // A StringFileInfo without a table is passed over, and a later one may still supply the
    // strings.
    if (child.key != u"StringFileInfo" || child.children.empty()) continue;
    // Only the first table is read: further tables usually repeat the same keys in other
    // languages.
    for (const VersionNode &entry : child.children.front().children)
      info.version_strings.emplace_back(utf8_from_utf16(entry.key), text_of(entry.value));
    return;
  }
}

/// The RT_ICON of `id`, in the first language that holds it.
std::optional<pe::Leaf> icon_image(const pe::ResourceTree &tree, std::uint16_t id) {
  for (const auto &[key, names] : tree.entries) {
    if (key.named || key.id != rt_icon) continue;
    for (const auto &[name, languages] : names.entries)
      if (!name.named && name.id == id)
        for (const auto &[language, leaf] : languages.entries) return leaf;
  }
  return std::nullopt;
}

// Lists the images in the order of the group's entries. The header takes 6 bytes with the count at
// offset 4, and 14 bytes follow for each entry. A group shorter than the header adds no icon.
void read_icons(std::span<const std::uint8_t> group, const pe::ResourceTree &tree, ExeInfo &info) {
  static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (group.size() < 6) return;
  // The count is the group's own claim, so the loop also checks that each entry fits whole. A
  // group of 40 bytes that claims 5 entries yields 2: the second ends at byte 34, the third would
  // end at 48.
  std::size_t const count = load_le(group.data() + 4, 2);
  // GRPICONDIRENTRY: width, height, colours, reserved, planes, bits, bytes, id.
  for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
    std::size_t const at = 6 + 14 * i;
    IconInfo icon;
    // One byte cannot hold 256, so the icon format writes that size as 0.
    icon.width = group[at] ? group[at] : 256;
    icon.height = group[at + 1] ? group[at + 1] : 256;
    icon.bits = load_le16(group.data() + at + 6);
    std::optional<pe::Leaf> const image = icon_image(tree, load_le16(group.data() + at + 12));
    // The size is that of the image found, not the one the entry states; an entry without its
    // RT_ICON stays in the list with 0 bytes.
    icon.bytes = image ? image->data.size() : 0;
    // The length is tested before the comparison, which reads 8 bytes of the image. "bmp" stands
    // for whatever does not begin with the PNG signature.
    icon.format = !image ? "missing"
                  : image->data.size() >= sizeof png_signature &&
                          std::equal(std::begin(png_signature), std::end(png_signature), image->data.begin())
                      ? "png"
                      : "bmp";
    info.icons.push_back(icon);
  }
}

// Gives for example "256x256 32-bit PNG (5000 bytes)", or "16x16 32-bit MISSING" without a size.
std::string icon_text(const IconInfo &icon) {
  std::string format = icon.format;
  // Works on a copy, since the JSON prints the format in lower case.
  std::ranges::transform(format, format.begin(), [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return std::to_string(icon.width) + "x" + std::to_string(icon.height) + " " + std::to_string(icon.bits) + "-bit " +
         format + (icon.format == "missing" ? "" : " (" + std::to_string(icon.bytes) + " bytes)");
}

// Leaves either a record count or a payload_problem, never both; info_text relies on this when it
// prints the problem in place of the count.
void read_payload(std::span<const std::uint8_t> payload, ExeInfo &info) {
  info.has_payload = true;
  info.payload_bytes = payload.size();
  ListedRecords const listed = read_listed_records(payload);
  // A problem met while reading the list ends the work here, without falling back to decoding.
  if (!listed.problem.empty()) {
    info.payload_problem = listed.problem;
    return;
  }
  // The count comes from the list and check_payload is not run, so this path tells less about the
  // payload than verify does.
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

// Keeps the order of the pairs, so the strings appear as the version block holds them.
std::string json_pairs(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += (i ? ", " : "") + json_string(pairs[i].first) + ": " + json_string(pairs[i].second);
  return out + "}";
}

/// Space-separated words as a JSON array of strings.
std::string json_words(const std::string &text) {
  std::string out = "[";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    // npos must be replaced before start is set from it: npos + 1 wraps to 0 and the loop would
    // begin again.
    if (end == std::string::npos) end = text.size();
    // Skips the empty word between two spaces: "a  b" gives ["a", "b"]. A size above 1 means that
    // a word already follows the bracket, so a comma is due.
    if (end > start) out += (out.size() > 1 ? ", " : "") + json_string(text.substr(start, end - start));
    start = end + 1;
  }
  return out + "]";
}

std::string or_none(const std::optional<std::string> &text) { return text ? *text : "none"; }

}  // namespace

std::string json_string(const std::string &raw) {
  std::string const text = valid_utf8(raw);
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for control
    // characters, which would break up UTF-8 sequences.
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

// The position in the array is the field's bit, so the order must match that of StoredConfig's
// fields. The names are also the JSON keys and what stored_value and warm_check compare with, so
// renaming one changes all of these.
std::string stored_field_name(unsigned bit) {
  static constexpr const char *names[] = {"target", "company", "product", "version", "options"};
  return bit < std::size(names) ? names[bit] : "field " + std::to_string(bit);
}

std::string subsystem_name(std::uint16_t subsystem) {
  if (subsystem == pe::windows_console) return "console";
  if (subsystem == pe::windows_gui) return "gui";
  return "subsystem " + std::to_string(subsystem);
}

// An error from one of the readers leaves through here, so a caller gets a whole description or
// none. Without a record list the call decodes the entire payload and can take correspondingly
// long.
ExeInfo describe_exe(const pe::Image &image) {
  ExeInfo info;
  info.subsystem = image.subsystem;
  pe::ResourceTree const resources = pe::read_resources(image);
  if (std::optional<StoredConfig> const config = read_stored_config(resources)) {
    // Kept apart from `stored`, because a configuration may be present with no field set.
    info.has_config = true;
    for (unsigned bit = 0; bit < config->fields.size(); ++bit)
      if (config->fields[bit]) info.stored.emplace_back(bit, utf8_from_utf16(*config->fields[bit]));
  }
  // Version and icon group are taken as the first of their type, while the payload must match its
  // exact type, id and language.
  if (std::optional<pe::Leaf> const version = first_leaf(resources, rt_version)) read_version(version->data, info);
  if (std::optional<pe::Leaf> const group = first_leaf(resources, rt_group_icon)) read_icons(group->data, resources, info);
  if (std::optional<pe::Leaf> const payload =
          pe::find_resource(resources, payload_format::resource_type, payload_format::resource_id,
                            payload_format::resource_language))
    read_payload(payload->data, info);
  info.launcher_version = launcher_mark_version(resources);
  info.marked = carries_launcher_mark(resources);
  // Tells that a certificate table is present, not that its signature is valid.
  info.signed_exe = image.directory(pe::certificate_directory).size != 0;
  return info;
}

/// How a start that finds the tree in place knows its files are intact:
/// "stamp", "content" (packed with --check content) or "decode" (no record
/// list: every start decodes the whole payload).
static std::string warm_check(const ExeInfo &info) {
  // Comes before the options, because without a record list the answer is "decode" even where
  // check-content is stored.
  if (!info.record_list) return "decode";
  // The spaces added at both ends let the search match a whole word at the start or end too, and
  // keep a longer word such as "check-content-x" from matching.
  for (const auto &[bit, value] : info.stored)
    if (stored_field_name(bit) == "options" && (" " + value + " ").find(" check-content ") != std::string::npos)
      return "content";
  return "stamp";
}

// Expects a result of warm_check; the last return serves "decode".
static std::string warm_check_text(const std::string &check) {
  if (check == "stamp") return "stamp (sizes and times of the files against the last start's; content read where they differ)";
  if (check == "content") return "content (every start reads every file and compares its CRC-32)";
  return "decode (no record list: every start decodes the whole payload)";
}

/// The stored value of the field `name` gives, or nothing.
static std::optional<std::string> stored_value(const ExeInfo &info, const std::string &name) {
  // Gives nothing both when no configuration is stored and when it lacks this field.
  for (const auto &[bit, value] : info.stored)
    if (stored_field_name(bit) == name) return value;
  return std::nullopt;
}

/// The family the stored target makes, or nothing when the launcher's
/// compiled-in target decides.
static std::optional<version_family::Kind> family_kind(const ExeInfo &info) {
  std::optional<std::string> const target = stored_value(info, "target");
  // Nothing and no_family differ: nothing leaves the answer to the launcher's own target, while
  // no_family is a known answer, given also for a target that does not convert to UTF-16.
  if (!target) return std::nullopt;
  std::optional<std::u16string> const text = utf16_from_utf8(*target);
  if (!text) return version_family::no_family;
  return version_family::find(text->data(), text->size()).kind;
}

/// What a start does with the other trees of its target's family:
/// "none" (no family), "all" (every one kept) or the number kept, as the
/// launcher applies it (none for a family of runs); null when the
/// launcher's compiled-in target decides.
static std::optional<std::string> versions_kept(const ExeInfo &info) {
  std::optional<version_family::Kind> const kind = family_kind(info);
  if (!kind) return std::nullopt;
  if (*kind == version_family::no_family) return "none";
  // One other version is kept when no options are stored.
  unsigned keep = 1;
  if (std::optional<std::string> const options = stored_value(info, "options")) {
    std::optional<std::u16string> const words = utf16_from_utf8(*options);
    if (words) config_format::options_keep_versions(words->data(), words->size(), &keep);
  }
  keep = version_family::kept_others(*kind, keep);
  // keep_all_versions is a marker rather than a count, so it is turned into a word before it could
  // be printed as a number.
  return keep == config_format::keep_all_versions ? std::string("all") : std::to_string(keep);
}

// Both arguments come from the same ExeInfo, so they are empty together. "none" means no family; a
// family that keeps no other tree has "0" and takes one of the later branches.
static std::string versions_text(const std::optional<version_family::Kind> &kind,
                                 const std::optional<std::string> &kept) {
  if (!kind || !kept) return "as the launcher's compiled-in target makes them";
  if (*kept == "none") return "none (the target makes no family: nothing is reused, nothing retired)";
  if (*kind == version_family::run) {
    std::string const linked = "a tree per run ({PID}/{TIME}); a new run links the files from the other runs' trees";
    if (*kept == "all") return linked + "; every run's tree is kept (--keep-versions all)";
    return linked + "; the trees of runs that ended are all retired, a running one never (--keep-versions N "
                    "does not apply; all keeps them)";
  }
  std::string const linked = "an update links the files that did not change from the other versions";
  if (*kept == "all") return linked + "; every version is kept (--keep-versions all)";
  return linked + "; the newest " + *kept + " other version(s) kept, older ones retired once nothing runs them";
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
  for (const IconInfo &icon : info.icons) icons += (icons.empty() ? "" : ", ") + icon_text(icon);
  line("icon", icons.empty() ? "none" : icons);
  if (!info.has_payload) {
    line("payload", "none (a launcher to pack into)");
  } else {
    line("payload", std::to_string(info.payload_bytes) + " bytes");
    // When there is no count, the reason read_payload stored is shown in its place.
    line("records", info.records ? std::to_string(*info.records) : "unknown, damaged: " + info.payload_problem);
    line("record list", info.record_list ? "yes" : "no");
    line("warm start check", warm_check_text(warm_check(info)));
  }
  line("subsystem", subsystem_name(info.subsystem) +
                        (info.subsystem == pe::windows_console ? " (a command prompt waits for it; it shares its console)"
                         : info.subsystem == pe::windows_gui   ? " (it opens no console; a command prompt does not wait)"
                                                               : ""));
  line("versions", versions_text(family_kind(info), versions_kept(info)));
  // Three cases: a version that reads, a mark without a readable version, and no mark at all.
  line("launcher version", info.launcher_version ? *info.launcher_version
                           : info.marked         ? "unknown (its KORBIX_LAUNCHER resource does not say)"
                                                 : "none (no KORBIX_LAUNCHER resource: packed into a launcher older "
                                                   "than it, or into a program that is no launcher)");
  line("signed", info.signed_exe ? "yes (a certificate table)" : "no");
  return out;
}

// Values the text shows as "none" are null here, so a script can tell a missing value from a
// string.
std::string info_json(const std::string &name, const ExeInfo &info) {
  std::string stored = "{";
  for (const auto &[bit, value] : info.stored) {
    stored += (stored.size() > 1 ? ", " : "") + json_string(stored_field_name(bit)) + ": ";
    // The launch options as the list of their words, so that a script
    // asks for one without splitting text.
    stored += stored_field_name(bit) == "options" ? json_words(value) : json_string(value);
  }
  stored += "}";
  std::string icons = "[";
  for (std::size_t i = 0; i < info.icons.size(); ++i) {
    const IconInfo &icon = info.icons[i];
    // The std::string is needed because two character pointers cannot be joined with +.
    icons += std::string(i ? ", " : "") + "{\"width\": " + std::to_string(icon.width) +
             ", \"height\": " + std::to_string(icon.height) + ", \"bits\": " + std::to_string(icon.bits) +
             ", \"format\": " + json_string(icon.format) + ", \"bytes\": " + std::to_string(icon.bytes) + "}";
  }
  icons += "]";
  auto optional = [](const std::optional<std::string> &text) { return text ? json_string(*text) : "null"; };
  std::string out = "{\"file\": " + json_string(name);
  // null means no stored configuration; {} means one that sets no field.
  out += ", \"stored\": " + (info.has_config ? stored : std::string("null"));
  out += ", \"file_version\": " + optional(info.file_version);
  out += ", \"product_version\": " + optional(info.product_version);
  out += ", \"version_strings\": " + json_pairs(info.version_strings);
  out += ", \"icons\": " + icons;
  if (info.has_payload) {
    out += ", \"payload_bytes\": " + std::to_string(info.payload_bytes);
    out += ", \"records\": " + (info.records ? std::to_string(*info.records) : std::string("null"));
    out += ", \"record_list\": " + std::string(info.record_list ? "true" : "false");
    out += ", \"warm_check\": " + json_string(warm_check(info));
    // This key appears only when there is a problem; the other payload keys are written in both
    // branches, so a script can rely on them.
    if (!info.payload_problem.empty()) out += ", \"payload_problem\": " + json_string(info.payload_problem);
  } else {
    out += ", \"payload_bytes\": null, \"records\": null, \"record_list\": false, \"warm_check\": null";
  }
  out += ", \"subsystem\": " + json_string(subsystem_name(info.subsystem));
  // A count is written as a string as well, "2" beside "all" and "none", so the key has one type
  // whenever it is not null.
  out += ", \"keep_versions\": " + optional(versions_kept(info));
  out += ", \"launcher_version\": " + optional(info.launcher_version);
  out += ", \"launcher_mark\": " + std::string(info.marked ? "true" : "false");
  out += ", \"signed\": " + std::string(info.signed_exe ? "true" : "false");
  return out + "}\n";
}

}  // namespace packer
