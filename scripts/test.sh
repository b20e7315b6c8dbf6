#!/usr/bin/env bash
# Runs every test: the launcher and its tests under Wine, and the portable
# parts (payload writer, packer) natively. Sets up the machine first
# (scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

echo "== setting up, building for Windows and natively"
bash scripts/build.sh --jobs "$jobs"

# Both test sets may start Windows programs: one prefix, one server.
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/windows
trap wine_stop EXIT

echo "== native tests"
ctest --test-dir build/native --output-on-failure -j "$jobs"

# The fuzzers (scripts/fuzz.sh) run for a fixed time on a core each while
# the sanitizer tree builds and runs its tests.
mkdir -p build/fuzz
bash scripts/fuzz.sh >build/fuzz/run.log 2>&1 &
fuzz_pid=$!
trap 'kill "$fuzz_pid" 2>/dev/null || true; wine_stop' EXIT
echo "== native tests under ASan and UBSan"
bash scripts/build.sh --sanitize build/native-asan --jobs "$jobs"
# Not PackerWine, BrandingWine nor the progress window: their time goes to
# the launcher under Wine, which the sanitizers do not see, and their packer
# runs are PackerCli's.
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/native-asan --output-on-failure -j "$jobs" \
  -E '^(PackerWine\.|BrandingWine\.|packer_progress_window$)'
echo "== fuzzing (${FUZZ_SECONDS:-60}s per target; log in build/fuzz/run.log)"
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cat build/fuzz/run.log
[ "$fuzz_status" -eq 0 ] || { echo "the fuzz step failed: see above"; exit 1; }
echo "== Windows tests under Wine"
ctest --test-dir build/windows --output-on-failure -j "$jobs"
