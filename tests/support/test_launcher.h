// Making launchers for the tests: a built launcher copied with a payload
// put in as its resource, each with a target directory of its own, and the
// sample application that most payloads start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/content.h"
#include "tests/support/files.h"

namespace test_support {

/// The sample application, which most payloads start: it reports what it
/// was given and checks the tree it finds. Read once.
const Bytes &sample_app();

/// Copies `base` (a built launcher) to `output` and, when given, puts
/// `resource` into the copy as the payload resource (RT_RCDATA, 27,
/// neutral language) with the system's resource-update functions. Under
/// Wine those fail now and then under load and must not run in several
/// threads at once, so calls are serialised and a failure is tried again.
void make_launcher(const fs::path &base, const fs::path &output, const std::optional<Bytes> &resource);

/// Sets the Subsystem field of the PE header of the exe at `exe`, as the
/// packer does: 3 makes a console program of a launcher, 2 a GUI one. The
/// header checksum is left as it was: the loader does not check it.
void set_subsystem(const fs::path &exe, std::uint16_t subsystem);

/// A launcher of the test build with a payload, and the directory it
/// unpacks into. The test build's target template is
/// "{TEMP}\korbix-launcher-tests\{PID}\tree", and every run of `run_launcher`
/// sets KORBIX_ONEFILE_PARENT to `id`, so each case unpacks into a
/// directory of its own.
struct TestLauncher {
  fs::path exe;
  fs::path target;
  std::wstring id;
};

/// Makes a TestLauncher in a fresh directory named after `name`; its target
/// directory does not exist yet. `base` is the built launcher to copy.
TestLauncher make_test_launcher(const std::wstring &name, const std::optional<Bytes> &resource,
                                const std::wstring &base = L"test_launcher.exe");

}  // namespace test_support
