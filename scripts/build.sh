#!/usr/bin/env bash
# The one way the scripts configure and build a tree: sets the machine up
# (scripts/setup.sh), then builds one of these:
#   (default)       the Windows tree (mingw-w64) and the native tree whose
#                   packer tests use it, in build/windows and build/native
#   --sanitize DIR  the native tree alone, with clang under ASan and UBSan
#                   (scripts/test.sh: build/native-asan)
#   --fuzz DIR      the fuzz targets of tests/fuzz, with clang's libFuzzer,
#                   ASan and UBSan (scripts/fuzz.sh: build/fuzz)
#   --release OUT   the release trees in OUT/trees (scripts/release.sh):
#                   windows (mingw-w64, static), zstd (built here) and linux,
#                   whose packer links zstd, zlib and the C++ runtime in; no
#                   tests, no build-tree launcher, and the paths of the
#                   checkout and of OUT mapped away
# Options:
#   --windows DIR, --native DIR   the default trees' directories
#   --jobs N                      parallel jobs (default: every core)
#   --no-tests                    without the test programs
#   --windows-target T            build only T (repeatable) of the Windows tree,
#   --native-target T             of the native, sanitizer, fuzz or Linux tree
#   --quiet                       keep the set-up's and the builds' output back
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
kind=default
dir=
windows=build/windows
native=build/native
jobs=$(nproc)
testing=ON
quiet=
windows_targets=()
native_targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize|--fuzz|--release) kind=${1#--}; dir=$2; shift 2 ;;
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

# build_tree windows|native DIR CMAKE_ARGUMENT...: configure (quietly but
# for errors) and build the main project in DIR, only the targets that
# --windows-target or --native-target named, if any.
build_tree() {
  local -n targets=${1}_targets
  local tree=$2
  shift 2
  cmake -S . -B "$tree" --no-warn-unused-cli "$@" >/dev/null
  shown cmake --build "$tree" -j "$jobs" "${targets[@]}"
}

clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# The sanitizer and fuzz trees name a file and line in their reports, which
# line tables give; full debug information cost an eighth of their build.
line_tables="-O2 -gline-tables-only -DNDEBUG"
clang+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$line_tables" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$line_tables")

build_default() {
  build_tree windows "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING="$testing"
  build_tree native "$native" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING="$testing" \
    -DPACKER_WINDOWS_BUILD="$(cd "$windows" && pwd)"
}

build_sanitize() {
  local sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # Tests unless told otherwise: an undefined BUILD_TESTING means them.
  local tests=()
  [ "$testing" = ON ] || tests=(-DBUILD_TESTING=OFF)
  build_tree native "$dir" "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" \
    "-DCMAKE_C_FLAGS=$sanitizers" "-DCMAKE_CXX_FLAGS=$sanitizers"
}

# A project of its own (tests/fuzz/CMakeLists.txt), which takes the main
# project's libraries without their tests.
build_fuzz() {
  cmake -S tests/fuzz -B "$dir" --no-warn-unused-cli "${clang[@]}" >/dev/null
  shown cmake --build "$dir" -j "$jobs" "${native_targets[@]}"
}

# The Linux packer must need nothing but the C library of the machine it
# runs on. Debian's libzstd.a has no worker threads, which the packer needs
# for its output to be the same for any thread count; so zstd is built
# here, from the Debian source package that scripts/setup.sh fetched for
# the Windows build.
build_release() {
  mkdir -p "$dir"
  local out trees source
  out=$(cd "$dir" && pwd)
  trees=$out/trees
  # The source and build paths that __FILE__ and debug info could carry.
  local no_paths="-ffile-prefix-map=$root=. -ffile-prefix-map=$out=."
  local release=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORBIX_PACK_BUILD_TREE_LAUNCHER=OFF
                 "-DCMAKE_CXX_FLAGS=$no_paths" "-DCMAKE_C_FLAGS=$no_paths")
  build_tree windows "$trees/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${release[@]}"
  # shellcheck source=scripts/zstd.sh
  source scripts/zstd.sh
  source=$(zstd_source "$root/.cache/src")
  [ -n "$source" ] ||
    { echo "build.sh: no zstd source in .cache/src: remove .cache/mingw and run scripts/setup.sh" >&2; exit 1; }
  zstd_build "$source" "$trees/zstd-build" "$trees/zstd" "$jobs" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  build_tree native "$trees/linux" "${release[@]}" -DPACKER_WINDOWS_BUILD="$trees/windows" \
    -Dpkgcfg_lib_ZSTD_zstd="$trees/zstd/lib/libzstd.a" -DZLIB_USE_STATIC_LIBS=ON \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc"
}

shown bash scripts/setup.sh
"build_$kind"
