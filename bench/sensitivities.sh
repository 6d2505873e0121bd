#!/usr/bin/env bash
# The cost of forward sensitivities: the five-constant lm fit of bench/fits/five with the Jacobian
# from sensitivities and from differences (integrations from the fit summary, final weighted sum
# of squares, one thread, the start check off), then the syn200 integration with 10 sensitivities
# against the one without (bench/sensitivity_bench, built with -DTARVO_BENCH=ON).
# Usage: bash bench/sensitivities.sh [BUILD_DIR]   (from the top of the repository)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cp -r "$top/bench/fits/five" "$scratch/five"
for jacobian in sensitivities differences; do
  (
    cd "$scratch/five"
    "$build/tarvo" --fit-method=lm --fit-jacobian=$jacobian --threads=1 --fit-starts=1 \
      problem.txt >/dev/null 2>summary.txt
    evaluations=$(awk '$1 == "evaluations" { print $2 }' summary.txt)
    ssr=$(awk '$1 == "weighted" { print $5 }' summary.txt)
    printf 'five, lm, Jacobian from %-13s %4d integrations  SSR %s\n' "$jacobian" "$evaluations" "$ssr"
  )
done
# The medians of REPS repetitions (default 9), and each one's ratio to the integration without
# sensitivities with the same solver: the cost of the sensitivities in integrations.
"$build/bench/sensitivity_bench" --benchmark_repetitions="${REPS:-9}" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '$1 ~ /_median"$/ {
    split($1, part, "[:/]"); sens = part[3] + 0; solver = part[5] + 0
    time[solver, sens] = $3
  }
  END {
    split("dense sparse gmres", name, " ")
    printf "syn200, 10 rate constants, median ms (ratio to the integration without)\n"
    printf "%-8s %10s %22s %22s\n", "solver", "without", "state error control", "full error control"
    for (k = 0; k <= 2; k++) {
      base = time[k, 0]
      printf "%-8s %10.1f %14.1f (%4.2fx) %14.1f (%4.2fx)\n", name[k + 1], base,
             time[k, 1], time[k, 1] / base, time[k, 2], time[k, 2] / base
    }
  }'
