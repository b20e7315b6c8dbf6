#!/usr/bin/env bash
# The benchmark: start-up cost of the launcher against its limits, its
# memory, and the packer against the zstd tool. Sets the machine up, builds
# its own trees (build/b-windows, build/b-native), boots a Wine prefix of
# its own, and writes bench/results.json, bench/results.md and
# bench/startup.png, with the aims beside the measured figures.
#
#   bash bench/run.sh            6 to 28 minutes, by the machine and its load
#   bash bench/run.sh --quick    3 runs each, corpora up to 60 MB
#   bash bench/run.sh --runs 9   more runs per start-up figure
#   bash bench/run.sh --updates [--runs 5]
#                                the first start of a new version beside
#                                the old one, and the family's bytes after
#                                three versions (bench/updates.py:
#                                bench/updates.json); with
#                                --baseline-launcher EXE, v2's first start
#                                alternated with v2 packed into EXE
#                                (bench/updates-baseline.json)
#   bash bench/run.sh --floor --baseline DIR [--runs 9]
#                                warm starts by the stamp against the
#                                two-process floor, beside the launcher
#                                of another checkout DIR built by its own
#                                scripts (bench/floor.py: bench/floor.md)
#   bash bench/run.sh --cold --baseline DIR [--runs 9] [--label NAME]
#                                cold starts beside that launcher and the
#                                same tree packed --no-index (bench/cold.py:
#                                bench/cold-NAME.md); under taskset -c 0,1
#                                for a run on two cores
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Builds use at most 6 jobs; the measurements use the machine as they need.
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
windows_targets=()
for target in launcher sample_app bench_runner bench_limits bench_embed bench_floor_stub; do windows_targets+=(--windows-target "$target"); done
native_targets=()
for target in korbix-pack bench_native_limits bench_make_payload; do native_targets+=(--native-target "$target"); done
bash scripts/build.sh --quiet --windows build/b-windows --native build/b-native --jobs "$jobs" --no-tests \
  "${windows_targets[@]}" "${native_targets[@]}"

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/b-windows
trap wine_stop EXIT

# Debian's interpreter, which has the python3-pefile module the set-up installs.
if [ "${1:-}" = --floor ]; then
  shift
  /usr/bin/python3 bench/floor.py "$@"
elif [ "${1:-}" = --cold ]; then
  shift
  /usr/bin/python3 bench/cold.py "$@"
elif [ "${1:-}" = --updates ]; then
  shift
  /usr/bin/python3 bench/updates.py "$@"
else
  /usr/bin/python3 bench/bench.py "$@"
fi
