#!/usr/bin/env bash
# Linear solvers side by side: runs the built tarvo with each --linear-solver choice on reference
# problems of bench/problems, REPEAT times each in a scratch copy, and prints per run the mean wall
# time, the exit status, the accuracy reached (scd, bench/problems/README.md) and the integrator's
# counters from the step trace's last line (steps, f evaluations, linear-solver setups, Newton
# iterations, corrector failures). SOLVERS and PROBLEMS (blank-separated) pick what runs; a
# solver is one more word in SOLVERS. For gmres the last column is the number of linear (GMRES)
# iterations, which the program does not print: it comes from one in-process run of the
# benchmark build/bench/linear_solver_counts_bench (made by `make bench`; "-" without it).
# Usage: bash bench/linear_solvers.sh [BINARY [REPEAT]]   (from anywhere in the repository)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$(dirname "${1:-$top/build/tarvo}")" && pwd)/$(basename "${1:-$top/build/tarvo}")
repeat=${2:-5}
solvers=${SOLVERS:-dense sparse band diag gmres}
counts_bench=$top/build/bench/linear_solver_counts_bench
problems=$top/bench/problems
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%-10s %-6s %10s %5s %6s %7s %8s %7s %8s %9s %9s\n' problem solver ms/run exit scd steps \
  f-evals setups newton conv-fails lin-iters
for name in ${PROBLEMS:-robertson pollu syn50 syn200}; do
  if [ ! -d "$problems/$name" ]; then
    echo "skipped: $name not present in $problems"
    continue
  fi
  for solver in $solvers; do
    dir=$scratch/${name}_$solver
    cp -r "$problems/$name" "$dir"
    (
      cd "$dir"
      status=0
      start=$(date +%s%N)
      for _ in $(seq "$repeat"); do
        "$binary" --linear-solver="$solver" problem.txt >stdout.txt 2>&1 || status=$?
      done
      end=$(date +%s%N)
      # One more run for the counters: the trace of a simulation ends with the running totals.
      "$binary" --linear-solver="$solver" --trace=trace.txt problem.txt >/dev/null 2>&1 || true
      scd=$(awk -v init=init.txt -f "$problems/scd.awk" ref.tsv out.tsv)
      linear=-
      if [ "$solver" = gmres ] && [ -x "$counts_bench" ]; then
        linear=$("$counts_bench" --benchmark_filter="^WholeRun/$name/gmres\$" \
          --benchmark_min_time=0 --benchmark_format=json 2>/dev/null |
          awk -F: '/"lin_iters"/ { gsub(/[ ,]/, "", $2); printf "%d", $2 }')
      fi
      awk -v p="$name" -v s="$solver" -v ns=$((end - start)) -v r="$repeat" -v st="$status" \
        -v scd="$scd" -v lin="${linear:--}" 'END {
          printf "%-10s %-6s %10.2f %5s %6s %7d %8d %7d %8d %9d %9s\n", p, s, ns / r / 1e6, st,
            scd, $1, $5, $6, $7, $9, lin }' trace.txt
    )
  done
done
