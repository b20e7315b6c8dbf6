#include "base/job_pool.h"

#include <windows.h>

struct Job {
  JobFunction run;
  void *argument;
};

/// The queue (first in, first out), the jobs running and the threads'
/// count change only under the lock; `added` announces a job, `ended` the
/// end of one (which also frees a place in the queue).
struct JobPool {
  SRWLOCK lock;
  CONDITION_VARIABLE added;
  CONDITION_VARIABLE ended;
  Job queue[job_queue_capacity];
  int head;
  int queued;
  int running;
  // The main thread's only.
  int threads;
  int reserved;
};
// Zero to begin with, as SRWLOCK_INIT and CONDITION_VARIABLE_INIT are.
static JobPool pool;

static DWORD WINAPI pool_thread(void *) {
  AcquireSRWLockExclusive(&pool.lock);
  for (;;) {
    while (pool.queued == 0) SleepConditionVariableSRW(&pool.added, &pool.lock, INFINITE, 0);
    Job const job = pool.queue[pool.head];
    pool.head = (pool.head + 1) % job_queue_capacity;
    --pool.queued;
    ++pool.running;
    ReleaseSRWLockExclusive(&pool.lock);
    job.run(job.argument);
    AcquireSRWLockExclusive(&pool.lock);
    --pool.running;
    WakeAllConditionVariable(&pool.ended);
  }
}

int job_pool_reserve(int threads) {
  pool.reserved += threads;
  int const wanted = pool.reserved < job_thread_capacity ? pool.reserved : job_thread_capacity;
  for (int attempts = wanted - pool.threads; attempts > 0; --attempts) {
    // Decoding a frame uses more stack than the other jobs: a reservation,
    // committed only as it is used.
    HANDLE const thread =
        CreateThread(nullptr, 256 * 1024, pool_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) continue;
    CloseHandle(thread);
    ++pool.threads;
  }
  return pool.threads;
}

void job_pool_release(int threads) { pool.reserved -= threads; }

void job_pool_add(JobFunction run, void *argument) {
  if (pool.threads == 0) {
    run(argument);
    return;
  }
  AcquireSRWLockExclusive(&pool.lock);
  while (pool.queued == job_queue_capacity) SleepConditionVariableSRW(&pool.ended, &pool.lock, INFINITE, 0);
  pool.queue[(pool.head + pool.queued) % job_queue_capacity] = Job{run, argument};
  ++pool.queued;
  ReleaseSRWLockExclusive(&pool.lock);
  WakeConditionVariable(&pool.added);
}

void job_pool_wait() {
  if (pool.threads == 0) return;
  AcquireSRWLockExclusive(&pool.lock);
  while (pool.queued > 0 || pool.running > 0) SleepConditionVariableSRW(&pool.ended, &pool.lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&pool.lock);
}
