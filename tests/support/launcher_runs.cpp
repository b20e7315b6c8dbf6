/*
 * Starts a test launcher under an id of its own and builds the paths and messages that a test
 * expects from the run. Options from with_temp can go to run_launcher, and target_below then names
 * the tree for the same temporary folder and launcher id. The message builders give whole lines
 * with their CR LF, so they match output as captured, before lf_lines.
 */
#include "tests/support/launcher_runs.h"

#include "tests/support/text.h"

namespace test_support {

RunResult run_launcher(const TestLauncher &launcher, const std::vector<std::wstring> &arguments,
                       RunOptions options) {
  // Appended last, so it wins over an entry of the same name from the caller; `options` is a copy,
  // so the caller's list stays as it was.
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  return run_process(launcher.exe.wstring(), arguments, options);
}

fs::path target_below(const fs::path &temp, const TestLauncher &launcher) {
  return temp / L"korbix-launcher-tests" / launcher.id / L"tree";
}

RunOptions with_temp(const fs::path &temp, DWORD timeout_ms) {
  RunOptions options = bounded(timeout_ms);
  options.environment = {{L"TMP", temp.wstring()}, {L"TEMP", temp.wstring()}};
  return options;
}

std::string open_for_writing_error(const fs::path &path) {
  return "Error, failed to open '" + utf8(path.wstring()) + "' for writing.\r\n";
}

std::string place_error(const fs::path &path, unsigned long code) {
  return "Error, couldn't put '" + utf8(path.wstring()) + "' in place. ([Error " + std::to_string(code) + "] " +
         system_text_line(static_cast<DWORD>(code)) + ")\r\n";
}

std::string checksum_error(const fs::path &path) {
  return "Error, the data for '" + utf8(path.wstring()) + "' does not give its record's checksum.\r\n";
}

std::string short_write_error(const fs::path &path) {
  return "Error, couldn't write all of '" + utf8(path.wstring()) + "' (the disk may be full).\r\n";
}

std::string in_use_error(const fs::path &path) {
  return "Error, '" + utf8(path.wstring()) + "' is in use, the application may still be running: nothing was changed.\r\n";
}

}  // namespace test_support
