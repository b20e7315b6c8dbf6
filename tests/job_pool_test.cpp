// The job pool that every parallel pass of a start runs on: more jobs than
// its queue holds wait their turn rather than being lost, and a wait
// returns only once the last job, queued or running, has run.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "base/job_pool.h"

namespace {

std::atomic<int> jobs_run{0};

void slow_job(void *parameter) {
  Sleep(static_cast<DWORD>(reinterpret_cast<INT_PTR>(parameter)));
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
      job_pool_add(slow_job, reinterpret_cast<void *>(static_cast<INT_PTR>(j < jobs - 4 ? 0 : 200)));
    job_pool_wait();
    EXPECT_EQ(jobs_run.load(), jobs) << "round " << round;
    job_pool_release(4);
  }
}

}  // namespace
