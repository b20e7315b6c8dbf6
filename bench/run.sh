#!/usr/bin/env bash
# The benchmark: start-up cost of the launcher against its limits, its
# memory, and the packer against the zstd tool. Sets the machine up, builds
# its own trees (build/b-windows, build/b-native), boots a Wine prefix of
# its own, and writes bench/results.json, bench/results.md and
# bench/startup.png, with the aims beside the measured figures.
#
#   bash bench/run.sh            about 28 minutes on 15 cores
#   bash bench/run.sh --quick    3 runs each, corpora up to 60 MB
#   bash bench/run.sh --runs 9   more runs per start-up figure
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null

# Builds use at most 6 jobs; the measurements use the machine as they need.
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
cmake -S . -B build/b-windows --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF >/dev/null
cmake --build build/b-windows -j "$jobs" --target launcher sample_app bench_runner bench_limits bench_embed >/dev/null
cmake -S . -B build/b-native -DBUILD_TESTING=OFF \
      -DPACKER_WINDOWS_BUILD="$root/build/b-windows" >/dev/null
cmake --build build/b-native -j "$jobs" --target korbix-pack bench_native_limits bench_make_payload >/dev/null

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/b-windows
trap wine_stop EXIT

# Debian's interpreter, which has the python3-pefile module the set-up installs.
/usr/bin/python3 bench/bench.py "$@"
