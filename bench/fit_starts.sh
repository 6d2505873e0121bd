#!/usr/bin/env bash
# The fit's methods from poor starts: for each network of bench/fits (parallel, consecutive,
# reversible, competing, five) and each start (every true constant 10x high, 10x low, mixed both
# ways, and 100x off with --fit-starts=8 for lm), the weighted sum of squares reached, the
# evaluations, the wall time, why the search stopped and whether it converged.
# Usage: bash bench/fit_starts.sh [BINARY [METHODS]]   (from the top of the repository; METHODS
# a blank-separated subset of "lm hooke-jeeves lm-starts", default all three)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$(dirname "${1:-$top/build/tarvo}")" && pwd)/$(basename "${1:-$top/build/tarvo}")
methods=${2:-lm hooke-jeeves lm-starts}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

factors() {  # START CONSTANTS
  local i
  for i in $(seq "$2"); do
    case $1 in
      high) printf '10 ' ;;
      low) printf '0.1 ' ;;
      mixed) [ $((i % 2)) = 1 ] && printf '10 ' || printf '0.1 ' ;;
      mixedr) [ $((i % 2)) = 1 ] && printf '0.1 ' || printf '10 ' ;;
      high100) printf '100 ' ;;
      low100) printf '0.01 ' ;;
      mixed100) [ $((i % 2)) = 1 ] && printf '100 ' || printf '0.01 ' ;;
    esac
  done
}

run() {  # NET START LABEL OPTIONS...
  local net=$1 start=$2 label=$3
  shift 3
  local d="$scratch/run"
  rm -rf "$d" && mkdir -p "$d"
  cp "$top/bench/fits/$net"/{init.txt,obs.txt} "$d/"
  local n
  n=$(grep -c -- '-->' "$top/bench/fits/$net/mech_true.txt")
  awk -v f="$(factors "$start" "$n")" 'BEGIN { split(f, fa, " ") } /-->/ { ++i; $1 = $1 * fa[i] }
    { print }' "$top/bench/fits/$net/mech_true.txt" >"$d/mech.txt"
  printf '0 0.5 10 20\n0.5 1e-8 100\n' >"$d/params.txt"
  printf 'mech.txt params.txt init.txt results.txt FIT obs.txt\n' >"$d/problem.txt"
  (
    cd "$d"
    t0=$(date +%s%N)
    "$binary" "$@" --report=report.json problem.txt >/dev/null 2>err.txt || true
    t1=$(date +%s%N)
    ssr=$(sed -n 's/^  "sum_of_squares": \([^,]*\),$/\1/p' report.json)
    evaluations=$(awk '$1 == "evaluations" { print $2 }' err.txt)
    stop=$(sed -n 's/^   stopped *//p' err.txt)
    converged=$(sed -n 's/^   converged *\([a-z]*\).*/\1/p' err.txt)
    printf '%-12s %-9s %-13s %.9e %6s %7.3f s  %-4s %s\n' "$net" "$start" "$label" "$ssr" \
      "$evaluations" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')" \
      "${converged:--}" "$stop"
  )
}

printf '%-12s %-9s %-13s %-15s %6s %9s  %-4s %s\n' network start method "sum of squares" evals \
  time conv stopped
for net in parallel consecutive reversible competing five; do
  for method in $methods; do
    case $method in
      lm) for s in high low mixed mixedr; do run "$net" "$s" lm --fit-method=lm --threads=1; done ;;
      hooke-jeeves) for s in high low mixed mixedr; do run "$net" "$s" hooke-jeeves; done ;;
      lm-starts)
        for s in high100 low100 mixed100; do
          run "$net" "$s" "lm 8 starts" --fit-method=lm --fit-starts=8
        done
        ;;
    esac
  done
done
