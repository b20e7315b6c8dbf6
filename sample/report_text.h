// How the sample application writes text: UTF-8, with backslashes and
// control characters escaped so that every value stays on one line and
// reads back exactly. Shared with the tests that read its report.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace report_text {

inline std::string utf8(const std::wstring &text) {
  if (text.empty()) return {};
  int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

inline std::string escaped(const std::wstring &text) {
  std::string out;
  for (char c : utf8(text)) {
    unsigned char const u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace report_text
