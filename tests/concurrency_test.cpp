// Launchers of one payload started together, killed mid-way, and started
// from their own child: each child must find a whole, exact tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <zlib.h>

#include "launcher_config.h"
#include "payload/payload_writer.h"
#include "paths/expand.h"
#include "tests/support/launcher_files.h"

using namespace test_support;

namespace {

/// A payload of the sample application, a few hundred small files, one
/// large one and the list that the application checks them against.
struct Tree {
  std::vector<payload_writer::Record> records;
  std::wstring large_file = L"data\\large.bin";
};

Tree make_tree(std::size_t large_size) {
  Tree tree;
  tree.records.push_back({u"app.exe", read_file(build_directory() / L"sample_app.exe")});
  for (int i = 0; i < 300; ++i) {
    std::string const name = "lib\\part" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".dat";
    tree.records.push_back({std::u16string(name.begin(), name.end()),
                            pseudo_random(512 + static_cast<std::size_t>(i) * 97, static_cast<std::uint64_t>(i))});
  }
  tree.records.push_back({u"data\\large.bin", pseudo_random(large_size, 99)});
  std::string list;
  for (const auto &record : tree.records) {
    char line[64];
    snprintf(line, sizeof line, "%08lx %llu ",
             static_cast<unsigned long>(crc32_z(0, record.content.data(), record.content.size())),
             static_cast<unsigned long long>(record.content.size()));
    list += line + std::string(record.name.begin(), record.name.end()) + "\n";
  }
  tree.records.push_back({u"list.txt", bytes_of(list)});
  return tree;
}

bool child_found_an_exact_tree(const RunResult &result) {
  return !result.timed_out && result.exit_code == 0 && result.err.empty() &&
         result.out.find(", 0 differ") != std::string::npos;
}

void damage(const fs::path &file) {
  Bytes content = read_file(file);
  content[content.size() / 2] ^= 0xff;
  write_file(file, content);
}

TEST(ConcurrentStarts, TwoLaunchersAtOnceBothStartOnAnExactTree) {
  Tree const tree = make_tree(24u << 20);
  payload_writer::FrameOptions fast;
  fast.level = 3;
  TestLauncher const launcher = make_test_launcher(L"concurrent", payload_writer::write_payload(tree.records, fast));
  int const rounds = 50;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    bool const first_start = round % 2 == 0;
    if (first_start)
      fs::remove_all(launcher.target);
    else
      damage(launcher.target / tree.large_file);
    RunResult results[2];
    std::thread first([&] { results[0] = run_launcher(launcher, {L"--verify=list.txt"}); });
    std::thread second([&] { results[1] = run_launcher(launcher, {L"--verify=list.txt"}); });
    first.join();
    second.join();
    for (const RunResult &result : results) {
      if (child_found_an_exact_tree(result)) continue;
      ++failures;
      ADD_FAILURE() << "round " << round << (first_start ? " (first start)" : " (repair)")
                    << ": exit code " << result.exit_code << "\n" << result.err << result.out;
    }
  }
  printf("%d rounds of two launchers: %d launcher failures\n", rounds, failures);
  EXPECT_EQ(failures, 0);
}

TEST(ConcurrentStarts, KilledLauncherDoesNotBlockTheNextStartWhichRepairs) {
  Tree const tree = make_tree(48u << 20);
  payload_writer::FrameOptions fast;
  fast.level = 1;
  TestLauncher const launcher = make_test_launcher(L"killed", payload_writer::write_payload(tree.records, fast));
  RunOptions options;
  options.environment.emplace_back(L"KORBIX_ONEFILE_PARENT", launcher.id);
  StartedProcess const victim = start_process(launcher.exe.wstring(), {L"--verify=list.txt"}, options);
  // Killed once it is writing the tree, so while it holds the lock.
  for (int i = 0; i < 3000 && !fs::exists(launcher.target / L"lib"); ++i) Sleep(5);
  Sleep(100);
  TerminateProcess(victim.process, 9);
  WaitForSingleObject(victim.process, 10000);
  CloseHandle(victim.process);
  ASSERT_TRUE(fs::exists(launcher.target / L"app.exe"));

  RunOptions bounded;
  bounded.timeout_ms = 120000;
  RunResult const next = run_launcher(launcher, {L"--verify=list.txt"}, bounded);
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.err << next.out;
}

TEST(ConcurrentStarts, LauncherStartedByTheChildDoesNotWaitForItsParent) {
  // The child of a launcher starts the same launcher again. Its target
  // is the same only with a spec that does not follow KORBIX_ONEFILE_PARENT,
  // so this uses the production build of the launcher.
  Tree const tree = make_tree(1u << 20);
  fs::path const directory = fresh_directory(L"nested");
  fs::path const exe = directory / L"nested.exe";
  make_launcher(build_directory() / L"launcher.exe", exe, payload_writer::write_payload(tree.records));
  wchar_t target[4096];
  ASSERT_TRUE(expand_path_spec(target, LAUNCHER_TARGET_SPEC, 4096));
  fs::remove_all(target);

  RunOptions bounded;
  bounded.timeout_ms = 60000;
  RunResult const result = run_process(exe.wstring(), {L"--spawn=" + exe.wstring(), L"--exit-code=1"}, bounded);
  EXPECT_FALSE(result.timed_out);
  // The inner launcher's child ended with 0, so the outer child did too.
  EXPECT_EQ(result.exit_code, 0u) << result.err << result.out;
  EXPECT_NE(result.out.find("spawn: exit code 0"), std::string::npos) << result.out;
}

}  // namespace
