// The packer's progress: one line on the terminal, redrawn a few times a
// second while the payload is compressed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace packer {

/// A byte count for people: "512 B", "1.5 MiB".
std::string amount(double bytes);

class ProgressLine {
 public:
  /// Shown only when `wanted` and standard output is a terminal.
  explicit ProgressLine(bool wanted);

  void update(std::uint64_t done, std::uint64_t total);
  /// Wipes the line, so that what follows starts on a clean one.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_{};
};

}  // namespace packer
