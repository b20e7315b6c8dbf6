#!/usr/bin/env bash
# Runs every test: the portable parts natively, then the launcher and its
# tests under Wine. Sets up the machine first (scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh

echo "== native build and tests"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

echo "== Windows build and tests under Wine"
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build/windows -j "$jobs"
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/windows
trap wine_stop EXIT
ctest --test-dir build/windows --output-on-failure -j "$jobs"
