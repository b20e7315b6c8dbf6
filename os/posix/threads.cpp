/*
 * Builds locks, threads and signals on pthreads, keeping the system's objects inside the caller's
 * opaque bytes and reaching them by casts. Both ways to start a thread go through create_thread,
 * which hands the new thread a slot of a static table for thread_entry to read. Locks and
 * conditions work from zeroed memory, while a signal must pass os_signal_make before it is set or
 * waited for. A limited wait turns its milliseconds into an absolute deadline on the clock that
 * its pthread call measures by.
 */
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "os/threads.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(OsLock) && sizeof(pthread_cond_t) <= sizeof(OsCondition),
              "the system's lock and condition fit");

// All zero is how glibc's PTHREAD_MUTEX_INITIALIZER and
// PTHREAD_COND_INITIALIZER are made.
static pthread_mutex_t *system_lock(OsLock *lock) { return reinterpret_cast<pthread_mutex_t *>(lock->opaque); }
static pthread_cond_t *system_condition(OsCondition *condition) {
  return reinterpret_cast<pthread_cond_t *>(condition->opaque);
}

void os_lock(OsLock *lock) { pthread_mutex_lock(system_lock(lock)); }
void os_unlock(OsLock *lock) { pthread_mutex_unlock(system_lock(lock)); }
// Readers shut each other out here, so a thread that holds the lock and takes it again for reading
// waits for itself.
void os_lock_shared(OsLock *lock) { os_lock(lock); }
void os_unlock_shared(OsLock *lock) { os_unlock(lock); }
void os_wait(OsCondition *condition, OsLock *lock) { pthread_cond_wait(system_condition(condition), system_lock(lock)); }
void os_wake_one(OsCondition *condition) { pthread_cond_signal(system_condition(condition)); }
void os_wake_all(OsCondition *condition) { pthread_cond_broadcast(system_condition(condition)); }

/// What each started thread runs, in a slot of its own, never used again.
struct ThreadStart {
  OsThreadFunction run;
  void *argument;
  OsThreadPriority priority;
};
static constexpr int thread_start_capacity = 32;
static ThreadStart thread_starts[thread_start_capacity];
static int thread_starts_taken = 0;

// Linux gives each thread a nice value of its own; the highest is its
// lowest ordinary priority. Where that fails the thread runs as the others.
static constexpr int background_nice = 19;

static void *thread_entry(void *parameter) {
  const ThreadStart *const start = static_cast<const ThreadStart *>(parameter);
  // Done on the new thread, since SYS_gettid names the calling one, and before run, so that the
  // work starts at the low priority.
  if (start->priority == os_thread_background)
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), background_nice);
  start->run(start->argument);
  return nullptr;
}

/// Starts `run(argument)` on a thread of its own, detached or to be joined.
static bool create_thread(pthread_t *thread, OsThreadFunction run, void *argument, size_t stack_bytes,
                          OsThreadPriority priority, int detach_state) {
  // The atomic add gives concurrent starters different slots; relaxed order is enough, as
  // pthread_create itself makes the slot's contents visible to the new thread. Slots are not given
  // back, so the capacity limits starts, not threads alive at once: the 32nd start gets slot 31,
  // the next gets 32 and is refused.
  int const slot = __atomic_fetch_add(&thread_starts_taken, 1, __ATOMIC_RELAXED);
  if (slot >= thread_start_capacity) return false;
  // The slot is static because this call may return before the new thread has read it.
  thread_starts[slot] = ThreadStart{run, argument, priority};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // Below the system's least a thread cannot start at all.
  if (stack_bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_bytes = static_cast<size_t>(PTHREAD_STACK_MIN);
  bool const started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_attr_setdetachstate(&attributes, detach_state) == 0 &&
                       pthread_create(thread, &attributes, thread_entry, &thread_starts[slot]) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

bool os_thread_start(OsThreadFunction run, void *argument, size_t stack_bytes) {
  pthread_t thread;
  return create_thread(&thread, run, argument, stack_bytes, os_thread_normal, PTHREAD_CREATE_DETACHED);
}

static_assert(sizeof(pthread_t) <= sizeof(OsThread), "the system's thread fits");

static pthread_t *system_thread(OsThread *thread) { return reinterpret_cast<pthread_t *>(thread->opaque); }

bool os_joined_thread_start(OsThread *thread, OsThreadFunction run, void *argument, size_t stack_bytes,
                            OsThreadPriority priority) {
  return create_thread(system_thread(thread), run, argument, stack_bytes, priority, PTHREAD_CREATE_JOINABLE);
}

void os_thread_join(OsThread *thread) { pthread_join(*system_thread(thread), nullptr); }

bool os_thread_join_within(OsThread *thread, unsigned ms) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  // With tv_nsec at 800000000 and ms at 1500 the sum is 1300000000: tv_sec gains 1 + 1 and tv_nsec
  // becomes 300000000. The carry is needed because a tv_nsec of a whole second or more is invalid.
  long long const nanoseconds = until.tv_nsec + static_cast<long long>(ms % 1000) * 1000000;
  until.tv_sec += static_cast<time_t>(ms / 1000 + nanoseconds / 1000000000);
  until.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (pthread_timedjoin_np(*system_thread(thread), nullptr, &until) == 0) return true;
  // Once detached, the thread frees its own resources when it ends, and its handle must not be
  // joined again.
  pthread_detach(*system_thread(thread));
  return false;
}

int os_processors() {
  long const count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

/// A signal: a flag under a lock, and a condition that waits on the
/// monotonic clock, so that a change of the time of day moves no wait.
struct SystemSignal {
  pthread_mutex_t lock;
  pthread_cond_t condition;
  bool set;
};
static_assert(sizeof(SystemSignal) <= sizeof(OsSignal) && alignof(SystemSignal) <= alignof(OsSignal),
              "the system's signal fits");

static SystemSignal *system_signal(OsSignal *signal) { return reinterpret_cast<SystemSignal *>(signal->opaque); }

bool os_signal_make(OsSignal *signal) {
  SystemSignal *const made = system_signal(signal);
  made->set = false;
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return false;
  // The condition must measure by the same clock that os_signal_wait_within reads for its
  // deadline.
  bool const ready = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                     pthread_cond_init(&made->condition, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  return ready && pthread_mutex_init(&made->lock, nullptr) == 0;
}

void os_signal_set(OsSignal *signal) {
  SystemSignal *const target = system_signal(signal);
  pthread_mutex_lock(&target->lock);
  // Set under the lock, so that a waiter that has just seen false is already waiting when the
  // broadcast comes and cannot miss it.
  target->set = true;
  pthread_cond_broadcast(&target->condition);
  pthread_mutex_unlock(&target->lock);
}

bool os_signal_wait_within(OsSignal *signal, unsigned ms) {
  SystemSignal *const target = system_signal(signal);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  long long const nanoseconds = until.tv_nsec + static_cast<long long>(ms % 1000) * 1000000;
  until.tv_sec += static_cast<time_t>(ms / 1000 + nanoseconds / 1000000000);
  until.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  pthread_mutex_lock(&target->lock);
  // The loop tests the flag first, so a signal already set is seen even with ms at 0. A wake
  // without a set waits again towards the same deadline, which adds no time.
  int waited = 0;
  while (!target->set && waited == 0) waited = pthread_cond_timedwait(&target->condition, &target->lock, &until);
  // A flag set just as the time ran out still counts as set.
  bool const set = target->set || waited != ETIMEDOUT;
  pthread_mutex_unlock(&target->lock);
  return set;
}
