#include <windows.h>

#include "os/threads.h"

static_assert(sizeof(SRWLOCK) <= sizeof(OsLock) && sizeof(CONDITION_VARIABLE) <= sizeof(OsCondition),
              "the system's lock and condition fit");

// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zero.
static SRWLOCK *system_lock(OsLock *lock) { return reinterpret_cast<SRWLOCK *>(lock->opaque); }
static CONDITION_VARIABLE *system_condition(OsCondition *condition) {
  return reinterpret_cast<CONDITION_VARIABLE *>(condition->opaque);
}

void os_lock(OsLock *lock) { AcquireSRWLockExclusive(system_lock(lock)); }
void os_unlock(OsLock *lock) { ReleaseSRWLockExclusive(system_lock(lock)); }

void os_wait(OsCondition *condition, OsLock *lock) {
  SleepConditionVariableSRW(system_condition(condition), system_lock(lock), INFINITE, 0);
}

void os_wake_one(OsCondition *condition) { WakeConditionVariable(system_condition(condition)); }
void os_wake_all(OsCondition *condition) { WakeAllConditionVariable(system_condition(condition)); }

/// What each started thread runs, in a slot of its own: the threads a
/// process starts are few (the job pool's and two more), and a slot is
/// never used again.
struct ThreadStart {
  OsThreadFunction run;
  void *argument;
};
static constexpr LONG thread_start_capacity = 32;
static ThreadStart thread_starts[thread_start_capacity];
static volatile LONG thread_starts_taken = 0;

static DWORD WINAPI thread_entry(void *parameter) {
  const ThreadStart *const start = static_cast<const ThreadStart *>(parameter);
  start->run(start->argument);
  return 0;
}

bool os_thread_start(OsThreadFunction run, void *argument, size_t stack_bytes) {
  LONG const slot = InterlockedIncrement(&thread_starts_taken) - 1;
  if (slot >= thread_start_capacity) return false;
  thread_starts[slot] = ThreadStart{run, argument};
  HANDLE const thread = CreateThread(nullptr, stack_bytes, thread_entry, &thread_starts[slot],
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

int os_processors() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}
