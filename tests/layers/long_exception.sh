#!/usr/bin/env bash
# The --windows-header check on an exception whose include stands at its
# top above far more than a pipe holds: it must still be found there.
#   long_exception.sh <check-portable.sh>
set -euo pipefail
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/entry"
{
  echo '#include <windows.h>'
  for _ in $(seq 20000); do echo '// a long entry file, read to its end'; done
} >"$root/entry/main.cpp"
bash "$1" --windows-header "$root" entry --except entry/main.cpp
