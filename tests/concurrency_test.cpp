// Launchers of one payload started together (over no tree, and over a
// damaged one), killed mid-way, and started from their own child: each child
// must find a whole, exact tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "launcher_config.h"
#include "payload/payload_writer.h"
#include "paths/expand.h"
#include "tests/support/files.h"
#include "tests/support/forms.h"
#include "tests/support/launcher_runs.h"
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

using namespace test_support;
using payload_writer::Record;

namespace {

/// A payload of the sample application, a few hundred small files, one
/// large one and the list that the application checks them against.
struct LargeTree {
  std::vector<Record> records;
  std::wstring large_file = L"data\\large.bin";
};

LargeTree make_tree(std::size_t large_size) {
  LargeTree tree;
  tree.records.push_back({u"app.exe", sample_app()});
  for (int i = 0; i < 300; ++i) {
    std::string const name = "lib\\part" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".dat";
    tree.records.push_back({std::u16string(name.begin(), name.end()),
                            pseudo_random(512 + static_cast<std::size_t>(i) * 97, static_cast<std::uint64_t>(i))});
  }
  tree.records.push_back({u"data\\large.bin", pseudo_random(large_size, 99)});
  add_verify_list(&tree.records);
  return tree;
}

void damage(const fs::path &file) {
  Bytes content = read_file(file);
  content[content.size() / 2] ^= 0xff;
  write_file(file, content);
}

TEST(ConcurrentStarts, TwoLaunchersAtOnceBothStartOnAnExactTree) {
  LargeTree const tree = make_tree(24u << 20);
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
  LargeTree const tree = make_tree(48u << 20);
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

  RunResult const next = run_launcher(launcher, {L"--verify=list.txt"}, bounded());
  EXPECT_TRUE(child_found_an_exact_tree(next)) << next.err << next.out;
}

TEST(ConcurrentStarts, LauncherStartedByTheChildDoesNotWaitForItsParent) {
  // The child of a launcher starts the same launcher again. Its target
  // is the same only with a template that does not follow KORBIX_ONEFILE_PARENT,
  // so this uses the production build of the launcher.
  LargeTree const tree = make_tree(1u << 20);
  fs::path const directory = fresh_directory(L"nested");
  fs::path const exe = directory / L"nested.exe";
  make_launcher(build_directory() / L"launcher.exe", exe, payload_writer::write_payload(tree.records));
  char16_t target[4096];
  ASSERT_TRUE(expand_path_template(target, LAUNCHER_TARGET_TEMPLATE, 4096));
  fs::remove_all(fs::path(target));

  RunResult const result = run_process(exe.wstring(), {L"--spawn=" + exe.wstring(), L"--exit-code=1"}, bounded(60000));
  EXPECT_FALSE(result.timed_out);
  // The inner launcher's child ended with 0, so the outer child did too.
  EXPECT_EQ(result.exit_code, 0u) << result.err << result.out;
  EXPECT_NE(result.out.find("spawn: exit code 0"), std::string::npos) << result.out;
}

// ------------------------------------------------ two at once over a damaged tree

/// The payload's form: listed starts check and write on threads of their own.
class TwoStarts : public testing::TestWithParam<Form> {};

TEST_P(TwoStarts, OverADamagedTreeBothStartOnAnExactTree) {
  std::vector<Record> records = {{u"app.exe", sample_app()}};
  for (int i = 0; i < 120; ++i)
    records.push_back({u16(L"lib\\part" + std::to_wstring(i % 5) + L"\\file" + std::to_wstring(i) + L".dat"),
                       pseudo_random(600 + static_cast<std::size_t>(i) * 131, static_cast<std::uint64_t>(i))});
  records.push_back({u"data\\large.bin", pseudo_random(8u << 20, 77)});
  add_verify_list(&records);
  bool const listed = GetParam() == Form::listed;
  TestLauncher const launcher =
      make_test_launcher(listed ? L"two_starts_listed" : L"two_starts", fast_payload(records, GetParam()));
  ASSERT_TRUE(child_found_an_exact_tree(run_launcher(launcher, {L"--verify=list.txt"}, bounded())));
  for (int round = 0; round < 6; ++round) {
    // A different handful of files damaged in each round: truncated,
    // changed or removed.
    for (int k = 0; k < 4; ++k) {
      Record const &record = records[static_cast<std::size_t>(1 + (round * 37 + k * 29) % 121)];
      fs::path const file = launcher.target / wstr(record.name);
      if (k == 0) fs::remove(file);
      else if (k == 1) set_file_length(file, record.content.size() / 2);
      else {
        Bytes content = record.content;
        content[content.size() / 3] ^= 0x40;
        write_file(file, content);
      }
    }
    Bytes large = records[121].content;
    large[large.size() - 1] ^= 1;
    write_file(launcher.target / L"data\\large.bin", large);
    RunResult results[2];
    std::thread first([&] { results[0] = run_launcher(launcher, {L"--verify=list.txt"}, bounded()); });
    std::thread second([&] { results[1] = run_launcher(launcher, {L"--verify=list.txt"}, bounded()); });
    first.join();
    second.join();
    for (const RunResult &result : results)
      EXPECT_TRUE(child_found_an_exact_tree(result)) << "round " << round << ": " << result.err << result.out;
    EXPECT_EQ(tree_contents(launcher.target), expected_tree(records)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Payloads, TwoStarts, testing::ValuesIn(both_forms),
                         [](const testing::TestParamInfo<Form> &param) { return form_name(param.param); });

}  // namespace
