// The job pool that every parallel pass of a start runs on, through each
// system's adapter (the native build's and, under Wine, the Windows
// build's): more jobs than its queue holds wait their turn rather than
// being lost, and a wait returns only once the last job, queued or
// running, has run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/job_pool.h"

namespace {

std::atomic<int> jobs_run{0};

void slow_job(void *parameter) {
  std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(parameter)));
  jobs_run.fetch_add(1);
}

TEST(JobPool, EveryJobRunsBeforeTheWaitReturnsThoughTheQueueFills) {
  for (int round = 0; round < 2; ++round) {
    jobs_run = 0;
    ASSERT_GT(job_pool_reserve(4), 0);
    int const jobs = 3 * job_queue_capacity;
    // The last jobs take longest: a wait that looked at the queue alone
    // would return while they run.
    for (int j = 0; j < jobs; ++j)
      job_pool_add(slow_job, reinterpret_cast<void *>(static_cast<std::intptr_t>(j < jobs - 4 ? 0 : 200)));
    job_pool_wait();
    EXPECT_EQ(jobs_run.load(), jobs) << "round " << round;
    job_pool_release(4);
  }
}

std::atomic<int> started_together{0};
std::atomic<int> saw_all{0};

/// Waits (at most 10 s) until four such jobs have started.
void meeting_job(void *) {
  started_together.fetch_add(1);
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started_together.load() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (started_together.load() >= 4) saw_all.fetch_add(1);
}

// The threads a pass reserves run its jobs at once, beside those that an
// earlier pass reserved and gave back.
TEST(JobPool, AReservedPassRunsItsJobsAtOnce) {
  ASSERT_GE(job_pool_reserve(4), 4);
  for (int j = 0; j < 4; ++j) job_pool_add(meeting_job, nullptr);
  job_pool_wait();
  EXPECT_EQ(saw_all.load(), 4);
  job_pool_release(4);
}

}  // namespace
