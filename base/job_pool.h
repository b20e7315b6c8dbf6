// The one pool of worker threads behind every parallel pass of a start:
// the check of the files in place, the stamp's attribute pass, the seeding
// from another version, the frame decoders and the writers.
//
// A job is a function and its argument, short and never waiting for
// another job: a chunk of records to look at, one frame to decode, one
// piece of a file to write. Jobs run in the order they were added, on
// whichever thread is free. What a pass waits for (a decoded frame, a free
// slot) it waits for on its own terms; the pool only runs the jobs, so a
// pool of one thread, or none, runs every pass to its end, only slower.
//
// Context: the pool is started, grown and waited on by the main thread
// alone; jobs never report a failure themselves (base/fail.h), they note
// it for the main thread. Its threads live until the process ends, idle
// between passes.
#pragma once

#include <stddef.h>

/// Threads the pool may have; passes that run at one time (the decoders
/// and the writers) share them.
inline constexpr int job_thread_capacity = 16;
/// Jobs that may wait at once: more than every pass queues at a time (the
/// write slots, the frame buffers, a check's chunks).
inline constexpr int job_queue_capacity = 64;

using JobFunction = void (*)(void *argument);

/// The threads a pass over `work` items uses: one per processor, at most
/// `capacity`, at most `work`, at least one.
int job_threads_for(size_t work, int capacity);

/// Makes the pool hold at least `threads` threads (at most
/// job_thread_capacity) for a pass about to add its jobs, on top of the
/// `threads` that passes still running reserved; job_pool_release gives
/// them back. A thread that cannot be started is left out. Gives how many
/// threads the pool has: with none, every job runs where it is added.
int job_pool_reserve(int threads);
void job_pool_release(int threads);

/// Queues `run(argument)`, waiting while the queue is full; runs it here
/// when the pool has no thread.
void job_pool_add(JobFunction run, void *argument);

/// Waits until every job added so far has run.
void job_pool_wait();

/// A pass in `count` shares: `run(arguments[0])` here, the others as jobs
/// on threads reserved for them, and back once every share has run.
void job_pool_run_shares(JobFunction run, void *const *arguments, int count);
