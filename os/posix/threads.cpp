#include <pthread.h>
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
void os_wait(OsCondition *condition, OsLock *lock) { pthread_cond_wait(system_condition(condition), system_lock(lock)); }
void os_wake_one(OsCondition *condition) { pthread_cond_signal(system_condition(condition)); }
void os_wake_all(OsCondition *condition) { pthread_cond_broadcast(system_condition(condition)); }

/// What each started thread runs, in a slot of its own, never used again.
struct ThreadStart {
  OsThreadFunction run;
  void *argument;
};
static constexpr int thread_start_capacity = 32;
static ThreadStart thread_starts[thread_start_capacity];
static int thread_starts_taken = 0;

static void *thread_entry(void *parameter) {
  const ThreadStart *const start = static_cast<const ThreadStart *>(parameter);
  start->run(start->argument);
  return nullptr;
}

bool os_thread_start(OsThreadFunction run, void *argument, size_t stack_bytes) {
  int const slot = __atomic_fetch_add(&thread_starts_taken, 1, __ATOMIC_RELAXED);
  if (slot >= thread_start_capacity) return false;
  thread_starts[slot] = ThreadStart{run, argument};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // Below the system's least a thread cannot start at all.
  if (stack_bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_bytes = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_t thread;
  bool const started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attributes, thread_entry, &thread_starts[slot]) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

int os_processors() {
  long const count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}
