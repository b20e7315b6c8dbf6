// Hostile payloads natively: every variant of tests/support/hostile_cases.cpp
// (a fixed seed corpus and a fixed random seed, so that any failure can be
// replayed by its index) runs through the launcher's own header check,
// stream and extraction loop over the POSIX adapter, in a process of its
// own (unpack_probe, one per variant, several in parallel, each bounded in
// time). Every run must end with exit code 2 and one "Error, " line, or
// unpack; never crash, hang, use memory beyond the frame's window plus a
// margin, or write outside its target directory, which a sentinel tree
// around it shows. The runs are judged by tests/support/hostile_checks.cpp,
// as in the Windows tree.
//
// Here every variant runs, for what the launcher's portable code decides.
// The Windows test (tests/hostile_payload_test.cpp) runs under Wine those
// whose outcome may depend on Windows' own rules in full, and a sample of
// the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/hostile_cases.h"
#include "tests/support/hostile_checks.h"
#include "tests/support/posix_process.h"

using namespace test_support;
using namespace test_support::hostile;

namespace {

/// Beyond base + window. The seeds all peak at about 80 MiB resident (the
/// extraction's threads and write buffers, whatever the tree), within
/// 200 KiB of each other; across the variants the largest peak past base
/// plus window is about 3 MiB (printed at the end), so the Windows test's
/// 8 MiB holds here too with room, and a decoder that kept a second window
/// would go beyond it.
constexpr std::uint64_t memory_margin = 8u << 20;

/// Under the address sanitizer a process's resident memory is its shadow
/// and its quarantine of freed blocks, which grow with the work done, not
/// with what the code holds: the bound is judged only in a plain build.
#if defined(__SANITIZE_ADDRESS__)
#define KORBIX_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORBIX_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KORBIX_UNDER_ADDRESS_SANITIZER
constexpr bool peaks_are_judged = false;
#else
constexpr bool peaks_are_judged = true;
#endif

std::string probe() { return (build_directory() / "unpack_probe").string(); }

/// One run of the probe on `stream`, wrapped as the packer wraps it.
RunResult unpack(const fs::path &directory, const Bytes &stream, const fs::path &target, unsigned timeout_ms) {
  write_file(directory / "payload.bin", payload_writer::wrap_container(stream));
  return run_process(probe(), {(directory / "payload.bin").string(), target.string()}, bounded(timeout_ms));
}

/// The probe's peak over the seed runs: what the process needs before any
/// window.
std::uint64_t base_peak(const fs::path &directory, const std::vector<Seed> &seeds) {
  std::uint64_t peak = 0;
  for (const Seed &seed : seeds) {
    Bytes stream = stand_in_frame();
    append(&stream, seed.frame);
    std::uint64_t const seed_peak = classify(unpack(directory, stream, directory / "t", 30000), true).probe_peak;
    printf("seed %s: peak %llu KiB, window %llu KiB\n", seed.label, static_cast<unsigned long long>(seed_peak >> 10),
           static_cast<unsigned long long>(declared_window(stream) >> 10));
    peak = std::max(peak, seed_peak);
    remove_tree((directory / "t").wstring());
  }
  return peak;
}

bool refused_for_a_name(const Outcome &outcome) {
  for (const char *kind : {"refused: unsafe name", "refused: name too long", "refused: target path too long",
                           "refused: main program path too long", "refused: open for writing",
                           "refused: names Windows takes for one"})
    if (outcome.kind == kind) return true;
  return false;
}

TEST(HostilePayloads, EveryVariantIsRefusedWithOneLineOrUnpacksInsideItsTarget) {
  std::vector<Seed> const seeds = make_seeds();
  std::vector<Variant> const variants = make_variants(seeds);
  ASSERT_GE(variants.size(), 10000u);
  fs::path const base_directory = fresh_directory(L"hostile-native-base");
  std::uint64_t const base = base_peak(base_directory, seeds);
  ASSERT_GT(base, 0u) << "the probe reports no peak";
  printf("%zu variants; the probe's peak over the seeds: %llu KiB\n", variants.size(),
         static_cast<unsigned long long>(base >> 10));

  Tally tally;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> largest_over_window{0};
  auto work = [&](unsigned worker) {
    fs::path const root = fresh_directory(L"hostile-native-" + std::to_wstring(worker)) / "p";
    // A target below a short root, and one whose path is over 3000
    // characters, so that names reach the 4095-character limit.
    fs::path const short_target = root / "box" / "target";
    fs::path long_target = root / "box";
    for (int i = 0; i < 16; ++i) long_target /= std::string(200, static_cast<char>('a' + i));
    long_target /= "target";
    Sandbox const sandbox(root, short_target);
    for (std::size_t index = next++; index < variants.size(); index = next++) {
      const Variant &variant = variants[index];
      std::string const label = "variant " + std::to_string(index) + " (" + variant.family + ")";
      Bytes const stream = probe_stream(variant, variant.made());
      RunResult const run = unpack(root, stream, variant.long_target ? long_target : short_target,
                                   variant.heavy ? 240000 : 30000);
      Outcome const outcome = classify(run, true);
      std::string why;
      std::string failure;
      if (!as_expected(variant, outcome, true, &why)) failure = label + ": " + why;
      std::uint64_t const window = declared_window(stream);
      std::uint64_t const limit = base + window + memory_margin;
      if (outcome.probe_peak == 0) failure += label + ": no peak reported; ";
      if (peaks_are_judged && outcome.probe_peak > limit)
        failure += label + ": peak " + std::to_string(outcome.probe_peak) + " beyond " + std::to_string(limit) + "; ";
      if (outcome.probe_peak > base + window) {
        std::uint64_t const over = outcome.probe_peak - base - window;
        for (std::uint64_t seen = largest_over_window; over > seen && !largest_over_window.compare_exchange_weak(seen, over);) {
        }
      }
      if (std::string const changes = sandbox.check(); !changes.empty()) failure += label + ": outside the target: " + changes;
      // A refusal for a name is where Windows' rules may answer otherwise:
      // the Windows test must run that variant.
      if (refused_for_a_name(outcome) && !depends_on_windows(variant, stream, seeds))
        failure += label + ": " + outcome.kind + ", yet left out of the run under Wine; ";
      tally.add(variant.family, outcome.kind, failure);
      remove_tree(short_target.wstring());
      remove_tree((root / "box" / std::string(200, 'a')).wstring());
    }
  };
  // Three at a time: the table shares the machine with the other tests.
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < 3; ++worker) threads.emplace_back(work, worker);
  for (std::thread &thread : threads) thread.join();

  tally.print("unpack_probe (the launcher's stream and extraction loop, natively)");
  printf("largest peak beyond base + window: %llu KiB (margin %llu KiB)\n",
         static_cast<unsigned long long>(largest_over_window.load() >> 10),
         static_cast<unsigned long long>(memory_margin >> 10));
  remove_tree(base_directory.wstring());
  for (unsigned worker = 0; worker < 3; ++worker)
    remove_tree(fresh_directory(L"hostile-native-" + std::to_wstring(worker)).wstring());
  for (const std::string &failure : tally.failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(tally.runs(), static_cast<int>(variants.size()));
}

}  // namespace
