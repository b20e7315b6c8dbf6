/*
 * Runs a program with its two output streams captured through pipes and a limit on the time spent
 * reading them. One thread serves both pipes with poll, so a program that fills one while the
 * other is silent does not block. The loop ends when both pipes are closed or the deadline passes,
 * and only then is the child's status collected.
 */
#include "tests/support/posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char **environ;

namespace test_support {

RunOptions bounded(unsigned timeout_ms) {
  RunOptions options;
  options.timeout_ms = timeout_ms;
  return options;
}

namespace {

/// A pipe whose ends the child does not inherit but for the one it is
/// given as a standard stream.
void open_pipe(int ends[2]) {
  // The flag closes both ends at exec; the copies that adddup2 makes in the child do not carry it,
  // so they stay open as its standard streams.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
}

}  // namespace

RunResult run_process(const std::string &program, const std::vector<std::string> &arguments,
                      const RunOptions &options) {
  int out[2], err[2];
  open_pipe(out);
  open_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int const spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  RunResult result;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *const texts[2] = {&result.out, &result.err};
  int open_ends = 2;
  while (open_ends > 0) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    // A poll that a signal interrupts comes back here through the deadline check, with the time
    // left worked out anew.
    if (poll(ends, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (ends[k].fd < 0 || ends[k].revents == 0) continue;
      char buffer[4096];
      ssize_t const got = read(ends[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[k]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(ends[k].fd);
        // poll passes over a negative descriptor, and the loop below it does too.
        ends[k].fd = -1;
        --open_ends;
      }
    }
  }
  for (const pollfd &end : ends)
    if (end.fd >= 0) close(end.fd);
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed at the deadline by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? static_cast<unsigned long>(WEXITSTATUS(status))
                                       : 128ul + static_cast<unsigned long>(WTERMSIG(status));
  return result;
}

}  // namespace test_support
