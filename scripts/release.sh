#!/usr/bin/env bash
# Makes the release bundles, for shipping without a compiler:
#   korbix-onefile-<version>-linux-x86_64.tar.gz
#   korbix-onefile-<version>-windows-x86_64.zip
# Each holds the packer for its system, the prebuilt launcher.exe beside it
# (where the packer looks for it), the user's README (tools/packer/BUNDLE.md),
# the license and the license notices of what the binaries contain. No
# binary holds a path of this machine: the packers have no build-tree
# fallback, and source paths are mapped away. The version is KORBIX_PACK_VERSION of
# cmake/version.cmake.
#   scripts/release.sh [OUT_DIR]     (default: build/release)
# The build trees stay in OUT_DIR/trees, so a second run builds only what
# changed. RELEASE_JOBS sets the build's parallel jobs (default: all cores).
# scripts/build.sh --release builds them; this script checks and bundles.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${RELEASE_JOBS:-$(nproc)}
version=$(sed -n 's/^set(KORBIX_PACK_VERSION "\([^"]*\)")$/\1/p' "$root/cmake/version.cmake")
[ -n "$version" ] || { echo "release: no KORBIX_PACK_VERSION in cmake/version.cmake" >&2; exit 1; }

trees="$out/trees"
echo "== release $version: the launcher and korbix-pack.exe (mingw-w64, static), korbix-pack for Linux" \
  "(zstd, zlib and the C++ runtime linked in)"
bash "$root/scripts/build.sh" --release "$out" --jobs "$jobs" \
  --windows-target launcher --windows-target korbix-pack --native-target korbix-pack

# The Linux packer carries zstd, zlib and the C++ runtime, so that it needs
# nothing but the C library of the machine it runs on.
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
