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

# The launcher's zstd: the decoder alone (no compression, no legacy formats,
# no worker threads), its sections apart so that the linker keeps only what
# the launcher calls. The decoding loops (Huffman, sequences, the frame
# checksum) keep zstd's own -O3; the rest, run once a frame or a block,
# is optimised for size. Without zstd's second copy of its loops for CPUs
# with BMI2 (DYNAMIC_BMI2=0): 36 KiB less, and under Wine on this project's
# machines it decoded as fast as with them (README, "Benchmarks").
zstd_decoder_hot=(decompress/huf_decompress.c decompress/zstd_decompress_block.c common/xxhash.c)
zstd_decoder_cold=(decompress/zstd_decompress.c decompress/zstd_ddict.c common/entropy_common.c
                   common/fse_decompress.c common/error_private.c common/zstd_common.c common/debug.c)

# zstd_build_decoder SOURCE BUILD_DIR PREFIX COMPILER ARCHIVER: builds the
# decoder of SOURCE with COMPILER and ARCHIVER in BUILD_DIR and installs
# PREFIX/lib/libzstd.a (the headers are those of the whole library),
# unless the library of this recipe is there already. The recipe is written last, so an interrupted build is built
# again.
zstd_build_decoder() {
  local source=$1/lib build=$2 prefix=$3 compiler=$4 archiver=$5
  local common=(-DNDEBUG -DZSTD_LEGACY_SUPPORT=0 -DZSTD_DISABLE_ASM -DDYNAMIC_BMI2=0 -DXXH_NAMESPACE=ZSTD_
                -ffunction-sections -fdata-sections -I"$source" -I"$source/common")
  # The recipe beside the library: one built by another recipe is built again.
  local recipe="$compiler ${common[*]} -O3 ${zstd_decoder_hot[*]} -Os ${zstd_decoder_cold[*]}"
  [ -f "$prefix/lib/libzstd.a" ] && [ "$(cat "$prefix/recipe" 2>/dev/null)" = "$recipe" ] && return 0
  local file objects=()
  rm -rf "$build"
  mkdir -p "$build" "$prefix/lib"
  for file in "${zstd_decoder_hot[@]}"; do
    "$compiler" -O3 "${common[@]}" -c "$source/$file" -o "$build/$(basename "$file" .c).o"
    objects+=("$build/$(basename "$file" .c).o")
  done
  for file in "${zstd_decoder_cold[@]}"; do
    "$compiler" -Os "${common[@]}" -c "$source/$file" -o "$build/$(basename "$file" .c).o"
    objects+=("$build/$(basename "$file" .c).o")
  done
  "$archiver" rcs "$build/libzstd.a" "${objects[@]}"
  rm -f "$prefix/recipe"
  mv "$build/libzstd.a" "$prefix/lib/libzstd.a"
  printf '%s\n' "$recipe" >"$prefix/recipe"
}
