/*
 * Turns text between strict UTF-8, UTF-16 and file-system paths. The two UTF-16 conversions go one
 * code point at a time: the point is put together from its input units, then written in the other
 * encoding. Reading UTF-8 gives up at the first malformed character, while writing it substitutes
 * U+FFFD and goes on. The repair of arbitrary bytes hands each candidate character to that strict
 * reader, so both agree on what is valid.
 */
#include "tools/packer/text.h"

#include <cstdint>

namespace packer {

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto const lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    char32_t point;
    // C0 and C1 could begin only overlong forms and F5 upwards only points past U+10FFFF, so no
    // range takes them, nor a stray continuation byte.
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    // Keeps text[i + k] below in bounds; i is less than the size here, so the subtraction cannot
    // wrap.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      auto const unit = static_cast<std::uint8_t>(text[i + k]);
      if ((unit & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (unit & 0x3Fu);
    }
    // Overlong forms, surrogates and points past U+10FFFF have no UTF-16.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
    // must reach, and is refused.
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return std::nullopt;
    // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t point = text[i];
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Undoes the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step
      // of i passes over the second half.
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(const std::string &text) {
  // A path built from char8_t text is read as UTF-8; from plain char, Windows would apply its own
  // narrow encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string display(const std::filesystem::path &path) {
  std::u8string const text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto const lead = static_cast<unsigned char>(text[i]);
    std::size_t const length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                            : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // One character at a time through the strict reader: it refuses
    // overlong forms, surrogates and code points past U+10FFFF.
    if (length > 0 && i + length <= text.size() && utf16_from_utf8(text.substr(i, length))) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a good character behind a bad lead survives: C3 41
      // becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace packer
