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
  return std::nullopt;
}

std::string describe(const NameClash &clash, const std::string &first, const std::string &second) {
  switch (clash.kind) {
    case NameClash::same_name:
      return second + ": the name appears twice";
    case NameClash::differ_in_case:
      return second + ": differs from " + first + " only in case, and Windows would unpack both into one file";
    case NameClash::file_for_directory:
      break;
  }
  return second + ": needs a directory where " + first + " is a file";
}

}  // namespace packer
