/*
 * Converts text between UTF-8, UTF-16 and raw bytes, and builds or checks lines as a text-mode
 * stream writes them. The system's message for an error code is fetched whole first and stripped
 * of its line break second, so both forms come from one lookup.
 */
#include "tests/support/text.h"

namespace test_support {

std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  int const size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::u16string u16(const std::wstring &text) { return std::u16string(text.begin(), text.end()); }
std::wstring wstr(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::string as_written(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string system_text(DWORD code) {
  char *text = nullptr;
  // The system allocates the buffer and writes its address into `text`, hence the cast; LocalFree
  // has to release it.
  DWORD const length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      code, 0x0409, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string result = length > 0 ? std::string(text, length) : std::string();
  LocalFree(text);
  return result;
}

std::string system_text_line(DWORD code) {
  std::string text = system_text(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool is_one_line(const std::string &written) {
  std::size_t const end = written.find_first_of("\r\n");
  // For "ab\r\n" the first break is at 2 and the size is 4, so it passes; "ab\n" fails, as 4 is
  // not 3.
  return end != std::string::npos && end + 2 == written.size() && written.substr(end) == "\r\n";
}

}  // namespace test_support
