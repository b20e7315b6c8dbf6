#!/usr/bin/env bash
# Runs every test: the launcher and its tests under Wine, and the portable
# parts (payload writer, packer) natively. Sets up the machine first
# (scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

echo "== building for Windows and natively"
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build/windows -j "$jobs"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$jobs"

# Both test sets may start Windows programs: one prefix, one server.
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/windows
trap wine_stop EXIT

echo "== native tests"
ctest --test-dir build/native --output-on-failure -j "$jobs"
echo "== Windows tests under Wine"
ctest --test-dir build/windows --output-on-failure -j "$jobs"
