#!/usr/bin/env bash
# The fit's methods compared: for examples/fit_reversible and bench/fits/five, the evaluations
# (from the fit summary) and the mean wall time per run of the pattern search, of lm on one
# thread and of lm on every hardware thread, and the final weighted sum of squares.
# Usage: bash bench/fit_methods.sh [BINARY [REPEAT]]   (from the top of the repository)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$(dirname "${1:-$top/build/tarvo}")" && pwd)/$(basename "${1:-$top/build/tarvo}")
repeat=${2:-20}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run() {  # NAME FOLDER LABEL OPTIONS...
  local name=$1 folder=$2 label=$3
  shift 3
  rm -rf "$scratch/$name"
  cp -r "$folder" "$scratch/$name"
  (
    cd "$scratch/$name"
    "$binary" "$@" --report=report.json problem.txt >/dev/null 2>summary.txt
    evaluations=$(awk '$1 == "evaluations" { print $2 }' summary.txt)
    ssr=$(sed -n 's/^  "sum_of_squares": \([^,]*\),$/\1/p' report.json)
    start=$(date +%s%N)
    for _ in $(seq "$repeat"); do "$binary" "$@" problem.txt >/dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v n="$name" -v l="$label" -v e="$evaluations" -v s="$ssr" -v ns=$((end - start)) \
      -v r="$repeat" 'BEGIN { printf "%-16s %-16s %6d evaluations %9.2f ms/run  SSR %.10e\n",
        n, l, e, ns / r / 1e6, s }'
  )
}

threads=$(nproc)
for problem in "fit_reversible $top/examples/fit_reversible" "five $top/bench/fits/five"; do
  read -r name folder <<<"$problem"
  run "$name" "$folder" hooke-jeeves
  run "$name" "$folder" "lm 1 thread" --fit-method=lm --threads=1
  run "$name" "$folder" "lm $threads threads" --fit-method=lm
  run "$name" "$folder" "lm 8 starts x1" --fit-method=lm --fit-starts=8 --threads=1
  run "$name" "$folder" "lm 8 starts x$threads" --fit-method=lm --fit-starts=8
done
