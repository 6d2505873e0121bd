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
"$build/bench/sensitivity_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E '^Benchmark|_median'
