#include "tools/packer/name_rules.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "rules/ascii.h"
#include "rules/record_name.h"
#include "rules/payload_format.h"

namespace packer {

namespace {

struct Folding {
  char32_t code;
  char32_t folded;
};

constexpr Folding foldings[] = {
#include "case_folding.inc"
};

char32_t fold(char32_t code) {
  auto const at = std::lower_bound(std::begin(foldings), std::end(foldings), code,
                                   [](const Folding &f, char32_t c) { return f.code < c; });
  return at != std::end(foldings) && at->code == code ? at->folded : code;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool has_unpaired_surrogate(std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_high_surrogate(name[i]) && i + 1 < name.size() && is_low_surrogate(name[i + 1]))
      ++i;
    else if (is_high_surrogate(name[i]) || is_low_surrogate(name[i]))
      return true;
  }
  return false;
}

void append(std::u16string &out, char32_t code) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  }
}

/// What decides whether two names are one file: Windows takes '/' for '\'
/// and folds case.
std::u16string file_key(std::u16string_view name) {
  std::u16string key = case_folded(name);
  std::replace(key.begin(), key.end(), u'/', u'\\');
  return key;
}

/// A component split at its last dot, as a short name's base and
/// extension are taken.
struct Parts {
  std::u16string_view base, extension;
  bool dotted;
};

Parts split_at_last_dot(std::u16string_view component) {
  std::size_t const dot = component.rfind(u'.');
  if (dot == std::u16string_view::npos) return {component, {}, false};
  return {component.substr(0, dot), component.substr(dot + 1), true};
}

char16_t ascii_upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

/// Whether `component` has the shape of a short name that Windows makes
/// for a longer one: at most eight units with a '~' after the first
/// before one dot, at most three after it.
bool has_short_name_shape(std::u16string_view component) {
  Parts const parts = split_at_last_dot(component);
  std::size_t const tilde = parts.base.find(u'~');
  return parts.base.size() <= 8 && parts.extension.size() <= 3 && tilde != std::u16string_view::npos && tilde > 0 &&
         tilde + 1 < parts.base.size() && parts.base.find(u'.') == std::u16string_view::npos;
}

/// Whether Windows may give `component` a short name of its own: one that
/// is no 8.3 name of plain ASCII.
bool may_get_short_name(std::u16string_view component) {
  Parts const parts = split_at_last_dot(component);
  if (parts.base.empty() || parts.base.size() > 8 || parts.extension.size() > 3) return true;
  if (parts.base.find(u'.') != std::u16string_view::npos) return true;
  return std::any_of(component.begin(), component.end(), [](char16_t unit) {
    return unit > 0x7e || std::u16string_view(u" +,;=[]").find(unit) != std::u16string_view::npos;
  });
}

/// The characters a short name's base is made from: the long base without
/// spaces and dots, in upper case.
std::u16string short_name_stock(std::u16string_view base) {
  std::u16string stock;
  for (char16_t unit : base)
    if (unit != u' ' && unit != u'.') stock.push_back(ascii_upper(unit));
  return stock;
}

