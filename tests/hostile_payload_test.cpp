// Hostile payloads: variants of valid payloads (a fixed seed corpus and a
// fixed random seed, so that any failure can be replayed by its index) run
// through the launcher's own code. Every run must end with exit code 2 and
// one "Error, " line, or unpack; never crash, hang, use memory beyond the
// frame's window plus a small margin, or write outside its target directory,
// which a sentinel tree around it shows.
//
// The variants run in `probe unpack`: the launcher's header check, stream
// and extraction loop in a process of their own, one per variant, many in
// parallel; the probe reports its own peak working set at every end. A
// sample runs in the real launcher, which also starts the child.
//
// Every variant runs natively (tests/native/hostile_payload_test.cpp, the
// same code over the POSIX adapter), where a process costs a few
// milliseconds instead of tens. Here run, in full, those whose outcome may
// depend on Windows' own rules (depends_on_windows): each that holds a
// record name no seed holds (case, reserved and short names, separators,
// characters the file system refuses, lengths near the limits), the
// seeds themselves, the record lists (whose names are read apart from the
// data) and the heavy ones (whose working set is measured); of the rest,
// whose names are all the seeds', every 8th of each shard's share, and
// the launcher's sample (every 37th by index).
//
// The variants and what each may end with are made in
// tests/support/hostile_cases.cpp; how a run is judged, in
// tests/support/hostile_checks.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "payload/payload_writer.h"
#include "tests/support/files.h"
#include "tests/support/hostile_cases.h"
#include "tests/support/hostile_checks.h"
#include "tests/support/test_launcher.h"

using namespace test_support;
using namespace test_support::hostile;

