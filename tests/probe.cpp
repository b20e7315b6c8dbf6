// Calls one of the launcher's functions from the command line, for tests
// whose case ends the process or depends on where the program lies:
//   probe expand <capacity> <template>   prints "ok:<result>" or "fail"
//   probe fail_os_error <code>           the error line for a system code
//   probe fail_spec <template>           the spec message, then abort
//   probe fail_with_path <path>          a message that names a path
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "launcher/fail.h"
#include "paths/expand.h"

int wmain(int argc, wchar_t **argv) {
  if (argc < 3) return 64;
  std::wstring const command = argv[1];
  if (command == L"expand" && argc == 4) {
    size_t const capacity = wcstoul(argv[2], nullptr, 10);
    static wchar_t output[65536];
    if (capacity > sizeof output / sizeof output[0]) return 64;
    bool const ok = expand_path_spec(output, argv[3], capacity);
    printf(ok ? "ok:%s\n" : "fail\n", message_text(output));
    return 0;
  }
  if (command == L"fail_os_error") {
    fail_os_error("Error, probe", static_cast<DWORD>(wcstoul(argv[2], nullptr, 0)));
    exit(2);
  }
  if (command == L"fail_spec") fail_spec(argv[2]);
  if (command == L"fail_with_path") fail_with_path("Error, probe '%s'.\n", argv[2]);
  return 64;
}
