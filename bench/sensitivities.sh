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
# REPS repetitions of each case (default 15), the cases interleaved at random so that a slow
# spell of the machine falls on all of them alike; the fastest and the median time of each, and
# their ratios to the integration without sensitivities with the same solver: the cost of the
# sensitivities in integrations.
"$build/bench/sensitivity_bench" --benchmark_repetitions="${REPS:-15}" \
  --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR > 1 && $1 !~ /_(mean|median|stddev|cv)"$/ {
    split($1, part, "[:/]"); key = (part[3] + 0) * 10 + (part[5] + 0)
    runs[key] = runs[key] " " $3
  }
  function sorted(list, out,   n, i, j, v) {
    n = split(list, out, " ")
    for (i = 2; i <= n; i++) {
      v = out[i] + 0
      for (j = i - 1; j >= 1 && out[j] + 0 > v; j--) out[j + 1] = out[j]
      out[j + 1] = v
    }
    return n
  }
  END {
    split("dense sparse gmres", name, " ")
    printf "syn200, 10 rate constants: fastest / median ms, and the ratio to the integration without\n"
    printf "%-7s %14s %30s %30s\n", "solver", "without", "state error control", "full error control"
    for (k = 0; k <= 2; k++) {
      for (c = 0; c <= 2; c++) {
        n = sorted(runs[c * 10 + k], t)
        lo[c] = t[1]; mid[c] = (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
      }
      printf "%-7s %6.1f / %5.1f", name[k + 1], lo[0], mid[0]
      for (c = 1; c <= 2; c++)
        printf "   %6.1f / %5.1f (%4.2fx / %4.2fx)", lo[c], mid[c], lo[c] / lo[0], mid[c] / mid[0]
      printf "\n"
    }
  }'
