#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, ASan, UBSan)
# into build/fuzz and runs them all at once, each for FUZZ_SECONDS (60 by
# default). Their corpora live in build/fuzz/corpus: the committed seeds,
# the generated ones and the Windows tree's launcher.exe are copied in, and
# what a run adds stays there for the next one. A crash, leak, timeout or
# undefined behaviour fails the run, which names the input that reproduces it.
#   bash scripts/fuzz.sh                        every target, FUZZ_SECONDS each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh fuzz_names
#   FUZZ_ARGS="-jobs=4 -workers=4" ...          more libFuzzer options
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/fuzz
seconds=${FUZZ_SECONDS:-60}
all_targets=(fuzz_pe_rewrite fuzz_payload_check fuzz_names)
all_targets+=(fuzz_icon_file fuzz_version_block fuzz_resource_search)
all_targets+=(fuzz_template)
all_targets+=(fuzz_stored_config)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

echo "fuzz: building the targets into $build"
bash scripts/build.sh --fuzz "$build" --jobs "${FUZZ_BUILD_JOBS:-$(nproc)}"

corpus=$build/corpus
"$build/fuzz_make_seeds" "$corpus/fuzz_pe_rewrite" "$corpus/fuzz_payload_check" "$corpus/fuzz_names"
cp tests/fuzz/seeds/names/* "$corpus/fuzz_names/"
"$build/fuzz_make_branding_seeds" "$corpus/fuzz_icon_file" "$corpus/fuzz_version_block"
mkdir -p "$corpus/fuzz_resource_search"
cp "$corpus/fuzz_pe_rewrite"/seed-* "$corpus/fuzz_resource_search/"
if [ -f build/windows/launcher.exe ]; then cp build/windows/launcher.exe "$corpus/fuzz_resource_search/"; fi
mkdir -p "$corpus/fuzz_template" && cp tests/fuzz/seeds/template/* "$corpus/fuzz_template/"
"$build/fuzz_stored_config_seeds" "$corpus/fuzz_stored_config"
if [ -f build/windows/launcher.exe ]; then
  cp build/windows/launcher.exe "$corpus/fuzz_pe_rewrite/launcher.exe"
else
  echo "fuzz: no build/windows/launcher.exe; the executable target starts from its generated seeds only"
fi

# Stack traces for UBSan as well; per-input limits so that a slow or
# greedy input is a finding rather than a stalled run.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
findings=$build/findings
logs=$build/logs
declare -A pids
# shellcheck disable=SC2317  # run by the traps below
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'stop; exit 1' INT TERM

echo "fuzz: running ${targets[*]} for ${seconds}s each"
for target in "${targets[@]}"; do
  rm -rf "${findings:?}/$target"
  mkdir -p "$findings/$target" "$logs" "$corpus/$target"
  # shellcheck disable=SC2086
  "$build/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$target/" ${FUZZ_ARGS:-} "$corpus/$target" \
    </dev/null >"$logs/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log" | tail -n 1)
    echo "fuzz: $target: ${runs:-?} runs, nothing found"
  else
    failed=1
    echo "fuzz: $target FOUND A PROBLEM; the end of its log ($logs/$target.log):"
    tail -n 80 "$logs/$target.log" | sed 's/^/    /'
    for input in "$findings/$target"/*; do
      [ -e "$input" ] && echo "fuzz: $target: reproduce with: $build/$target $input"
    done
  fi
  unset "pids[$target]"
done
trap - EXIT INT TERM
exit "$failed"
