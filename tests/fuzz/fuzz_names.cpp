// Name rules and text conversions on arbitrary bytes, read once as UTF-8
// (how names come from a Linux file system) and once as UTF-16LE code
// units (how they are stored in a payload). The rules change as Windows'
// quirks are found; what must hold is that they agree with each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rules/record_name.h"
#include "tools/packer/text.h"
#if __has_include("tools/packer/name_rules.h")
#include "tools/packer/name_rules.h"
#else
#include "tools/packer/app_tree.h"
#endif

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The packer refuses at least what the launcher refuses: a payload it
// writes must unpack.
void check_rules(const std::u16string &name) {
  std::string const problem = packer::name_problem(name);
  if (name.empty()) return;  // the launcher's rule takes at least one code unit
  // An exact-size copy, so that reading past the end is caught.
  auto const exact = std::make_unique<char16_t[]>(name.size());
  std::copy(name.begin(), name.end(), exact.get());
  bool const safe = record_name_is_safe(exact.get(), name.size());
  require(!problem.empty() || safe);
}

bool has_unpaired_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t const unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // As UTF-8: valid text converts to UTF-16 and back to itself.
  std::string_view const text(reinterpret_cast<const char *>(data), size);
  if (auto const units = packer::utf16_from_utf8(text)) {
    require(packer::utf8_from_utf16(*units) == text);
    check_rules(*units);
  }

  // As UTF-16LE: what is shown is valid UTF-8 that reads back as the same
  // name, unpaired surrogates aside (they are shown as U+FFFD).
  std::u16string name(size / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  check_rules(name);
  std::string const shown = packer::utf8_from_utf16(name);
  auto const back = packer::utf16_from_utf8(shown);
  require(back.has_value());
  require(packer::utf8_from_utf16(*back) == shown);
  if (!has_unpaired_surrogate(name)) require(*back == name);
  return 0;
}
