/*
 * Starts threads with their handles packed at the front of the caller's array, so the count given
 * back is all that joining them needs.
 */
#include "base/threads.h"

int threads_start(HANDLE *threads, int count, LPTHREAD_START_ROUTINE routine, void *const *parameters,
                  SIZE_T stack_bytes) {
  int started = 0;
  for (int t = 0; t < count; ++t) {
    // Stored at `started`, not `t`: if thread 1 of 3 fails, thread 2 takes slot 1 but still gets
    // parameters[2].
    threads[started] = CreateThread(nullptr, stack_bytes, routine, parameters != nullptr ? parameters[t] : nullptr,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (threads[started] != nullptr) ++started;
  }
  return started;
}

void threads_join(HANDLE *threads, int count) {
  // The wait takes 1 to MAXIMUM_WAIT_OBJECTS (64) handles, so it is skipped when none started.
  if (count > 0) WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, INFINITE);
  for (int t = 0; t < count; ++t) CloseHandle(threads[t]);
}
