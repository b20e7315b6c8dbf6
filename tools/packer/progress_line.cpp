#include "tools/packer/progress_line.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace packer {

namespace {

std::string duration(double seconds) {
  auto const s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace

std::string amount(double bytes) {
  static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

ProgressLine::ProgressLine(bool wanted) : shown_(wanted && isatty(fileno(stdout))), start_(Clock::now()) {}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
  if (!shown_) return;
  auto const now = Clock::now();
  if (done < total && now - last_ < std::chrono::milliseconds(150)) return;
  last_ = now;
  double const elapsed = std::chrono::duration<double>(now - start_).count();
  double const fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  // A rate, and the time left from it, only once there is one to tell:
  // the first frames would show noise or nothing.
  bool const measured = done > 0 && elapsed >= 1.0;
  double const rate = measured ? static_cast<double>(done) / elapsed : 0.0;
  constexpr int width = 24;
  int const filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(width, '.');
  // zstd takes input ahead of compressing it and does the rest when the
  // frame ends, so "all read" is not yet "done".
  std::string left = done == total ? "finishing…"
                     : rate > 0    ? duration(static_cast<double>(total - done) / rate) + " left"
                                   : "";
  std::string const speed = measured ? amount(rate) + "/s" : "";
  std::printf("\r[%s] %3d%%  %s / %s  %-12s  %-12s", bar.c_str(), static_cast<int>(fraction * 100),
              amount(static_cast<double>(done)).c_str(), amount(static_cast<double>(total)).c_str(),
              speed.c_str(), left.c_str());
  std::fflush(stdout);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::printf("\r%79s\r", "");
  std::fflush(stdout);
  drawn_ = false;
}

}  // namespace packer
