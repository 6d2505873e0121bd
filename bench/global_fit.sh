#!/usr/bin/env bash
# global_fit.sh — the time of a global fit of N experiments (--experiments) on 1 thread against
# N threads, both methods: the 200-species synthetic network, two of its rate constants fitted,
# each experiment starting from another concentration of S001 and observing five species.
# Usage: bash bench/global_fit.sh [TARVO_BINARY [EXPERIMENTS]] (default build/tarvo, 8)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tarvo=$(realpath "${1:-$here/../build/tarvo}")
count=${2:-8}
work=$(mktemp -d /tmp/tarvo-global-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$here/problems/syn200/"{mech.txt,init.txt} "$work/"
cd "$work"
printf '0.0 2.0 40.0 20\n0.5 1e-6 50\n' >params.txt
# The true mechanism and the fitted one: the first two reactions adjustable, the fit starting
# 30 % above their constants.
awk 'BEGIN { n = 0 } /^[0-9.eE+-]+ / && n < 2 { n++; print $0 " *"; next } { print }' mech.txt >true.txt
awk 'BEGIN { n = 0 } /^[0-9.eE+-]+ / && n < 2 { n++; $1 = $1 * 1.3; print $0 " *"; next } { print }' \
  mech.txt >fit.txt
printf 'fit.txt params.txt init.txt out.txt FIT unused.txt\n' >problem.txt
: >experiments.txt
for e in $(seq 1 "$count"); do
  awk -v f="$e" '$1 == "S001" { $2 = $2 * (0.5 + 0.25 * f) } { print }' init.txt >"init$e.txt"
  printf 'true.txt params.txt init%s.txt sim%s.txt SIM\n' "$e" "$e" >"sim$e.problem"
  "$tarvo" --no-warnings "sim$e.problem" >/dev/null
  awk 'NR == 1 { printf "time"; for (i = 2; i <= 6; i++) printf ",%s", $i; print ""; next }
       NR > 2 { printf "%s", $1; for (i = 2; i <= 6; i++) printf ",%s", $i; print "" }' \
    "sim$e.txt" >"obs$e.csv"
  printf 'experiment name=e%s initial=init%s.txt observations=obs%s.csv\n' "$e" "$e" "$e" \
    >>experiments.txt
done
nproc_here=$(nproc)
echo "$count experiments of syn200 (200 species, 606 reactions, 2 constants), $nproc_here processors"
# The reference: each experiment fitted alone (the same evaluations), the slowest of them.
slowest=0
for e in $(seq 1 "$count"); do
  sed -n "${e}p" experiments.txt >alone.txt
  start=$(date +%s.%N)
  "$tarvo" --no-warnings --threads=1 --max-evaluations=40 --experiments=alone.txt problem.txt \
    >/dev/null 2>&1
  end=$(date +%s.%N)
  slowest=$(echo "$end - $start" | bc | awk -v s="$slowest" '{ print ($1 > s ? $1 : s) }')
done
printf '  hooke-jeeves  the slowest experiment alone  %6.2f s\n' "$slowest"
for method in hooke-jeeves lm; do
  for threads in 1 "$count"; do
    start=$(date +%s.%N)
    "$tarvo" --no-warnings --fit-method=$method --threads="$threads" --max-evaluations=40 \
      --experiments=experiments.txt problem.txt >"out-$method-$threads.txt" 2>"err-$method-$threads.txt"
    end=$(date +%s.%N)
    evaluations=$(awk '$1 == "evaluations" { print $2 }' "err-$method-$threads.txt")
    printf '  %-13s %2s threads  %6.2f s  (%s evaluations)\n' "$method" "$threads" \
      "$(echo "$end - $start" | bc)" "$evaluations"
  done
  if cmp -s "out-$method-1.txt" "out-$method-$count.txt"; then
    echo "  $method: the same standard output on 1 and $count threads"
  else
    echo "  $method: standard output DIFFERS between 1 and $count threads"
  fi
done
