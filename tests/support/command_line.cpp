#include "tests/support/command_line.h"

namespace test_support {

std::wstring quote_argument(const std::wstring &argument) {
  // Every character that the splitting treats as a separator needs quotes,
  // the line breaks and vertical tab as much as space and tab.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L'"';
}

std::wstring command_line_of(const std::wstring &program, const std::vector<std::wstring> &arguments) {
  std::wstring line = quote_argument(program);
  for (const std::wstring &argument : arguments) line += L' ' + quote_argument(argument);
  return line;
}

}  // namespace test_support
