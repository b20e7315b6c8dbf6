// Starting and joining the threads of their own that the retiring of old
// versions and the progress window use (the parallel passes run on
// base/job_pool.h). Threads never report a failure themselves
// (base/fail.h): the main thread does.
#pragma once

#include <stddef.h>
#include <windows.h>

/// Starts `count` threads running `routine`, thread i with parameters[i]
/// (with null for every thread when `parameters` is null) and a stack
/// reservation of `stack_bytes`. A thread that cannot be started is left
/// out: the others, or the main thread, do its share. Gives how many
/// started; their handles are the first ones in `threads`.
int threads_start(HANDLE *threads, int count, LPTHREAD_START_ROUTINE routine, void *const *parameters,
                  SIZE_T stack_bytes);

/// Waits until the `count` threads in `threads` have ended and closes them.
void threads_join(HANDLE *threads, int count);
