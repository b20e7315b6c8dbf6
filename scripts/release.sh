#!/usr/bin/env bash
# Makes the release bundles, for shipping without a compiler:
#   korbix-onefile-<version>-linux-x86_64.tar.gz
#   korbix-onefile-<version>-windows-x86_64.zip
# Each holds the packer for its system, the prebuilt launcher.exe beside it
# (where the packer looks for it), the user's README (tools/packer/BUNDLE.md),
# the license and the license notices of what the binaries contain. No
# binary holds a path of this machine: the packers have no build-tree
# fallback, and source paths are mapped away. The version is KORBIX_PACK_VERSION of
# cmake/packer.cmake.
#   scripts/release.sh [OUT_DIR]     (default: build/release)
# The build trees stay in OUT_DIR/trees, so a second run builds only what
# changed. RELEASE_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${RELEASE_JOBS:-$(nproc)}
version=$(sed -n 's/^set(KORBIX_PACK_VERSION "\([^"]*\)")$/\1/p' "$root/cmake/packer.cmake")
[ -n "$version" ] || { echo "release: no KORBIX_PACK_VERSION in cmake/packer.cmake" >&2; exit 1; }

bash "$root/scripts/setup.sh"

trees="$out/trees"
echo "== release $version: the launcher and korbix-pack.exe (mingw-w64, static)"
# The source and build paths that __FILE__ and debug info could carry.
no_paths="-ffile-prefix-map=$root=. -ffile-prefix-map=$out=."
cmake -S "$root" -B "$trees/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORBIX_PACK_BUILD_TREE_LAUNCHER=OFF \
  "-DCMAKE_CXX_FLAGS=$no_paths" "-DCMAKE_C_FLAGS=$no_paths" >/dev/null
cmake --build "$trees/windows" -j "$jobs" --target launcher korbix-pack

# The Linux packer carries zstd, zlib and the C++ runtime, so that it needs
# nothing but the C library of the machine it runs on. Debian's libzstd.a
# has no worker threads, which the packer needs for its output to be the
# same for any thread count; so zstd is built here, from the Debian source
# package that scripts/setup.sh fetched for the Windows build.
echo "== release $version: korbix-pack for Linux (zstd, zlib and the C++ runtime linked in)"
zstd_source=$(ls -d "$root"/.cache/src/libzstd-*/ 2>/dev/null | head -n 1) ||
  { echo "release: no zstd source in .cache/src: remove .cache/mingw and run scripts/setup.sh" >&2; exit 1; }
if [ ! -f "$trees/zstd/lib/libzstd.a" ]; then
  cmake -S "$zstd_source/build/cmake" -B "$trees/zstd-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$trees/zstd" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_MULTITHREAD_SUPPORT=ON >/dev/null
  cmake --build "$trees/zstd-build" -j "$jobs" >/dev/null
  cmake --install "$trees/zstd-build" >/dev/null
fi
cmake -S "$root" -B "$trees/linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DPACKER_WINDOWS_BUILD="$trees/windows" -DKORBIX_PACK_BUILD_TREE_LAUNCHER=OFF \
  "-DCMAKE_CXX_FLAGS=$no_paths" "-DCMAKE_C_FLAGS=$no_paths" \
  -Dpkgcfg_lib_ZSTD_zstd="$trees/zstd/lib/libzstd.a" -DZLIB_USE_STATIC_LIBS=ON \
  "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc" >/dev/null
cmake --build "$trees/linux" -j "$jobs" --target korbix-pack
needed=$(readelf -d "$trees/linux/korbix-pack" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for library in $needed; do
  case "$library" in
    libc.so.*|libm.so.*|ld-linux-x86-64.so.*) ;;
    *) echo "release: the Linux packer needs $library; it must need only the C library" >&2; exit 1 ;;
  esac
done

# The notices of what the binaries contain, from Debian's copyright files of
# the packages they were built from.
stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage/licenses"
cp /usr/share/doc/libzstd-dev/copyright "$stage/licenses/zstd.txt"
cp /usr/share/doc/zlib1g-dev/copyright "$stage/licenses/zlib.txt"
cp /usr/share/doc/libcli11-dev/copyright "$stage/licenses/cli11.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64.txt"
cat >"$stage/licenses/README.txt" <<TEXT
Korbix onefile $version is under the MIT license (../LICENSE). Its programs
contain other people's work, whose notices are here, as Debian ships them:

  zstd.txt       zstd: korbix-pack and launcher.exe
  zlib.txt       zlib: korbix-pack and launcher.exe
  cli11.txt      CLI11: korbix-pack
  mingw-w64.txt  the mingw-w64 runtime: launcher.exe and korbix-pack.exe
TEXT
cp "$root/tools/packer/BUNDLE.md" "$stage/README.md"
cp "$root/LICENSE" "$stage/"
cp "$trees/windows/launcher.exe" "$stage/"

linux="korbix-onefile-$version-linux-x86_64"
windows="korbix-onefile-$version-windows-x86_64"
cp -r "$stage" "$out/$linux"
strip -o "$out/$linux/korbix-pack" "$trees/linux/korbix-pack"
cp -r "$stage" "$out/$windows"
x86_64-w64-mingw32-strip -o "$out/$windows/korbix-pack.exe" "$trees/windows/korbix-pack.exe"
rm -f "$out/$linux.tar.gz" "$out/$windows.zip"
(cd "$out" && tar --sort=name --owner=0 --group=0 --numeric-owner -czf "$linux.tar.gz" "$linux")
(cd "$out" && zip -qrX "$windows.zip" "$windows")
rm -rf "$stage" "${out:?}/$linux" "${out:?}/$windows"
echo "release: $out/$linux.tar.gz"
echo "release: $out/$windows.zip"
