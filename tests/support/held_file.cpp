#include "tests/support/held_file.h"

#include "tests/support/files.h"

namespace test_support {

FileHolder::FileHolder(const fs::path &file, const wchar_t *how) {
  // The probe writes the marker once it holds the file; the test removes it
  // before going on.
  fs::path const marker = file.parent_path().parent_path() / (file.filename().wstring() + L".held");
  fs::remove(marker);
  process_ = start_process((build_directory() / L"probe.exe").wstring(), {L"hold", file.wstring(), how, marker.wstring()});
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) Sleep(10);
  holding_ = fs::exists(marker);
  // The probe may not have closed the marker yet: its removal is tried
  // again for a moment.
  std::error_code refused;
  for (int i = 0; i < 200 && !fs::remove(marker, refused) && refused; ++i) Sleep(10);
}

FileHolder::~FileHolder() { release(); }

void FileHolder::release() {
  if (process_.process == nullptr) return;
  TerminateProcess(process_.process, 0);
  WaitForSingleObject(process_.process, 10000);
  CloseHandle(process_.process);
  process_.process = nullptr;
}

}  // namespace test_support
