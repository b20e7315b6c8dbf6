// What the launcher asks of a system for its threads: a lock, a condition
// to wait on under it, a thread that runs on its own, a thread that is
// joined, the processors.
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
#pragma once

#include <stddef.h>

/// A lock, and a condition that threads wait on under it, as static state:
/// all zero is ready to use, with nothing to release. Room for either
/// system's own, which each adapter checks.
struct OsLock {
  alignas(8) unsigned char opaque[64];
};
struct OsCondition {
  alignas(8) unsigned char opaque[64];
};

void os_lock(OsLock *lock);
void os_unlock(OsLock *lock);
/// Takes `lock` for reading: readers share it, and os_lock waits until
/// they are gone. Where the system's lock has no readers (POSIX's mutex),
/// the same as os_lock.
void os_lock_shared(OsLock *lock);
void os_unlock_shared(OsLock *lock);
/// Releases `lock` while it waits until `condition` is woken, then takes
/// it again; a wait may also end without a wake, so callers test again.
void os_wait(OsCondition *condition, OsLock *lock);
void os_wake_one(OsCondition *condition);
void os_wake_all(OsCondition *condition);

using OsThreadFunction = void (*)(void *argument);

/// Starts a thread running `run(argument)` with a stack of `stack_bytes`
/// (reserved, committed as it is used, where the system tells the two
/// apart), never joined: it ends with the process. False when it cannot
/// be started.
bool os_thread_start(OsThreadFunction run, void *argument, size_t stack_bytes);

/// A thread that its starter joins, or releases to end by itself. Room for
/// either system's own, which each adapter checks.
struct OsThread {
  alignas(8) unsigned char opaque[16];
};

/// How a joined thread is scheduled: as the process's other threads, or in
/// the background, below them (the lowest of the system's ordinary
/// priorities), for work that only the idle time of a busy machine is for.
enum OsThreadPriority : unsigned char { os_thread_normal, os_thread_background };

/// Starts a thread running `run(argument)` with a stack of `stack_bytes`
/// (as os_thread_start) at `priority`, to be joined through `thread`
/// (os_thread_join or os_thread_join_within, once). False when it cannot
/// be started: then `thread` holds nothing to join.
bool os_joined_thread_start(OsThread *thread, OsThreadFunction run, void *argument, size_t stack_bytes,
                            OsThreadPriority priority);

/// Waits until `thread` has ended, and releases it.
void os_thread_join(OsThread *thread);

/// Waits at most `ms` milliseconds for `thread` to end, and releases it
/// either way: true when it ended, false when it still runs and is left to
/// end by itself, or with the process.
bool os_thread_join_within(OsThread *thread, unsigned ms);

/// The system's processors; at least one.
int os_processors();

/// A signal that one thread sets, once, and others wait for with a limit:
/// made by os_signal_make (false when it cannot be), never released (a
/// process makes few). Room for either system's own, which each adapter
/// checks.
struct OsSignal {
  alignas(8) unsigned char opaque[128];
};

bool os_signal_make(OsSignal *signal);
/// Sets `signal`: every wait for it, now or later, ends.
void os_signal_set(OsSignal *signal);
/// Waits at most `ms` milliseconds (0: none) for `signal` to be set: true
/// when it is, or when the wait fails (a waiter then stops waiting, as for
/// a set one); false when the time passed first.
bool os_signal_wait_within(OsSignal *signal, unsigned ms);
