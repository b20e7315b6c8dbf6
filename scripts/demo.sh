#!/usr/bin/env bash
# The main job, end to end: builds the launcher, the sample application and
# the packer, packs the application with its data files into one exe (on
# Linux, no Windows needed), and runs that exe under Wine twice: the first
# start unpacks the tree, the second finds it in place and writes nothing.
set -euo pipefail

# Options: --jobs N   parallel build jobs (default: every core)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) [ $# -ge 2 ] || { echo "demo.sh: --jobs needs a number" >&2; exit 2; }; jobs=$2; shift 2 ;;
    *) echo "demo.sh: unknown option '$1' (it takes --jobs N)" >&2; exit 2 ;;
  esac
done
case "$jobs" in
  ''|*[!0-9]*|0) echo "demo.sh: --jobs needs a number of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
bash scripts/build.sh --quiet --jobs "$jobs" --windows-target launcher --windows-target sample_app \
  --native-target korbix-pack
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_start build/windows
trap wine_stop EXIT
wine() { "$wine_bin" "$@"; }

# The application folder: a main program and the files it reads.
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/app/data"
cp build/windows/sample_app.exe "$demo/app/Mirafelt.exe"
echo "Hello from the payload." > "$demo/app/data/greeting.txt"
head -c 300000 /dev/urandom > "$demo/app/data/blob.bin"

echo "== packing $demo/app into $demo/Mirafelt.exe"
build/native/korbix-pack pack "$demo/app" Mirafelt.exe -o "$demo/Mirafelt.exe" \
  --launcher build/windows/launcher.exe --target '{CACHE_DIR}\Quillory\Tidewatch' \
  --company Quillory --product Mirafelt --version 1.6.0.0
build/native/korbix-pack list "$demo/Mirafelt.exe"

target=$(find "$WINEPREFIX/drive_c/users" -maxdepth 4 -type d -path '*/AppData/Local' | head -n 1)/Quillory/Tidewatch
rm -rf "$target"

run() {
  local status=0
  wine "$demo/Mirafelt.exe" "first argument" 'with "quotes"' --exit-code=3 || status=$?
  echo "exit code: $status"
}

echo
echo "== first start (target directory absent)"
run
echo "unpacked into ${target#"$WINEPREFIX"/}:"
(cd "$target" && find . -type f -printf '  %P  %s bytes\n' | sort)

echo
echo "== second start (everything in place)"
marker=$(mktemp)
sleep 1
run
written=$(find "$target" -newer "$marker" | wc -l)
rm -f "$marker"
echo "files and directories written by the second start: $written"
