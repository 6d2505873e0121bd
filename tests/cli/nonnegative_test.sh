#!/usr/bin/env bash
# nonnegative_test.sh — --nonnegative on a mechanism built to overshoot (tests/fixtures/overshoot:
# 150 species oxidised away through ten decades by radicals that are destroyed fast, every
# absolute tolerance 1e-3, relative tolerance 1e-3). Without the option the output goes far
# below minus the absolute tolerance; with it no value in the output file is below -1e-3, with
# every linear solver that can integrate the mechanism, and the run succeeds.
# Usage: bash nonnegative_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

d="$work/overshoot"
cp -r "$fixtures/overshoot" "$d"

# The smallest value of out.txt as a multiple of the absolute tolerance 1e-3.
lowest() { awk 'NR > 1 { for (i = 2; i <= NF; i++) if ($i / 1e-3 < m) m = $i / 1e-3 } END { print m + 0 }' "$d/out.txt"; }

for solver in dense sparse gmres band; do
  run_in "$d" --no-warnings --atol=1e-3 --linear-solver=$solver problem.txt 50000 0 1e-3
  free=$(lowest)
  run_in "$d" --no-warnings --atol=1e-3 --linear-solver=$solver --nonnegative problem.txt 50000 0 1e-3
  held=$(lowest)
  problems=()
  [ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt")")
  awk -v m="$held" 'BEGIN { exit !(m >= -1) }' || problems+=("a value at $held times -atol")
  case_verdict "$solver: lowest value $free x atol without --nonnegative, $held x atol with it" "${problems[@]}"
done
# The mechanism does overshoot: without the option the dense solver goes below -atol.
run_in "$d" --no-warnings --atol=1e-3 problem.txt 50000 0 1e-3
if awk -v m="$(lowest)" 'BEGIN { exit !(m < -1) }'; then
  pass "the fixture overshoots without --nonnegative"
else
  fail "the fixture overshoots without --nonnegative" "lowest $(lowest) x atol"
fi

cli_finish
