#!/usr/bin/env bash
# The one way the scripts build: sets the machine up (scripts/setup.sh),
# then configures and builds the Windows tree (mingw-w64) and the native
# tree whose packer tests use it.
#   bash scripts/build.sh [--windows DIR] [--native DIR] [--jobs N]
#                         [--no-tests] [--windows-target T]... [--native-target T]...
#                         [--quiet]
# By default both trees are built whole in build/windows and build/native,
# with every core; --quiet keeps the set-up's and the builds' output back.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
windows=build/windows
native=build/native
jobs=$(nproc)
testing=ON
quiet=
windows_targets=()
native_targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) windows=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-tests) testing=OFF; shift ;;
    --windows-target) windows_targets+=(--target "$2"); shift 2 ;;
    --native-target) native_targets+=(--target "$2"); shift 2 ;;
    --quiet) quiet=1; shift ;;
    *) echo "build.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done

shown() { if [ -n "$quiet" ]; then "$@" >/dev/null; else "$@"; fi; }

shown bash scripts/setup.sh
cmake -S . -B "$windows" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DBUILD_TESTING="$testing" >/dev/null
shown cmake --build "$windows" -j "$jobs" "${windows_targets[@]}"
cmake -S . -B "$native" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING="$testing" \
  -DPACKER_WINDOWS_BUILD="$(cd "$windows" && pwd)" >/dev/null
shown cmake --build "$native" -j "$jobs" "${native_targets[@]}"
