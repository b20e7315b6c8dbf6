#!/usr/bin/env bash
# The progress window of an exe packed with --progress, on a display of its
# own (Xvfb) under Wine: a first start long enough shows a window titled
# with the product name, a warm start of the same exe (nothing written)
# shows none and never loads user32 (where the launcher does not import
# shell32, which brings it), and an exe packed without the option shows
# none on its first start either.
#   progress_window_test.sh <korbix-pack> <Windows build dir> <scratch dir>
# Exits 77 (skipped) when there is no Xvfb or no Windows build to use.
set -euo pipefail
packer=$1 build=$2 scratch=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
command -v Xvfb >/dev/null || { echo "skipped: no Xvfb (Debian's xvfb package)"; exit 77; }
[ -f "$build/probe.exe" ] && [ -f "$build/sample_app.exe" ] && [ -d "$build/wineprefix/drive_c" ] ||
  { echo "skipped: needs the Windows build and its booted Wine prefix in $build"; exit 77; }
# shellcheck source=scripts/wine-env.sh
source "$here/scripts/wine-env.sh"
wine_use "$build"

rm -rf "$scratch"
mkdir -p "$scratch"
# -displayfd: Xvfb picks a free display and says which.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/korbix-progress-"$run_id"-* 2>/dev/null || true
}
run_id="$$-$RANDOM"
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "skipped: Xvfb did not start"; exit 77; }
export DISPLAY=":$(head -n1 "$scratch/display")"

# A tree of many small files: under Wine each costs a file creation, so a
# first start takes seconds.
app="$scratch/app"
mkdir -p "$app/data"
cp "$build/sample_app.exe" "$app/Tool.exe"
echo "progress" >"$app/data/greeting.txt"
python3 - "$app" <<'EOF'
import os, sys
for d in range(200):
    folder = os.path.join(sys.argv[1], "files", f"d{d:03}")
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, f"f{f:03}.txt"), "w") as out:
            out.write(f"{d} {f} " * 20)
EOF

title="Korbix Progress $run_id"
pack() {  # pack OUTPUT [OPTION...]
  local out=$1
  shift
  "$packer" pack "$app" Tool.exe -o "$scratch/$out" -q -l 3 --launcher "$build/test_launcher.exe" \
    --product "$title" --target "{TEMP}\\korbix-progress-$run_id-${out%.exe}" "$@"
}
pack shown.exe --progress
pack plain.exe

winpath() { echo "Z:$1" | tr / '\\'; }

# Each start gets a desktop of Wine's explorer of its own, on the display:
# a watcher first, then the exe, which a second explorer starts on that
# desktop (as a user would), so that the watcher does not stand between.
start_watched() {  # start_watched EXE NAME: the watcher's report on stdout
  local exe=$1 name=$2 desktop="korbix-progress-$run_id-$2"
  local report="$scratch/$name.report"
  rm -f "$report" "$report.ready"
  "$wine_bin" explorer "/desktop=$desktop,640x480" "$(winpath "$build/probe.exe")" watch_launcher "$title" \
    "$(basename "$exe")" "$(winpath "$report")" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 600); do [ -f "$report.ready" ] && break; sleep 0.1; done
  "$wine_bin" explorer "/desktop=$desktop,640x480" "$(winpath "$exe")" --sleep-ms=1500 </dev/null \
    >"$scratch/$name.out" 2>&1
  for _ in $(seq 1200); do [ -s "$report" ] && break; sleep 0.1; done
  tr -d '\r' <"$report" 2>/dev/null || echo "no report"
}

failures=0
expect() {  # expect LABEL WANTED GOT
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: wanted '$2', got '$3'"; failures=$((failures + 1)); fi
}

# user32 comes with shell32, which imports it: while the launcher imports
# shell32, user32 is in every start and only the window can be checked.
user32_own=yes
imports=$(x86_64-w64-mingw32-objdump -p "$build/test_launcher.exe")
grep -qi 'DLL Name: shell32' <<<"$imports" && user32_own=no
checked() {  # checked REPORT: the lines this launcher can be held to
  if [ "$user32_own" = yes ]; then echo "$1"; else echo "$1" | grep -v '^user32: '; fi
}

cold=$(start_watched "$scratch/shown.exe" cold)
expect "first start with --progress" "shown: yes" "$(echo "$cold" | grep '^shown: ')"
warm=$(start_watched "$scratch/shown.exe" warm)
expect "warm start with --progress" "$(checked $'shown: no\nuser32: not loaded')" "$(checked "$warm")"
plain=$(start_watched "$scratch/plain.exe" plain)
expect "first start without --progress" "$(checked $'shown: no\nuser32: not loaded')" "$(checked "$plain")"
[ "$user32_own" = yes ] || echo "note: the launcher imports shell32, which brings user32: not checked"
for name in cold warm plain; do
  expect "the main program ran after the $name start" yes "$(grep -q "data: progress" "$scratch/$name.out" && echo yes || echo no)"
done
[ "$failures" -eq 0 ] && echo "ok" || { echo "$failures failures"; exit 1; }
