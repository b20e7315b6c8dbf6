#!/usr/bin/env bash
# Prepares a fresh Debian machine for building and testing: the host and
# mingw-w64 toolchains, Wine, and the Windows build of zstd, which goes into
# .cache/ (ignored by git). GoogleTest is built from Debian's sources by
# each build tree. Safe to run again: every step checks
# whether its result is already there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
prefix="$cache/mingw"            # Windows libraries built here
decoder_prefix="$cache/mingw-zstd-decoder"  # the launcher's zstd: the decoder alone
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

packages=(
  cmake make g++ pkg-config dpkg-dev
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine64
  libzstd-dev zlib1g-dev zstd
  googletest
  python3 python3-pefile unicode-data
  gnuplot-nox
  libcli11-dev osslsigncode openssl
  zip unzip
  xvfb
  clang libclang-rt-dev llvm
  dosfstools fusefat  # a FAT file system for the tests, mounted through FUSE
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || echo "$p"
  done
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "setup: installing:" $missing
  as_root apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends $missing
}

# True when a source list other than the file `$1` gives apt a deb-src
# entry for suite `$2` (component main), whatever its mirror: apt then
# finds Debian's sources already, and a second entry would only make it
# warn that the target is configured more than once.
has_other_deb_src() {
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)' 2>/dev/null |
    awk -v suite="$2" -v ours="$1" '$1 == "deb-src" && $2 == suite && $3 == "main" && index($4, ours ":") != 1 { found = 1 }
                                    END { exit !found }'
}

# A deb-src entry for the suites the machine already uses, so that
# `apt-get source` finds Debian's own zstd sources; none where the
# machine's own lists have one.
enable_sources() {
  local list=/etc/apt/sources.list.d/project-deb-src.sources
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  if has_other_deb_src "$list" "$suite"; then
    # An entry of ours from an earlier run would now be a second one.
    [ -f "$list" ] && as_root rm -f "$list"
    [ -n "$(apt-cache showsrc libzstd 2>/dev/null)" ] || as_root apt-get update -qq
    return 0
  fi
  [ -f "$list" ] && return 0
  as_root tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  as_root apt-get update -qq
}

# shellcheck source=scripts/zstd.sh
source "$root/scripts/zstd.sh"

build_zstd() {
  [ -f "$prefix/lib/libzstd.a" ] && return 0
  enable_sources
  local src="$cache/src"
  mkdir -p "$src"
  if [ -z "$(zstd_source "$src")" ]; then
    (cd "$src" && apt-get source -qq libzstd)
  fi
  zstd_build "$(zstd_source "$src")" "$cache/build-zstd" "$prefix" "$(nproc)" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain"
}

# The source is the one build_zstd fetched.
build_zstd_decoder() {
  zstd_build_decoder "$(zstd_source "$cache/src")" "$cache/build-zstd-decoder" "$decoder_prefix" \
    x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar
}

install_packages
build_zstd
build_zstd_decoder
echo "setup: ready (Windows libraries in ${prefix#"$root"/})"
