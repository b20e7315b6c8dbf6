// The progress watch (progress/progress_window.cpp) over the seam's POSIX
// adapter, which opens no window: the watcher reads how much is written
// only until something is (then it opens the window, here none, and
// ends), and a stop ends a watch still waiting for the first bytes. The
// window itself is the Windows adapter's, shown under Wine by
// tests/packer/progress_window_test.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "progress/progress_window.h"

namespace {

/// The bytes written, as the watcher reads them: nothing until `reads`
/// reaches `first_written_at` (0: never), counted.
struct Written {
  std::mutex lock;
  std::condition_variable read;
  unsigned reads = 0;
  unsigned first_written_at = 0;
};
Written written;

std::uint64_t bytes_written() {
  std::lock_guard<std::mutex> held(written.lock);
  ++written.reads;
  written.read.notify_all();
  return written.first_written_at != 0 && written.reads >= written.first_written_at ? 1 : 0;
}

void expect_reads(unsigned first_written_at, unsigned wait_for) {
  {
    std::lock_guard<std::mutex> held(written.lock);
    written.reads = 0;
    written.first_written_at = first_written_at;
  }
  progress_start(u"Rocket", 100, bytes_written);
  std::unique_lock<std::mutex> held(written.lock);
  written.read.wait(held, [&] { return written.reads >= wait_for; });
}

unsigned reads_after_a_while() {
  // Three times the watcher's poll: a watcher that still ran would read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> held(written.lock);
  return written.reads;
}

TEST(ProgressWatch, AStopWithoutAStartDoesNothing) { progress_stop(); }

TEST(ProgressWatch, TheWatchReadsUntilSomethingIsWrittenAndEndsWithoutAWindow) {
  expect_reads(3, 3);
  EXPECT_EQ(reads_after_a_while(), 3u);
  progress_stop();
}

TEST(ProgressWatch, AStopEndsAWatchThatWaitsForTheFirstBytes) {
  expect_reads(0, 2);
  progress_stop();
  unsigned const at_stop = [] {
    std::lock_guard<std::mutex> held(written.lock);
    return written.reads;
  }();
  EXPECT_EQ(reads_after_a_while(), at_stop);
}

}  // namespace
