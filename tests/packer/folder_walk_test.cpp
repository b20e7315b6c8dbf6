// The walk and the reads of `pack` against folders built to hurt them:
// trees that links multiply or that run deeper than any name can, and
// files swapped after the walk saw them. The faults are runaway walks and
// hangs, so each case runs in a child process with a time limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/packer/program_headers.h"
#include "tools/packer/app_tree.h"
#include "tools/packer/payload_build.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fresh_directory(const std::string &name) {
  fs::path const dir = fs::temp_directory_path() / ("korbix-walk-test-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// What `body` threw ("InputError: " and its text), "returned", "timed
/// out" or how it died. In a child process, so that a hang can be ended.
std::string outcome_within(std::chrono::milliseconds limit, const std::function<void()> &body) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  pid_t const child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(ends[0]);
    std::string said;
    try {
      body();
      said = "returned";
    } catch (const packer::InputError &e) {
      said = std::string("InputError: ") + e.what();
    } catch (const std::exception &e) {
      said = std::string("another exception: ") + e.what();
    }
    for (std::size_t at = 0; at < said.size();) {
      ssize_t const put = write(ends[1], said.data() + at, said.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string said;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    pollfd ready{ends[0], POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t const got = read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (timed_out) return "timed out";
  if (!WIFEXITED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  return said;
}

struct Shape {
  const char *name;
  std::function<void(const fs::path &app)> build;
  const char *message;
};

TEST(FolderWalk, TreesThatLinksMultiplyOrThatRunTooDeepAreRefusedQuickly) {
  std::vector<Shape> const shapes{
      // 2^18 ways down, each a copy of the tree below.
      {"two links to the next level at each of 18 levels",
       [](const fs::path &app) {
         auto level = [](int k) { return fs::path("d") += std::to_string(k); };
         for (int k = 0; k <= 18; ++k) fs::create_directory(app / level(k));
         for (int k = 0; k < 18; ++k)
           for (const char *link : {"a", "b"}) fs::create_directory_symlink(".." / level(k + 1), app / level(k) / link);
         write_file(app / "d18" / "end.txt", "the end\n");
       },
       "through symbolic links to the directory packed already as"},
      // Deeper than PATH_MAX lets a path name it, so built one level at a time.
      {"2,000 levels deep",
       [](const fs::path &app) {
         int at = open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int level = 0; level < 2000 && at >= 0; ++level) {
           int const next = mkdirat(at, "d", 0755) == 0 ? openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
           close(at);
           at = next;
         }
         ASSERT_GE(at, 0);
         int const file = openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         EXPECT_EQ(write(file, "x", 1), 1);
         close(file);
         close(at);
       },
       "UTF-16 code units long, at most 1023 can be packed"},
  };
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::path const app = fresh_directory("shape") / "app";
    write_file(app / "Main.exe", packer_test::program_headers());
    shape.build(app);
    std::string const said = outcome_within(20s, [&] { packer::collect_files(app, "Main.exe"); });
    EXPECT_EQ(said.rfind("InputError: ", 0), 0u) << said.substr(0, 300);
    EXPECT_NE(said.find(shape.message), std::string::npos) << said.substr(0, 300);
    fs::remove_all(app);
  }
}

struct Swap {
  const char *name;
  std::function<void(const fs::path &dir, const fs::path &app)> swap;  // none: nothing changes
};

TEST(FolderWalk, AFileSwappedAfterTheWalkIsNotPacked) {
  std::string const walked = "the file the walk found\n";
  std::vector<Swap> const swaps{
      {"nothing swapped", {}},
      // Opened as the file it was, it would wait for a writer for ever.
      {"a pipe in its place",
       [](auto &, const fs::path &app) {
         fs::remove(app / "data" / "target.txt");
         if (mkfifo((app / "data" / "target.txt").c_str(), 0644) != 0) throw std::runtime_error("no pipe made");
       }},
      {"a link to a file outside in its place",
       [](const fs::path &dir, const fs::path &app) {
         fs::remove(app / "data" / "target.txt");
         fs::create_symlink(dir / "secret" / "target.txt", app / "data" / "target.txt");
       }},
      // The last component is no link, the way there is.
      {"its directory swapped for a link to one outside",
       [](const fs::path &dir, const fs::path &app) {
         fs::rename(app / "data", dir / "data-moved");
         fs::create_directory_symlink(dir / "secret", app / "data");
       }},
  };
  for (const Swap &swap : swaps) {
    for (bool const between_reads : {false, true}) {
      SCOPED_TRACE(std::string(swap.name) + (between_reads ? ", between the two reads" : ", before the reads"));
      fs::path const dir = fresh_directory("swap");
      fs::path const app = dir / "app";
      write_file(app / "Main.exe", packer_test::program_headers());
      write_file(app / "data" / "target.txt", walked);
      write_file(dir / "secret" / "target.txt", std::string(walked.size(), 's'));  // same size, other content
      std::vector<packer::FileEntry> const files = packer::collect_files(app, "Main.exe");
      ASSERT_EQ(files.size(), 2u);
      payload_writer::FrameOptions options;
      options.level = 1;
      options.threads = 0;
      std::string const said = outcome_within(20s, [&] {
        bool swapped = false;
        auto do_swap = [&] {
          if (swap.swap && !swapped) swap.swap(dir, app);
          swapped = true;
        };
        if (!between_reads) do_swap();
        // The first call comes after the main program's header: every CRC-32 is taken then.
        packer::build_payload(files, options, true, [&](std::uint64_t, std::uint64_t) { do_swap(); });
      });
      EXPECT_EQ(said, swap.swap ? "InputError: " + files[1].shown + ": the file changed while it was being packed"
                                : "returned");
      fs::remove_all(dir);
    }
  }
}

}  // namespace
