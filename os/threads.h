// What the launcher asks of a system for its threads: a lock, a condition
// to wait on under it, a thread that runs on its own, the processors.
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

/// The system's processors; at least one.
int os_processors();
