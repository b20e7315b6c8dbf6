# shellcheck shell=bash
# The one recipe for zstd from Debian's source package (scripts/setup.sh
# fetches it into .cache/src): a static library with worker threads, which
# the packer needs for its output to be the same for any thread count.
# Sourced by scripts/setup.sh (zstd for mingw, in .cache/mingw) and
# scripts/build.sh (zstd for the release's Linux packer).

# zstd_source DIR: the unpacked source package in DIR, if there is one.
# shellcheck disable=SC2012  # the source directory names are Debian's, plain
zstd_source() { ls -d "$1"/libzstd-*/ 2>/dev/null | head -n 1 || true; }

# zstd_build SOURCE BUILD_DIR PREFIX JOBS [CMAKE_ARGUMENT...]: builds
# SOURCE in BUILD_DIR and installs PREFIX/lib/libzstd.a, unless it is
# there already.
zstd_build() {
  local source=$1 build=$2 prefix=$3 jobs=$4
  shift 4
  [ -f "$prefix/lib/libzstd.a" ] && return 0
  cmake -S "$source/build/cmake" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_MULTITHREAD_SUPPORT=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}
