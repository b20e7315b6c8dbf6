#include "base/job_pool.h"

#include "os/threads.h"

struct Job {
  JobFunction run;
  void *argument;
};

/// The queue (first in, first out) and the jobs running change only under
/// the lock; `added` announces a job, `ended` the end of one (which also
/// frees a place in the queue).
struct JobPool {
  OsLock lock;
  OsCondition added;
  OsCondition ended;
  Job queue[job_queue_capacity];
  int head;
  int queued;
  int running;
  // The main thread's only.
  int threads;
  int reserved;
};
// All zero to begin with, as a lock and a condition are ready.
static JobPool pool;

static void pool_thread(void *) {
  os_lock(&pool.lock);
  for (;;) {
    while (pool.queued == 0) os_wait(&pool.added, &pool.lock);
    Job const job = pool.queue[pool.head];
    pool.head = (pool.head + 1) % job_queue_capacity;
    --pool.queued;
    ++pool.running;
    os_unlock(&pool.lock);
    job.run(job.argument);
    os_lock(&pool.lock);
    --pool.running;
    os_wake_all(&pool.ended);
  }
}

int job_pool_reserve(int threads) {
  pool.reserved += threads;
  int const wanted = pool.reserved < job_thread_capacity ? pool.reserved : job_thread_capacity;
  // Decoding a frame uses more stack than the other jobs.
  for (int attempts = wanted - pool.threads; attempts > 0; --attempts)
    if (os_thread_start(pool_thread, nullptr, 256 * 1024)) ++pool.threads;
  return pool.threads;
}

void job_pool_release(int threads) { pool.reserved -= threads; }

void job_pool_run_shares(JobFunction run, void *const *arguments, int count) {
  if (count > 1) job_pool_reserve(count - 1);
  for (int share = 1; share < count; ++share) job_pool_add(run, arguments[share]);
  run(arguments[0]);
  job_pool_wait();
  if (count > 1) job_pool_release(count - 1);
}

int job_threads_for(size_t work, int capacity) {
  int threads = os_processors();
  if (threads > capacity) threads = capacity;
  if (static_cast<size_t>(threads) > work) threads = static_cast<int>(work);
  return threads < 1 ? 1 : threads;
}

void job_pool_add(JobFunction run, void *argument) {
  if (pool.threads == 0) {
    run(argument);
    return;
  }
  os_lock(&pool.lock);
  while (pool.queued == job_queue_capacity) os_wait(&pool.ended, &pool.lock);
  pool.queue[(pool.head + pool.queued) % job_queue_capacity] = Job{run, argument};
  ++pool.queued;
  os_unlock(&pool.lock);
  os_wake_one(&pool.added);
}

void job_pool_wait() {
  if (pool.threads == 0) return;
  os_lock(&pool.lock);
  while (pool.queued > 0 || pool.running > 0) os_wait(&pool.ended, &pool.lock);
  os_unlock(&pool.lock);
}
