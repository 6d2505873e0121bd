#!/usr/bin/env bash
# Regenerates obs.txt: simulates A + B <=> C with the true constants (kf = 2, kr = 0.5) using
# tarvo itself, then writes every second grid time with noise of about 1% added.
# Usage (from this folder, after building): bash generate_observations.sh [path/to/tarvo]
set -eu
tarvo=$(realpath "${1:-../../build/tarvo}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '2.0 A + B --> C\n0.5 C --> A + B\n' >"$work/mech.txt"
printf '0 0.25 4 100\n' >"$work/params.txt"
cp init.txt "$work/init.txt"
printf 'mech.txt params.txt init.txt truth.txt SIMULATE\n' >"$work/problem.txt"
(cd "$work" && "$tarvo" problem.txt >/dev/null)

# truth.txt: "time C B A" header (tab-separated), then one line per time. Keep t = 0.5, 1, ...;
# multiply each concentration by 1 + 0.01 * u with u uniform in [-1, 1] (fixed seed).
awk 'BEGIN { srand(20240501) }
  NR == 1 { for (i = 2; i <= NF; i++) col[$i] = i
            print "TIME A B C"; print "1 1 0.5 1"; next }
  $1 + 0 > 0 && (NR % 2) == 1 {
    printf "%.2f", $1
    split("A B C", names, " ")
    for (j = 1; j <= 3; j++) {
      v = $(col[names[j]]) * (1 + 0.01 * (2 * rand() - 1))
      printf " %.5e", v
    }
    printf "\n"
  }' "$work/truth.txt" >obs.txt
echo "wrote obs.txt"
