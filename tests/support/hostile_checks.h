// How a run of a hostile variant is judged: what kind of end it came to,
// whether the variant allows that, whether anything around its target
// changed, and the tally of ends by family that the test prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/hostile_cases.h"
#ifdef _WIN32
#include "tests/support/process.h"
#else
#include "tests/support/posix_process.h"
#endif

namespace test_support::hostile {

namespace fs = std::filesystem;

struct Outcome {
  std::string kind;     // "unpacked", "child started", "refused: …", or "BAD: …"
  std::string message;  // the one error line
  std::uint64_t probe_peak = 0;
};

/// The end that `result` shows: from the probe (`probe unpack`, which also
/// reports its peak working set) or from the whole launcher.
Outcome classify(RunResult result, bool from_probe);

/// Whether `outcome` is what the variant allows; if not, `why` says so.
bool as_expected(const Variant &variant, const Outcome &outcome, bool from_probe, std::string *why);

/// The files around a target directory, which no run may change.
class Sandbox {
 public:
  /// Writes sentinel files into `root` and beside `target`.
  Sandbox(const fs::path &root, const fs::path &target);

  /// What changed outside the target, but for the target's stamp beside it;
  /// empty when nothing did. Walked with
  /// the system's calls: the C runtime's directory functions stumble over
  /// the odd names that variants make.
  std::string check() const;

 private:
  fs::path root_;
  fs::path target_;
  std::map<fs::path::string_type, Bytes> sentinels_;
};

/// The ends of the runs by family, and the first failures.
class Tally {
 public:
  void add(const std::string &family, const std::string &kind, const std::string &failure);
  void print(const char *title) const;
  int runs() const { return runs_; }
  const std::vector<std::string> &failures() const { return failures_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, int>> outcomes_;  // family -> kind -> count
  std::vector<std::string> failures_;
  int runs_ = 0;
};

}  // namespace test_support::hostile
