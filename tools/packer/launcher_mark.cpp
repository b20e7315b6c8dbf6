/*
 * Finds the marker resource in an exe's resource tree, reads a version from it, and words what an
 * exe without it seems to be. One search serves both the presence test and the version, so an exe
 * can carry the mark and still give no version. The descriptions do not look for the mark
 * themselves: callers test for it first.
 */
#include "tools/packer/launcher_mark.h"

#include <algorithm>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "tools/packer/text.h"
#include "tools/packer/version_block.h"

namespace packer {

namespace {

constexpr char16_t mark_type[] = u"KORBIX_LAUNCHER";

// Takes the first leaf in the tree's own order, whatever its name and language. A type identified
// by number is skipped, as the mark's type is a string.
std::optional<pe::Leaf> first_marked(const pe::ResourceTree &resources) {
  for (const auto &[key, names] : resources.entries) {
    if (!key.named || key.name != mark_type) continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) return leaf;
  }
  return std::nullopt;
}

std::string subsystem_kind(const pe::Image &image) {
  // Subsystem lies 68 bytes into the optional header.
  std::size_t const at = image.optional_offset + 68;
  // A file too short for the field gets a wording that leaves the subsystem out.
  if (at + 2 > image.file.size()) return "a Windows x64 program";
  switch (load_le(image.file.data() + at, 2)) {
    case 2:
      return "a Windows x64 GUI program";
    case 3:
      return "a Windows x64 console program";
    default:
      return "a Windows x64 executable";
  }
}

/// Text from a version block, shortened and on one line.
std::string shown(const std::u16string &text) {
  // The limit counts UTF-16 units, so the UTF-8 result can be longer than 64 bytes.
  std::u16string units = text.substr(0, 64);
  for (char16_t &unit : units)
    if (unit < 0x20) unit = u' ';
  return utf8_from_utf16(units);
}

}  // namespace

// Presence alone counts here, even if the content is no usable version.
bool carries_launcher_mark(const pe::ResourceTree &resources) { return first_marked(resources).has_value(); }

std::optional<std::string> launcher_mark_version(const pe::ResourceTree &resources) {
  std::optional<pe::Leaf> const leaf = first_marked(resources);
  if (!leaf) return std::nullopt;
  std::string text(leaf->data.begin(), leaf->data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Trailing NULs are gone by now, so they don't count towards the 64. Spaces fail too: "1.2.3" is
  // returned, "1.2 3" gives nothing.
  if (text.empty() || text.size() > 64 || !std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; }))
    return std::nullopt;
  return text;
}

std::string unmarked_exe_kind(const pe::Image &image, const pe::ResourceTree &resources) {
  // Tested first, because a payload tells more about the exe than its subsystem or version
  // strings.
  if (pe::find_resource(resources, payload_format::resource_type, payload_format::resource_id,
                        payload_format::resource_language))
    return "an exe with a payload, packed into a launcher older than the KORBIX_LAUNCHER resource (or into some "
           "other program)";
  std::string kind = subsystem_kind(image);
  std::u16string const description = first_version_string(resources, u"FileDescription");
  std::u16string const company = first_version_string(resources, u"CompanyName");
  // With both strings the company follows the description; with one, that one stands alone in the
  // brackets.
  if (!description.empty() && !company.empty())
    kind += " ('" + shown(description) + "' of " + shown(company) + ")";
  else if (!description.empty() || !company.empty())
    kind += " ('" + shown(description.empty() ? company : description) + "')";
  return kind;
}

std::string not_a_launcher(const pe::Image &image, const pe::ResourceTree &resources) {
  return "not a launcher of this tool: it carries no KORBIX_LAUNCHER resource, which every launcher.exe of "
         "korbix-pack has; it is " +
         unmarked_exe_kind(image, resources) + ": name the launcher.exe of this release with --launcher";
}

}  // namespace packer
