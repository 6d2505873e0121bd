#!/usr/bin/env bash
# Whole-run timings: runs the built tarvo on each reference problem of bench/problems (simulation)
# and on the fit example, REPEAT times each in a scratch copy, and prints the mean wall time per
# run. PROBLEMS (blank-separated folder names) picks the problems; syn1000 is left out by default
# because one run of it takes seconds.
# Usage: bash bench/whole_runs.sh [BINARY [REPEAT]]   (from the top of the repository)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$(dirname "${1:-$top/build/tarvo}")" && pwd)/$(basename "${1:-$top/build/tarvo}")
repeat=${2:-20}
problems=$top/bench/problems
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

time_folder() {  # NAME FOLDER
  cp -r "$2" "$scratch/$1"
  (
    cd "$scratch/$1"
    start=$(date +%s%N)
    for _ in $(seq "$repeat"); do "$binary" problem.txt >/dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v n="$1" -v ns=$((end - start)) -v r="$repeat" \
      'BEGIN { printf "%-16s %9.3f ms/run\n", n, ns / r / 1e6 }'
  )
}

for name in ${PROBLEMS:-robertson e5 abc pollu syn50 syn200}; do
  if [ -d "$problems/$name" ]; then
    time_folder "$name" "$problems/$name"
  else
    echo "skipped: $name not present in $problems"
  fi
done
time_folder fit_reversible "$top/examples/fit_reversible"