/// Whether `text` begins with `start`, ignoring ASCII case, where a '_' of
/// `start` stands for any unit (Windows puts it for one a short name
/// cannot hold).
bool begins_like(std::u16string_view text, std::u16string_view start) {
  if (start.size() > text.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (start[i] != u'_' && ascii_upper(start[i]) != ascii_upper(text[i])) return false;
  return true;
}

/// Whether `alias` could be the short name that Windows gives `long_name`
/// in one folder: the short names of the common file systems begin with
/// the first characters of the long base (six on NTFS, four under Wine)
/// and end with the first three of its extension, whatever follows the '~'.
bool may_be_short_name_of(std::u16string_view alias, std::u16string_view long_name) {
  Parts const short_parts = split_at_last_dot(alias);
  Parts const long_parts = split_at_last_dot(long_name);
  std::u16string_view const lead = short_parts.base.substr(0, short_parts.base.find(u'~'));
  std::u16string_view const extension = long_parts.extension.substr(0, 3);
  return begins_like(short_name_stock(long_parts.base), lead) && short_parts.extension.size() == extension.size() &&
         begins_like(extension, short_parts.extension);
}

/// Each folder's components (keyed by the folder's file key), with the
/// first record that holds each.
using Folders = std::unordered_map<std::u16string, std::vector<std::pair<std::u16string, std::size_t>>>;

Folders components_by_folder(const std::vector<std::u16string> &names) {
  Folders folders;
  std::unordered_map<std::u16string, bool> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::u16string const key = file_key(names[i]);
    std::size_t start = 0;
    for (std::size_t end = 0; end <= key.size(); ++end) {
      if (end < key.size() && key[end] != u'\\') continue;
      if (seen.emplace(key.substr(0, end), true).second)
        folders[key.substr(0, start)].emplace_back(names[i].substr(start, end - start), i);
      start = end + 1;
    }
  }
  return folders;
}

/// A component in the shape of a short name beside one that Windows may
/// give that very short name.
std::optional<NameClash> find_short_name_alias(const std::vector<std::u16string> &names) {
  for (const auto &[folder, components] : components_by_folder(names)) {
    for (const auto &[alias, alias_record] : components) {
      if (!has_short_name_shape(alias)) continue;
      for (const auto &[other, other_record] : components)
        if (may_get_short_name(other) && may_be_short_name_of(alias, other))
          return NameClash{NameClash::short_name_alias, other_record, alias_record};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string name_problem(const std::u16string &name) {
  if (name.size() > payload_format::max_name_units)
    return "the name is " + std::to_string(name.size()) + " UTF-16 code units long, at most " +
           std::to_string(payload_format::max_name_units) + " can be packed";
  for (char16_t unit : name)
    if (record_name_unit_is_control(unit))
      return "the name holds a character that Windows does not allow in file names";
  if (!record_name_is_safe(name.data(), name.size())) {
    if (name.find(u':') != std::u16string::npos) return "the launcher refuses names that hold ':'";
    return "the launcher refuses names with a component that is empty, ends in a dot or a space, "
           "or is a device name (CON, NUL, COM1, ...)";
  }
  // Names the launcher would take but Windows cannot create.
  for (char16_t unit : name)
    if (ascii::is_forbidden_in_name(unit))
      return "the name holds a character that Windows does not allow in file names";
  if (has_unpaired_surrogate(name)) return "the name holds an unpaired surrogate, which is no character";
  return {};
}

std::u16string case_folded(std::u16string_view name) {
  std::u16string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t code = name[i];
    if (is_high_surrogate(name[i]) && i + 1 < name.size() && is_low_surrogate(name[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
      ++i;
    }
    append(out, fold(code));
  }
  return out;
}

std::optional<NameClash> find_name_clash(const std::vector<std::u16string> &names) {
  std::unordered_map<std::u16string, std::size_t> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto const [at, fresh] = files.emplace(file_key(names[i]), i);
    if (!fresh)
      return NameClash{names[at->second] == names[i] ? NameClash::same_name : NameClash::differ_in_case,
                       at->second, i};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::u16string const folded = file_key(names[i]);
    for (std::size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
      auto const at = files.find(folded.substr(0, cut));
      if (at != files.end()) return NameClash{NameClash::file_for_directory, at->second, i};
    }
  }
  return find_short_name_alias(names);
}

std::string describe(const NameClash &clash, const std::string &first, const std::string &second) {
  switch (clash.kind) {
    case NameClash::same_name:
      return second + ": the name appears twice";
    case NameClash::differ_in_case:
      return second + ": differs from " + first + " only in case, and Windows would unpack both into one file";
    case NameClash::short_name_alias:
      return second + ": may be the short name Windows gives " + first + ", and both would be unpacked into one file";
    case NameClash::file_for_directory:
      break;
  }
  return second + ": needs a directory where " + first + " is a file";
}

}  // namespace packer
