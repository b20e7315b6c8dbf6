// The seam's joined threads, through each system's adapter (the native
// build's and, under Wine, the Windows build's): a join returns only once
// the thread has ended, a join within a time leaves a thread that still
// runs to end by itself, and a background thread runs below the others;
// a signal, once set, ends every wait for it, and only that does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "os/threads.h"

namespace {

struct Flags {
  std::atomic<bool> go_on{false};
  std::atomic<bool> ended{false};
  std::atomic<int> priority{0};
};

void sleep_then_end(void *argument) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  static_cast<Flags *>(argument)->ended = true;
}

void wait_for_go_on(void *argument) {
  Flags *const flags = static_cast<Flags *>(argument);
  while (!flags->go_on) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  flags->ended = true;
}

/// The thread's own priority as its system tells it: Windows' priority
/// level, or the thread's nice value on Linux.
int own_priority() {
#ifdef _WIN32
  return GetThreadPriority(GetCurrentThread());
#else
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
}

void note_priority(void *argument) {
  Flags *const flags = static_cast<Flags *>(argument);
  // Windows sets the level once the thread is made: the thread waits until
  // its start has returned.
  while (!flags->go_on) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  flags->priority = own_priority();
  flags->ended = true;
}

TEST(JoinedThread, JoinReturnsOnlyOnceTheThreadHasEnded) {
  Flags flags;
  OsThread thread;
  ASSERT_TRUE(os_joined_thread_start(&thread, sleep_then_end, &flags, 256 * 1024, os_thread_normal));
  os_thread_join(&thread);
  EXPECT_TRUE(flags.ended);
}

TEST(JoinedThread, JoinWithinTellsAnEndedThreadFromOneThatStillRuns) {
  Flags ended;
  ended.go_on = true;
  OsThread first;
  ASSERT_TRUE(os_joined_thread_start(&first, wait_for_go_on, &ended, 256 * 1024, os_thread_normal));
  EXPECT_TRUE(os_thread_join_within(&first, 10000));
  EXPECT_TRUE(ended.ended);

  static Flags running;  // the released thread may outlive the test
  OsThread second;
  ASSERT_TRUE(os_joined_thread_start(&second, wait_for_go_on, &running, 256 * 1024, os_thread_normal));
  EXPECT_FALSE(os_thread_join_within(&second, 50));
  EXPECT_FALSE(running.ended);
  // Released, it runs on by itself to its end.
  running.go_on = true;
  while (!running.ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(JoinedThread, ABackgroundThreadRunsBelowTheStarter) {
  int const starter = own_priority();
  Flags normal, background;
  normal.go_on = background.go_on = true;
  OsThread thread;
  ASSERT_TRUE(os_joined_thread_start(&thread, note_priority, &normal, 256 * 1024, os_thread_normal));
  os_thread_join(&thread);
  background.go_on = false;
  ASSERT_TRUE(os_joined_thread_start(&thread, note_priority, &background, 256 * 1024, os_thread_background));
  background.go_on = true;
  os_thread_join(&thread);
  EXPECT_EQ(normal.priority.load(), starter);
#ifdef _WIN32
  EXPECT_EQ(background.priority.load(), THREAD_PRIORITY_LOWEST);
#else
  EXPECT_EQ(background.priority.load(), 19);
#endif
}

/// Sets the signal it is given, once told to.
struct Setter {
  OsSignal *signal;
  std::atomic<bool> go_on{false};
};

void set_when_told(void *argument) {
  Setter *const setter = static_cast<Setter *>(argument);
  while (!setter->go_on) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  os_signal_set(setter->signal);
}

TEST(Signal, OnlyBeingSetEndsAWaitBeforeItsTime) {
  static OsSignal signal;  // the system's part is never released
  ASSERT_TRUE(os_signal_make(&signal));
  // Not set: each wait lasts its time, none or some, and says so.
  EXPECT_FALSE(os_signal_wait_within(&signal, 0));
  EXPECT_FALSE(os_signal_wait_within(&signal, 30));
  // Set by another thread while this one waits far longer than it takes.
  Setter setter{&signal};
  OsThread thread;
  ASSERT_TRUE(os_joined_thread_start(&thread, set_when_told, &setter, 256 * 1024, os_thread_normal));
  setter.go_on = true;
  EXPECT_TRUE(os_signal_wait_within(&signal, 60000));
  os_thread_join(&thread);
  // Set stays set, for every later wait.
  EXPECT_TRUE(os_signal_wait_within(&signal, 0));
  EXPECT_TRUE(os_signal_wait_within(&signal, 30));
}

TEST(Signal, EachSignalIsItsOwn) {
  static OsSignal first, second;
  ASSERT_TRUE(os_signal_make(&first));
  ASSERT_TRUE(os_signal_make(&second));
  os_signal_set(&first);
  EXPECT_TRUE(os_signal_wait_within(&first, 0));
  EXPECT_FALSE(os_signal_wait_within(&second, 0));
}

}  // namespace
