#!/usr/bin/env bash
# The whole test suite's time, as CI runs it (.ci/run), for commits side by
# side: each commit is cloned fresh from this repository into SCRATCH and
# runs on two cores of its own (the first on cores 0-1, the next on 2-3,
# ...), all at once, so that every one meets the same load. Prints each
# stage's start and the whole time, in seconds, and keeps every run's log
# with a time stamp on each line (SCRATCH/<N>-<commit>.log, N counting the
# commits from 1).
#   bash bench/suite.sh SCRATCH COMMIT [COMMIT...]
# A run takes 40 to 60 minutes on two cores of a 2 GHz Xeon.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: bench/suite.sh SCRATCH COMMIT [COMMIT...]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$1
shift
mkdir -p "$scratch"
cores=$(nproc)
[ $((2 * $#)) -le "$cores" ] || { echo "bench/suite.sh: $# runs need $((2 * $#)) cores, this machine has $cores" >&2; exit 2; }

# run_one NAME COMMIT CORES: the suite of COMMIT on CORES in SCRATCH/NAME;
# each line of its output behind the seconds since the start, and its
# status at the end.
run_one() {
  local commit=$2 cpus=$3 tree="$scratch/$1" log="$scratch/$1.log"
  rm -rf "$tree"
  git clone -q "$root" "$tree"
  git -C "$tree" checkout -q "$commit"
  local status=0 start=$SECONDS
  (cd "$tree" && taskset -c "$cpus" bash .ci/run) 2>&1 |
    perl -ne 'BEGIN { $| = 1; $start = time() } printf "%5d %s", time() - $start, $_' >"$log" || status=$?
  echo "whole $((SECONDS - start)) s, status $status" >>"$log"
}

pids=()
index=0
for commit in "$@"; do
  run_one "$((index + 1))-$commit" "$commit" "$((2 * index)),$((2 * index + 1))" &
  pids+=($!)
  index=$((index + 1))
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

# The stages as .ci/run names them ("== ..."), each with the second it began.
index=0
for commit in "$@"; do
  index=$((index + 1))
  log="$scratch/$index-$commit.log"
  echo "$commit: $(tail -n 1 "$log")"
  awk '$2 == "==" { name = $0; sub(/^ *[0-9]+ == /, "", name); printf "  %5d s  %s\n", $1, name }' "$log"
done