namespace {

constexpr std::uint64_t memory_margin = 8u << 20;

/// Under heavy load Wine now and then fails to create a process; that is
/// no outcome of the variant, so the start is tried again.
constexpr int start_attempts = 4;

/// The probe's peak over a few seed runs: what the process needs before
/// any window.
std::uint64_t base_peak(const fs::path &directory, const std::vector<Seed> &seeds) {
  std::uint64_t peak = 0;
  for (const Seed &seed : seeds) {
    Bytes stream = stand_in_frame();
    append(&stream, seed.frame);
    write_file(directory / L"payload.bin", payload_writer::wrap_container(stream));
    RunResult const result = run_process((build_directory() / L"probe.exe").wstring(),
                                         {L"unpack", (directory / L"payload.bin").wstring(), (directory / L"t").wstring()},
                                         bounded(30000));
    peak = std::max(peak, classify(result, true).probe_peak);
    remove_tree((directory / L"t").wstring());
  }
  return peak;
}

// The variants run in shards, each a test process of its own: one process
// starts only so many children a second under Wine, so shards run side by
// side. Shard k takes the variants whose index leaves k modulo the count.
constexpr std::size_t shards = 4;

/// Of the variants that natively cover what Windows adds nothing to, every
/// this many of a shard's share still runs here.
constexpr std::size_t native_sample = 8;

bool in_launcher_sample(const Variant &variant, std::size_t index) { return index % 37 == 0 || variant.heavy; }

/// Every 8th of shard k's share (index k, k + 32, ...), so each shard
/// runs its part of the sample.
bool in_sample(std::size_t index) { return (index / shards) % native_sample == 0; }

class HostilePayloads : public testing::TestWithParam<std::size_t> {};

TEST_P(HostilePayloads, EveryVariantIsRefusedWithOneLineOrUnpacksInsideItsTarget) {
  std::size_t const shard = GetParam();
  std::vector<Seed> const seeds = make_seeds();
  std::vector<Variant> const variants = make_variants(seeds);
  ASSERT_GE(variants.size(), 10000u);
  fs::path const base_directory = fresh_directory(L"hostile-base");
  std::uint64_t const base = base_peak(base_directory, seeds);
  ASSERT_GT(base, 0u) << "the probe reports no peak working set";
  printf("%zu variants, shard %zu of %zu; the probe's peak working set over the seeds: %llu KiB\n", variants.size(),
         shard, shards,
         static_cast<unsigned long long>(base >> 10));

  Tally probe_tally, launcher_tally;
  std::atomic<std::size_t> next{shard};
  std::atomic<int> passed_over{0};
  std::atomic<int> depending{0};
  std::atomic<std::uint64_t> largest_over_window{0};
  unsigned const workers = 4;
  auto work = [&](unsigned worker) {
    fs::path const worker_root = fresh_directory(L"hostile-" + std::to_wstring(shard) + L"-" + std::to_wstring(worker));
    fs::path const root = worker_root / L"p";
    // A target below a short root, and one whose path is over 3000
    // characters, so that names reach the 4095-character limit.
    fs::path const short_target = root / L"box\\target";
    fs::path long_target = root / L"box";
    for (int i = 0; i < 16; ++i) long_target /= std::wstring(200, static_cast<wchar_t>(L'a' + i));
    long_target /= L"target";
    Sandbox const sandbox(root, short_target);
    fs::path const launcher_temp = worker_root / L"l";
    std::wstring const launcher_id = std::to_wstring(GetCurrentProcessId()) + L"0" + std::to_wstring(shard) + std::to_wstring(worker);
    fs::path const launcher_target = launcher_temp / L"korbix-launcher-tests" / launcher_id / L"tree";
    Sandbox const launcher_sandbox(launcher_temp, launcher_target);
    for (std::size_t index = next.fetch_add(shards); index < variants.size(); index = next.fetch_add(shards)) {
      const Variant &variant = variants[index];
      std::string const label = "variant " + std::to_string(index) + " (" + variant.family + ")";
      Bytes const body = variant.made();
      Bytes const stream = probe_stream(variant, body);
      if (depends_on_windows(variant, stream, seeds)) {
        ++depending;
      } else if (!in_sample(index) && !in_launcher_sample(variant, index)) {
        ++passed_over;
        continue;
      }
      write_file(root / L"payload.bin", payload_writer::wrap_container(stream));
      fs::path const target = variant.long_target ? long_target : short_target;
      RunOptions probe_options = bounded(variant.heavy ? 240000 : 30000);
      probe_options.start_attempts = start_attempts;
      RunResult const run = run_process((build_directory() / L"probe.exe").wstring(),
                                        {L"unpack", (root / L"payload.bin").wstring(), target.wstring()}, probe_options);
      Outcome const outcome = classify(run, true);
      std::string why;
      std::string failure;
      if (!as_expected(variant, outcome, true, &why)) failure = label + ": " + why;
      std::uint64_t const window = declared_window(stream);
      std::uint64_t const limit = base + window + memory_margin;
      if (outcome.probe_peak > limit)
        failure += label + ": peak working set " + std::to_string(outcome.probe_peak) + " beyond " + std::to_string(limit);
      if (outcome.probe_peak > base + window) {
        std::uint64_t const over = outcome.probe_peak - base - window;
        for (std::uint64_t seen = largest_over_window; over > seen && !largest_over_window.compare_exchange_weak(seen, over);) {
        }
      }
      if (std::string const changes = sandbox.check(); !changes.empty()) failure += label + ": outside the target: " + changes;
      probe_tally.add(variant.family, outcome.kind, failure);
      remove_tree(short_target.wstring());
      remove_tree((root / L"box" / std::wstring(200, L'a')).wstring());

      // A sample, and every heavy variant, in the real launcher.
      if (!in_launcher_sample(variant, index)) continue;
      // A new file each time: the system may still hold the last one for a
      // moment after its process ended.
      fs::path const exe = worker_root / (L"launcher-" + std::to_wstring(index) + L".exe");
      Bytes launcher_stream = variant.keeps_main ? sample_app_frame() : Bytes();
      append(&launcher_stream, body);
      {
        // Wine's resource updating is not safe in threads of one process.
        static std::mutex updating;
        std::lock_guard<std::mutex> lock(updating);
        make_launcher(build_directory() / L"test_launcher.exe", exe, payload_writer::wrap_container(launcher_stream));
      }
      std::vector<std::wstring> arguments;
      // The child waits a moment, so that the launcher's memory can be read
      // while it waits for it.
      if (variant.heavy) arguments.push_back(L"--sleep-ms=1500");
      RunOptions launcher_options = bounded(variant.heavy ? 240000 : 30000);
      launcher_options.environment = {{L"KORBIX_ONEFILE_PARENT", launcher_id},
                                      {L"TMP", launcher_temp.wstring()},
                                      {L"TEMP", launcher_temp.wstring()}};
      launcher_options.poll_peak_working_set = variant.heavy;
      launcher_options.start_attempts = start_attempts;
      RunResult const whole = run_process(exe.wstring(), arguments, launcher_options);
      Outcome const launched = classify(whole, false);
      std::string launcher_failure;
      if (variant.long_target) {
        // The launcher's target is short: the record's name alone decides.
        if (launched.kind.rfind("BAD", 0) == 0) launcher_failure = label + " in the launcher: " + launched.kind;
      } else if (!as_expected(variant, launched, false, &why)) {
        launcher_failure = label + " in the launcher: " + why;
      }
      if (variant.heavy) {
        std::uint64_t const launcher_peak = whole.peak_working_set;
        std::uint64_t const launcher_window = std::max(declared_window(launcher_stream), window);
        // The base of the launcher: the probe's plus the sample
        // application's frame, which is of no more than 1 MiB.
        std::uint64_t const launcher_limit = base + launcher_window + memory_margin + (1u << 20);
        printf("%s: window %llu KiB, launcher peak %llu KiB (limit %llu KiB), probe peak %llu KiB\n", label.c_str(),
               static_cast<unsigned long long>(window >> 10), static_cast<unsigned long long>(launcher_peak >> 10),
               static_cast<unsigned long long>(launcher_limit >> 10),
               static_cast<unsigned long long>(outcome.probe_peak >> 10));
        if (launcher_peak == 0) launcher_failure += label + ": no memory counters of the launcher were read; ";
        if (launcher_peak > launcher_limit) launcher_failure += label + ": launcher peak " + std::to_string(launcher_peak) + "; ";
      }
      if (std::string const changes = launcher_sandbox.check(); !changes.empty())
        launcher_failure += label + " in the launcher: outside the target: " + changes;
      launcher_tally.add(variant.family, launched.kind, launcher_failure);
      remove_tree(launcher_target.wstring());
      DeleteFileW(exe.c_str());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < workers; ++worker) threads.emplace_back(work, worker);
  for (std::thread &thread : threads) thread.join();

  printf("of this shard's variants, %d depend on Windows' rules; %d were left to the native run\n", depending.load(),
         passed_over.load());
  probe_tally.print("probe unpack (the launcher's stream and extraction loop)");
  launcher_tally.print("whole launcher (sample, and the variants that use a whole window)");
  printf("largest peak beyond base + window: %llu KiB (margin %llu KiB)\n",
         static_cast<unsigned long long>(largest_over_window.load() >> 10),
         static_cast<unsigned long long>(memory_margin >> 10));
  for (const std::string &failure : probe_tally.failures()) ADD_FAILURE() << failure;
  for (const std::string &failure : launcher_tally.failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(probe_tally.runs() + passed_over.load(), static_cast<int>((variants.size() - shard + shards - 1) / shards));
}

INSTANTIATE_TEST_SUITE_P(Shards, HostilePayloads, testing::Range(std::size_t{0}, shards));

}  // namespace
