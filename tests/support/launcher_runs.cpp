#include "tests/support/launcher_runs.h"

#include "tests/support/text.h"

namespace test_support {

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments,
                       RunOptions options) {
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  return run_process(launcher.exe.wstring(), arguments, options);
}

fs::path target_below(const fs::path &temp, const TestLauncher &launcher) {
  return temp / L"korbix-launcher-tests" / launcher.id;
}

RunOptions with_temp(const fs::path &temp, DWORD timeout_ms) {
  RunOptions options = bounded(timeout_ms);
  options.environment = {{L"TMP", temp.wstring()}, {L"TEMP", temp.wstring()}};
  return options;
}

std::string open_for_writing_error(const fs::path &path) {
  return "Error, failed to open '" + utf8(path.wstring()) + "' for writing.\r\n";
}

std::string in_use_error(const fs::path &path) {
  return "Error, '" + utf8(path.wstring()) + "' is in use, the application may still be running: nothing was changed.\r\n";
}

}  // namespace test_support
