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

# The decoder functions the launcher calls. The link drops what nothing
# calls, but not a function with unwind data, whose .pdata entry the
# linker's script keeps, and with it the function: zstd's public functions
# that the launcher never calls (dictionaries, size estimates, the many
# set-up variants) came to 9 KiB of code and 1.6 KiB of unwind data. So the
# decoder's objects keep only what these reach: one link of the objects
# alone with the unwind data set aside tells what nothing reaches, and
# those functions and their unwind data are taken out of the objects. A
# function of zstd that the launcher comes to call without being named
# here fails its link ("undefined reference"), never a start.
zstd_decoder_entries=(ZSTD_createDCtx ZSTD_freeDCtx ZSTD_decompressDCtx ZSTD_decompress ZSTD_createDStream
                      ZSTD_freeDStream ZSTD_decompressStream ZSTD_findFrameCompressedSize
                      ZSTD_getFrameContentSize ZSTD_getFrameHeader ZSTD_isError)

# zstd_prune_decoder BUILD_DIR COMPILER OBJECT...: takes out of each OBJECT
# (in BUILD_DIR) the functions that zstd_decoder_entries do not reach.
zstd_prune_decoder() {
  local build=$1 compiler=$2
  shift 2
  local tools=${compiler%gcc*} entry undefined=() outside=() symbol file name
  for entry in "${zstd_decoder_entries[@]}"; do undefined+=(-u "$entry"); done
  # What the objects take from the C runtime is given a stand-in address:
  # this link is only read for what it drops.
  for symbol in $(comm -23 <("${tools}nm" -u "$@" | awk 'NF == 2 { print $2 }' | sort -u) \
                           <("${tools}nm" --defined-only "$@" | awk 'NF == 3 { print $3 }' | sort -u)); do
    outside+=("--defsym=$symbol=0")
  done
  printf '%s\n' 'SECTIONS {' '  .text : { *(.text*) }' '  .rdata : { *(.rdata*) }' '  .data : { *(.data*) }' \
    '  .bss : { *(.bss*) *(COMMON) }' '  /DISCARD/ : { *(.pdata*) *(.xdata*) }' '}' >"$build/reach.ld"
  "${tools}ld" -m i386pep --gc-sections --print-gc-sections -T "$build/reach.ld" "${outside[@]}" \
    -e "${zstd_decoder_entries[0]}" "${undefined[@]}" -o "$build/reach.out" "$@" 2>&1 |
    sed -n "s/.*removing unused section '\.text\$\(.*\)' in file '\(.*\)'$/\2 \1/p" >"$build/unreached.txt"
  while read -r file name; do
    "${tools}objcopy" -R ".text\$$name" -R ".pdata\$$name" -R ".xdata\$$name" "$file"
  done <"$build/unreached.txt"
}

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
  local recipe="$compiler ${common[*]} -O3 ${zstd_decoder_hot[*]} -Os ${zstd_decoder_cold[*]} reaching ${zstd_decoder_entries[*]}"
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
  zstd_prune_decoder "$build" "$compiler" "${objects[@]}"
  "$archiver" rcs "$build/libzstd.a" "${objects[@]}"
  rm -f "$prefix/recipe"
  mv "$build/libzstd.a" "$prefix/lib/libzstd.a"
  printf '%s\n' "$recipe" >"$prefix/recipe"
}
