#!/usr/bin/env bash
# Whole-run timing of large inputs: generates a mechanism of REACTIONS reactions over SPECIES
# species (a chain of isomerisations through every species, then random exchanges A + B --> C + D,
# one name in 50 carrying '@'), an initial values file naming every species, and parameters with
# no output step, so that the run reads, lists, compiles, writes the start line and ends without
# integrating. Prints the wall time of each BINARY given (default build/tarvo), REPEAT runs each.
# Usage: bash bench/big_inputs.sh [BINARY...]   (from the top of the repository)
#        REACTIONS=100000 SPECIES=20000 REPEAT=3 are the defaults; KEEP=DIR writes the inputs and
#        the last run's outputs (stdout.txt, stderr.txt, out.tsv) into DIR and keeps them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
reactions=${REACTIONS:-100000}
species=${SPECIES:-20000}
repeat=${REPEAT:-3}
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  scratch=$(cd "$KEEP" && pwd)
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi

awk -v n="$species" -v m="$reactions" -v mech="$scratch/mech.txt" -v init="$scratch/init.txt" '
  function name(i) { return (i % 50 == 49) ? "M" i "@" : "S" i }
  BEGIN {
    srand(4711)
    print "generated mechanism: " m " reactions over " n " species" > mech
    for (i = 0; i < n; i++)
      printf "1.0e%d %s --> %s\n", int(rand() * 10) - 3, name(i), name((i + 1) % n) > mech
    for (r = n; r < m; r++)
      printf "1.0e%d %s + %s --> %s + %s\n", int(rand() * 10) - 3, name(int(rand() * n)),
        name(int(rand() * n)), name(int(rand() * n)), name(int(rand() * n)) > mech
    for (i = 0; i < n; i++)
      printf "%s %.3f 1e-10\n", name(i), (i % 7) / 7.0 > init
  }' </dev/null
printf '0.0 1.0 1.0 0\n' >"$scratch/params.txt"
printf 'mech.txt params.txt init.txt out.tsv SIM\n' >"$scratch/problem.txt"

if [ $# -eq 0 ]; then set -- "$top/build/tarvo"; fi
for binary in "$@"; do
  binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
  (
    cd "$scratch"
    start=$(date +%s%N)
    for _ in $(seq "$repeat"); do "$binary" problem.txt >stdout.txt 2>stderr.txt; done
    end=$(date +%s%N)
    lines=$(wc -l <stdout.txt)
    awk -v b="$binary" -v ns=$((end - start)) -v r="$repeat" -v l="$lines" -v m="$reactions" \
      -v n="$species" 'BEGIN { printf "%s: %d reactions, %d species: %.3f s/run (%d lines of standard output)\n", b, m, n, ns / r / 1e9, l }'
  )
done
