// The sample application that the demo packs into a launcher: it shows what
// a program started by the launcher receives.
//
//   sample_app [--exit-code=N] [--sleep-ms=N] [anything else...]
//
// Prints its command line and its arguments (escaped, one per line), its
// current directory, the launcher's three variables and the text of
// data\greeting.txt beside it, then ends with exit code N (default 0). SAMPLE_APP_SLEEP_MS in the
// environment also sets a sleep before the end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring &text) {
  if (text.empty()) return {};
  int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

/// One line per value: backslashes and control characters escaped, so that
/// an argument with a line feed or a tab stays on its line and reads back.
std::string escaped(const std::wstring &text) {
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

std::wstring variable(const wchar_t *name) {
  wchar_t value[32768];
  DWORD const length = GetEnvironmentVariableW(name, value, 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"(unset)";
  return std::wstring(value, length);
}

std::wstring own_directory() {
  wchar_t path[32768];
  DWORD const length = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L'\\'));
}

std::string greeting() {
  std::wstring const path = own_directory() + L"\\data\\greeting.txt";
  FILE *file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return "(missing)";
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool option(const wchar_t *argument, const wchar_t *name, unsigned long *value) {
  size_t const length = wcslen(name);
  if (wcsncmp(argument, name, length) != 0) return false;
  *value = wcstoul(argument + length, nullptr, 10);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  unsigned long exit_code = 0;
  unsigned long sleep_ms = wcstoul(variable(L"SAMPLE_APP_SLEEP_MS").c_str(), nullptr, 10);
  printf("command line: %s\n", escaped(GetCommandLineW()).c_str());
  for (int i = 0; i < argc; ++i) {
    printf("argument %d: %s\n", i, escaped(argv[i]).c_str());
    if (i > 0 && !option(argv[i], L"--exit-code=", &exit_code)) option(argv[i], L"--sleep-ms=", &sleep_ms);
  }
  wchar_t directory[32768];
  DWORD const length = GetCurrentDirectoryW(32768, directory);
  printf("current directory: %s\n", escaped(std::wstring(directory, length)).c_str());
  for (const wchar_t *name : {L"KORBIX_ONEFILE_PARENT", L"KORBIX_ONEFILE_DIRECTORY", L"KORBIX_ORIGINAL_ARGV0"})
    printf("%s: %s\n", utf8(name).c_str(), escaped(variable(name)).c_str());
  printf("data: %s\n", greeting().c_str());
  fflush(stdout);
  if (sleep_ms > 0) Sleep(static_cast<DWORD>(sleep_ms));
  return static_cast<int>(exit_code);
}
