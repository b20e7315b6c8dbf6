#!/usr/bin/env bash
# The release bundles as a publisher without a compiler gets them:
# scripts/release.sh makes both, each is unpacked into an empty directory
# and moved to another, the trees they were built from are deleted, and
# from the bundles alone (the Linux packer natively, the Windows one under
# Wine) a branded exe is packed, the same bytes from both, and run under
# Wine. No binary of the bundles holds a path of the build machine.
#   release_test.sh <Windows build dir (its Wine prefix)> <scratch dir>
set -euo pipefail
build=$1 scratch=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
for tool in zip unzip readelf strings /usr/bin/python3 "$wine_bin"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
wine_use "$build"
# A booted prefix has its Windows folder; the registry files come only when
# the server saves them.
[ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "SKIP: Wine prefix $WINEPREFIX is not booted"; exit 77; }
[ -f "$build/sample_app.exe" ] || { echo "SKIP: no $build/sample_app.exe"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch" && mkdir -p "$scratch"
RELEASE_JOBS=${RELEASE_JOBS:-6} bash "$root/scripts/release.sh" "$scratch/out" >"$scratch/release.log" 2>&1 ||
  { tail -40 "$scratch/release.log"; fail "scripts/release.sh failed"; }
version=$(sed -n 's/^set(KORBIX_PACK_VERSION "\([^"]*\)")$/\1/p' "$root/cmake/version.cmake")
linux="korbix-onefile-$version-linux-x86_64" windows="korbix-onefile-$version-windows-x86_64"
[ -f "$scratch/out/$linux.tar.gz" ] || fail "no $linux.tar.gz"
[ -f "$scratch/out/$windows.zip" ] || fail "no $windows.zip"

# Nothing the bundles were built from stays, so a packer that looked for
# its build tree's launcher would find none.
rm -rf "$scratch/out/trees"
mkdir "$scratch/linux" "$scratch/windows"
tar -xzf "$scratch/out/$linux.tar.gz" -C "$scratch/linux"
unzip -q "$scratch/out/$windows.zip" -d "$scratch/windows"
# Unpacked in one place and moved to another: nothing may depend on where
# the bundle was unpacked.
mkdir -p "$scratch/moved"
mv "$scratch/linux/$linux" "$scratch/moved/linux-bundle"
mv "$scratch/windows/$windows" "$scratch/moved/windows-bundle"
rm -rf "$scratch/linux" "$scratch/windows"
lin="$scratch/moved/linux-bundle" win="$scratch/moved/windows-bundle"
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' '); }
notices="LICENSE README.md launcher.exe licenses/README.txt licenses/cli11.txt licenses/mingw-w64.txt licenses/zlib.txt licenses/zstd.txt"
[ "$(listing "$lin")" = "$(echo "$notices korbix-pack" | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
  fail "Linux bundle holds: $(listing "$lin")"
[ "$(listing "$win")" = "$(echo "$notices korbix-pack.exe" | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
  fail "Windows bundle holds: $(listing "$win")"
cmp -s "$lin/launcher.exe" "$win/launcher.exe" || fail "the bundles hold different launchers"
grep -q "MIT License" "$lin/LICENSE" || fail "LICENSE is not the MIT license"
grep -qi "zstandard\|zstd" "$lin/licenses/zstd.txt" || fail "licenses/zstd.txt is not zstd's notice"
cmp -s "$lin/README.md" "$root/tools/packer/BUNDLE.md" || fail "README.md is not the bundle's README"
cmp -s "$win/README.md" "$root/tools/packer/BUNDLE.md" || fail "the Windows README.md is not the bundle's README"

# The Linux packer needs nothing but the C library.
needed=$(readelf -d "$lin/korbix-pack" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for library in $needed; do
  case "$library" in libc.so.*|libm.so.*|ld-linux-x86-64.so.*) ;; *) fail "the Linux packer needs $library" ;; esac
done
# No path of the build machine in any binary, as bytes or as UTF-16.
for binary in "$lin/korbix-pack" "$win/korbix-pack.exe" "$lin/launcher.exe"; do
  for place in "$root" "$scratch" build/windows build/native; do
    if { strings -a "$binary"; strings -a -el "$binary"; } | grep -qF "$place"; then
      fail "$(basename "$binary") holds the build path $place: $({ strings -a "$binary"; strings -a -el "$binary"; } | grep -F "$place" | head -n 3)"
    fi
  done
done
# Read whole first: grep -q ends at its match, and the rest of the help
# would meet a closed pipe, which pipefail counts as a failure.
help=$(COLUMNS=400 "$lin/korbix-pack" pack --help)
grep -qF "(default: launcher.exe beside this program)" <<<"$help" ||
  fail "the packer's help names another default launcher: $(grep -A3 -e --launcher <<<"$help")"
# The packer alone, with no launcher beside it, says where it looked.
mkdir "$scratch/alone"
cp "$lin/korbix-pack" "$scratch/alone/"
mkdir -p "$scratch/alone/app" && echo x >"$scratch/alone/app/Rocket.exe"
status=0
message=$("$scratch/alone/korbix-pack" pack "$scratch/alone/app" Rocket.exe -o "$scratch/alone/out.exe" 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "the packer without a launcher ended with $status: $message"
[ "$message" = "korbix-pack: error: no launcher.exe beside korbix-pack in $scratch/alone: put one there or name one with --launcher" ] ||
  fail "the packer without a launcher said: $message"
[ ! -e "$scratch/alone/out.exe" ] || fail "the packer without a launcher left an output"

# An application and an icon, in a directory outside the checkout.
work="$scratch/work"
mkdir -p "$work/app/data" "$work/from-linux" "$work/from-windows"
cp "$build/sample_app.exe" "$work/app/Rocket.exe"
echo "released greeting" >"$work/app/data/greeting.txt"
/usr/bin/python3 - "$work/rocket.ico" <<'PY'
import struct, sys
bitmap = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0) + bytes(range(256)) * 4 + bytes(64)
open(sys.argv[1], "wb").write(struct.pack("<HHHBBBBHHII", 0, 1, 1, 16, 16, 0, 0, 1, 32, len(bitmap), 22) + bitmap)
PY
cd "$work"
brand=(--target '{CACHE_DIR}\Acme\Released\{VERSION}' --company Acme --product Rocket --version 2.0.1.0
       --icon rocket.ico -q -l 3)
# No --launcher: each packer must take the launcher beside it.
env -i PATH=/usr/bin:/bin HOME="$work" "$lin/korbix-pack" pack app Rocket.exe -o from-linux/Rocket.exe "${brand[@]}" ||
  fail "the Linux packer of the bundle failed"
"$wine_bin" "$win/korbix-pack.exe" pack app Rocket.exe -o from-windows/Rocket.exe "${brand[@]}" </dev/null ||
  fail "the Windows packer of the bundle failed under Wine"
cmp -s from-linux/Rocket.exe from-windows/Rocket.exe || fail "the two packers wrote different exes"
"$lin/korbix-pack" verify from-linux/Rocket.exe >/dev/null || fail "verify refuses the exe"
"$lin/korbix-pack" info from-linux/Rocket.exe | grep -qF "stored target: {CACHE_DIR}\\Acme\\Released\\{VERSION}" ||
  fail "info does not show the stored target: $("$lin/korbix-pack" info from-linux/Rocket.exe)"

local_data=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -n 1)
target="$local_data/Acme/Released/2.0.1.0"
trap 'rm -rf "$local_data/Acme/Released"' EXIT
rm -rf "$local_data/Acme/Released"
status=0
output=$("$wine_bin" from-linux/Rocket.exe --exit-code=4 </dev/null 2>&1) || status=$?
[ "$status" -eq 4 ] || fail "the branded exe ended with $status: $output"
grep -q "data: released greeting" <<<"$output" || fail "the branded exe's child said: $output"
cmp -s "$target/data/greeting.txt" app/data/greeting.txt || fail "nothing unpacked into $target"
echo "ok"
