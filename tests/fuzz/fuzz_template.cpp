// The target template check against the expanded path: the input is
// UTF-16LE units, cut at zero units into a template and the values of
// {COMPANY}, {PRODUCT} and {VERSION} (a value not there is one the caller
// does not know). Whatever the check accepts, expanded here independently
// with those values, with digits for {PID} and {TIME} and with several
// names for the exe, gives below its root only components that the
// record-name rule accepts and that hold no character Windows refuses;
// and the packer's message for a refused template is one line. Values
// that cannot be stored at all (control characters, empty, too long) are
// refused before any template is looked at, so they are passed over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/record_name.h"
#include "rules/config_format.h"
#include "tools/packer/branding.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool is(const std::u16string &name, const char16_t *word) {
  std::u16string const w(word);
  if (name.size() != w.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (upper(name[i]) != w[i]) return false;
  return true;
}

/// The template as the launcher expands it, below its root; nothing when
/// the root is not one the rule knows.
std::optional<std::u16string> below_root(const std::u16string &text, const std::optional<std::u16string> values[3],
                                         const std::u16string &digits, const std::u16string &stem) {
  std::u16string out;
  std::size_t i = 0;
  std::size_t const close = text.find(u'}');
  if (text.empty() || text[0] != u'{' || close == std::u16string::npos) return std::nullopt;
  std::u16string const root = text.substr(1, close - 1);
  i = close + 1;
  if (is(root, u"PROGRAM_BASE")) {
    out = stem;
  } else if (is(root, u"CACHE_DIR") || is(root, u"HOME") || is(root, u"TEMP") || is(root, u"PROGRAM_DIR")) {
    if (i >= text.size() || text[i] != u'\\') return std::nullopt;
    ++i;
  } else {
    return std::nullopt;
  }
  for (; i < text.size(); ++i) {
    if (text[i] != u'{') {
      out += text[i];
      continue;
    }
    std::size_t const end = text.find(u'}', i);
    require(end != std::u16string::npos);
    std::u16string const name = text.substr(i + 1, end - i - 1);
    i = end;
    if (is(name, u"PID") || is(name, u"TIME")) {
      out += digits;
      continue;
    }
    int const field = is(name, u"COMPANY") ? 0 : is(name, u"PRODUCT") ? 1 : is(name, u"VERSION") ? 2 : -1;
    require(field >= 0);  // no other token below the root
    out += values[field] ? *values[field] : u"x";
  }
  return out;
}

bool windows_takes(const std::u16string &path) {
  for (char16_t c : path)
    if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' || c == u':' ||
        c == u'/')
      return false;
  return !path.empty() && record_name_is_safe(path.data(), path.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::u16string> parts(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    char16_t const unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0 && parts.size() < 4)
      parts.emplace_back();
    else
      parts.back() += unit;
  }
  std::optional<std::u16string> values[3];
  config_format::TemplateValues known{};
  for (int v = 0; v < 3; ++v) {
    if (parts.size() <= static_cast<std::size_t>(v + 1)) continue;
    values[v] = parts[static_cast<std::size_t>(v + 1)];
    // The packer and the launcher refuse a value that cannot be stored
    // before they look at the template.
    if (!config_format::text_is_storable(values[v]->data(), values[v]->size())) return 0;
    known.text[v + 1] = values[v]->data();
    known.length[v + 1] = values[v]->size();
  }
  // An exact-size copy, so that reading past the end is caught.
  std::u16string const &text = parts[0];
  auto const exact = std::make_unique<char16_t[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), exact.get());
  config_format::TemplateSpot spot{};
  config_format::TemplateProblem const problem = config_format::template_problem(exact.get(), text.size(), known, &spot);
  require(spot.start <= spot.end && spot.end <= text.size());

  bool thrown = false;
  try {
    packer::check_template(text, known);
  } catch (const std::exception &e) {
    thrown = true;
    require(std::string(e.what()).find('\n') == std::string::npos && *e.what() != '\0');
  }
  require(thrown == (problem != config_format::template_fine));
  if (problem != config_format::template_fine) return 0;

  for (const char16_t *digits : {u"1", u"0", u"-1", u"123"})
    for (const char16_t *stem : {u"x", u"CO", u"COM", u"LPT", u"CONIN", u"Rocket"}) {
      std::optional<std::u16string> const path = below_root(text, values, digits, stem);
      require(path.has_value());
      require(windows_takes(*path));
    }
  return 0;
}
