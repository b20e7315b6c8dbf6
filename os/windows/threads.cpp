/*
 * Carries locks, conditions, threads and signals over to Windows, keeping the system's objects
 * inside the seam's opaque storage. Both ways of starting a thread go through create_thread, which
 * puts the function and its argument in a static slot that thread_entry reads on the new thread.
 * One way drops the handle at once; the other keeps it in the OsThread for a single join, which
 * closes it.
 */
#include <windows.h>

#include "os/threads.h"
#include "signal_event.h"

static_assert(sizeof(SRWLOCK) <= sizeof(OsLock) && sizeof(CONDITION_VARIABLE) <= sizeof(OsCondition),
              "the system's lock and condition fit");

// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zero.
static SRWLOCK *system_lock(OsLock *lock) { return reinterpret_cast<SRWLOCK *>(lock->opaque); }
static CONDITION_VARIABLE *system_condition(OsCondition *condition) {
  return reinterpret_cast<CONDITION_VARIABLE *>(condition->opaque);
}

// The lock is not recursive: a thread that takes it again while holding it waits on itself. Shared
// and exclusive holds each need their own unlock.
void os_lock(OsLock *lock) { AcquireSRWLockExclusive(system_lock(lock)); }
void os_unlock(OsLock *lock) { ReleaseSRWLockExclusive(system_lock(lock)); }
void os_lock_shared(OsLock *lock) { AcquireSRWLockShared(system_lock(lock)); }
void os_unlock_shared(OsLock *lock) { ReleaseSRWLockShared(system_lock(lock)); }

void os_wait(OsCondition *condition, OsLock *lock) {
  // The 0 means the lock is held exclusively, not shared. It is released during the sleep and held
  // again on return. A wake can come without cause, so the caller tests its condition in a loop.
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

/// A slot for `run(argument)`, or null when every slot is taken.
static ThreadStart *take_thread_start(OsThreadFunction run, void *argument) {
  // The increment returns the new count, so the first caller gets slot 0, the 32nd slot 31, and
  // the 33rd 32, which is refused. Being atomic, it never hands two threads one slot.
  LONG const slot = InterlockedIncrement(&thread_starts_taken) - 1;
  if (slot >= thread_start_capacity) return nullptr;
  thread_starts[slot] = ThreadStart{run, argument};
  return &thread_starts[slot];
}

static HANDLE create_thread(OsThreadFunction run, void *argument, size_t stack_bytes) {
  ThreadStart *const start = take_thread_start(run, argument);
  if (start == nullptr) return nullptr;
  // The slot is filled before the thread exists, so the thread finds it complete. The flag makes
  // `stack_bytes` the reserved size instead of the committed one.
  return CreateThread(nullptr, stack_bytes, thread_entry, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

bool os_thread_start(OsThreadFunction run, void *argument, size_t stack_bytes) {
  HANDLE const thread = create_thread(run, argument, stack_bytes);
  if (thread == nullptr) return false;
  // Closing the handle does not stop the thread; it only gives up the means to wait for it.
  CloseHandle(thread);
  return true;
}

static_assert(sizeof(HANDLE) <= sizeof(OsThread), "a thread's handle fits");

static HANDLE *system_thread(OsThread *thread) { return reinterpret_cast<HANDLE *>(thread->opaque); }

bool os_joined_thread_start(OsThread *thread, OsThreadFunction run, void *argument, size_t stack_bytes,
                            OsThreadPriority priority) {
  HANDLE const handle = create_thread(run, argument, stack_bytes);
  *system_thread(thread) = handle;
  if (handle == nullptr) return false;
  // Set once the thread is already started, so its first steps may run at normal priority.
  if (priority == os_thread_background) SetThreadPriority(handle, THREAD_PRIORITY_LOWEST);
  return true;
}

void os_thread_join(OsThread *thread) {
  WaitForSingleObject(*system_thread(thread), INFINITE);
  CloseHandle(*system_thread(thread));
}

// Closes the handle even when time runs out, so no second join may follow. What the thread uses
// must then outlive this call.
bool os_thread_join_within(OsThread *thread, unsigned ms) {
  bool const ended = WaitForSingleObject(*system_thread(thread), ms) == WAIT_OBJECT_0;
  // A thread whose handle is closed runs on.
  CloseHandle(*system_thread(thread));
  return ended;
}

int os_processors() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}

// A manual-reset event: once set, it stays set for every wait.
bool os_signal_make(OsSignal *signal) {
  HANDLE const event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  *os_signal_event(signal) = event;
  return event != nullptr;
}

void os_signal_set(OsSignal *signal) { SetEvent(*os_signal_event(signal)); }

bool os_signal_wait_within(OsSignal *signal, unsigned ms) {
  // With `ms` at 0 this just tests the signal.
  return WaitForSingleObject(*os_signal_event(signal), ms) != WAIT_TIMEOUT;
}
