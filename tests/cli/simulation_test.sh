#!/usr/bin/env bash
# simulation_test.sh — end-to-end checks of simulation mode that need numbers rather than exact
# bytes: accuracy against closed-form solutions and published values, the reference problems,
# the failure of a step limit that is too small, and the step trace option.
# Usage: simulation_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
problems="$fixtures/../../bench/problems"

# Compares the output file with a closed form. $1 case name, $2 folder, $3 awk expression of the
# expected value of column name "col" at time "t" (awk variables), $4 relative tolerance, $5
# absolute floor. Every value line and every species column is checked.
check_closed_form() {
  local name=$1 dir=$2 expr=$3 rel=$4 floor=$5
  local verdict
  verdict=$(awk -v rel="$rel" -v floor="$floor" '
    function expected(col, t) { return '"$expr"' }
    NR == 1 { n = split($0, names, "\t"); next }
    {
      t = $1; lines++
      for (i = 2; i <= NF; i++) {
        ref = expected(names[i], t); err = $i - ref; if (err < 0) err = -err
        mag = ref < 0 ? -ref : ref
        if (err > rel * mag + floor) { printf "t=%s %s=%s expected %.9g\n", t, names[i], $i, ref; bad = 1; exit }
      }
    }
    END { if (!bad && lines == 0) print "no value lines"; else if (!bad) print "OK" }' "$dir/out.txt")
  if [ "$verdict" = OK ]; then pass "$name"; else fail "$name" "$verdict"; fi
}

# First-order decay A --> B: [A] = exp(-k t), [B] = 1 - [A].
d="$work/decay"
make_problem "$d" "0.7 A --> B" "0 0.5 5 100" "A 1.0 1e-8"
run_in "$d" problem.txt
check_closed_form "first-order decay A --> B" "$d" \
  'col == "A" ? exp(-0.7 * t) : 1 - exp(-0.7 * t)' 1e-4 1e-7

# Second order A + A --> B: [A] = A0 / (1 + 2 k A0 t), [B] = (A0 - [A]) / 2.
d="$work/dimer"
make_problem "$d" "0.5 A + A --> B" "0 1 20 100" "A 2.0 1e-8"
run_in "$d" problem.txt
check_closed_form "second-order A + A --> B" "$d" \
  'col == "A" ? 2 / (1 + 2 * 0.5 * 2 * t) : (2 - 2 / (1 + 2 * 0.5 * 2 * t)) / 2' 1e-4 1e-7

# Consecutive A --> B --> C with k1 = 1, k2 = 3.
d="$work/consecutive"
make_problem "$d" "1.0 A --> B
3.0 B --> C" "0 0.25 6 100" "A 1.0 1e-8"
run_in "$d" problem.txt
check_closed_form "consecutive A --> B --> C" "$d" \
  'col == "A" ? exp(-t) : (col == "B" ? (exp(-t) - exp(-3 * t)) / 2 : 1 - exp(-t) - (exp(-t) - exp(-3 * t)) / 2)' \
  1e-4 1e-7

# Robertson at t = 40 (published values 0.7158271, 9.185535e-6, 0.2841637).
d="$work/robertson40"
make_problem "$d" "0.04 A --> B
3e7 B + B --> B + C
1e4 B + C --> A + C" "0 40 40 1" "A 1.0 1e-8
B 0.0 1e-14
C 0.0 1e-8"
run_in "$d" problem.txt
verdict=$(awk 'NR == 1 { split($0, names, "\t"); next }
  $1 == "4.000000e+01" {
    ref["A"] = 0.7158271; ref["B"] = 9.185535e-6; ref["C"] = 0.2841637
    for (i = 2; i <= NF; i++) { err = ($i - ref[names[i]]) / ref[names[i]]; if (err < 0) err = -err
      if (err > 1e-4) { print names[i] "=" $i; bad = 1 } }
    seen = 1 }
  END { if (!seen) print "no line at t=40"; else if (!bad) print "OK" }' "$d/out.txt")
[ "$verdict" = OK ] && pass "Robertson at t = 40" || fail "Robertson at t = 40" "$verdict"

# The reference problems: significant correct digits against the independent reference, the
# denominator floored at each species' absolute tolerance.
for p in robertson e5 abc pollu syn50; do
  d="$work/ref_$p"
  mkdir -p "$d"
  cp "$problems/$p/"*.txt "$d/"
  run_in "$d" problem.txt
  scd=$(awk -v init="$d/init.txt" -f "$problems/scd.awk" "$problems/$p/ref.tsv" "$d/out.tsv")
  if [ "$scd" != none ] && awk -v s="$scd" 'BEGIN { exit !(s >= 4.0) }'; then
    pass "reference problem $p (scd $scd)"
  else
    fail "reference problem $p" "scd $scd (at least 4.0 expected)"
  fi
done

# The sparse linear solvers on the larger reference problems: sparse and gmres (preconditioned
# by the sparse factorisation) reach at least 4 digits, within 0.3 digits of the dense solver;
# auto is sparse for syn50 and gmres for syn200. The default dense solver names the faster
# choices on standard error for syn200 (standard output unchanged), not for syn50; a solver named
# explicitly gets no note.
scd_of() {  # folder with out.tsv, problem name
  awk -v init="$1/init.txt" -f "$problems/scd.awk" "$problems/$2/ref.tsv" "$1/out.tsv"
}
for case in "syn50 sparse 0" "syn200 gmres 1"; do
  read -r p auto_choice notes <<<"$case"
  d="$work/sparse_$p"
  mkdir -p "$d"
  cp "$problems/$p/"*.txt "$d/"
  run_in "$d" problem.txt
  dense_scd=$(scd_of "$d" "$p")
  cp "$d/stdout.txt" "$d/dense_stdout.txt"
  note=$(cat "$d/stderr.txt")
  verdict=""
  verdict_scd=""
  for solver in sparse gmres; do
    run_in "$d" --linear-solver=$solver problem.txt
    got=$(scd_of "$d" "$p")
    cp "$d/out.tsv" "$d/${solver}_out.tsv"
    if [ "$(cat "$d/status.txt")" != 0 ] || [ -s "$d/stderr.txt" ] ||
      ! cmp -s "$d/stdout.txt" "$d/dense_stdout.txt" ||
      ! awk -v s="$got" -v d="$dense_scd" 'BEGIN { exit !(s >= 4.0 && s >= d - 0.3) }'; then
      verdict="$verdict $solver: scd $got, status $(cat "$d/status.txt");"
    fi
    verdict_scd="$verdict_scd $solver $got"
  done
  run_in "$d" --linear-solver=auto problem.txt
  cmp -s "$d/out.tsv" "$d/${auto_choice}_out.tsv" || verdict="$verdict auto is not $auto_choice;"
  if [ -z "$verdict" ]; then
    pass "sparse, gmres and auto solvers on $p (dense scd $dense_scd;$verdict_scd)"
  else
    fail "sparse solvers on $p" "$verdict"
  fi
  if [ "$(printf '%s' "$note" | grep -c 'linear-solver=sparse, gmres or auto')" = "$notes" ] &&
    [ "$(printf '%s' "$note" | grep -c '')" = "$notes" ]; then
    pass "the default solver on $p: $notes note(s) on standard error"
  else
    fail "note on $p" "standard error: $note"
  fi
done
# Below the crossover auto keeps the dense solver: the bytes of the default run; a dense solver
# named explicitly gets no note.
d="$work/sparse_auto_small"
mkdir -p "$d"
cp "$problems/robertson/"*.txt "$d/"
run_in "$d" problem.txt
cp "$d/out.tsv" "$d/dense_out.txt"
run_in "$d" --linear-solver=auto problem.txt
auto_small=$(cmp -s "$d/out.tsv" "$d/dense_out.txt" && echo same)
d="$work/sparse_syn200"
run_in "$d" --linear-solver=dense problem.txt
if [ "$auto_small" = same ] && [ ! -s "$d/stderr.txt" ]; then
  pass "auto is dense for a small mechanism; an explicit dense solver gets no note"
else
  fail "auto on a small mechanism" "auto: $auto_small; stderr: $(cat "$d/stderr.txt")"
fi

# A step limit of 1 cannot reach the first output time: "Zarn failed, flag=-3." after the
# integrator's message, the line of the time reached, and still "finished", but with status 2.
d="$work/steplimit"
make_problem "$d" "1.0 A --> B" "0 1 2 100" "A 1.0 1e-8"
run_in "$d" problem.txt 1
if grep -q "^Zarn-- At t=.*, mxstep=1 steps taken on this call before$" "$d/stdout.txt" &&
  grep -qx "Zarn failed, flag=-3." "$d/stdout.txt" && [ "$(tail -n 1 "$d/stdout.txt")" = finished ] &&
  [ "$(cat "$d/status.txt")" = 2 ] && [ "$(wc -l <"$d/out.txt")" -eq 3 ]; then
  pass "step limit too small"
else
  fail "step limit too small" "$(cat "$d/status.txt") $(tail -n 4 "$d/stdout.txt")"
fi

# --trace=FILE appends one line per successful step; standard output is unchanged by it.
d="$work/trace"
make_problem "$d" "1.0 A --> B" "0 1 2 100" "A 1.0 1e-8"
run_in "$d" problem.txt
cp "$d/stdout.txt" "$d/plain_stdout.txt"
cp "$d/out.txt" "$d/plain_out.txt"
run_in "$d" --trace=steps.txt problem.txt
first=$(wc -l <"$d/steps.txt")
run_in "$d" --trace=steps.txt problem.txt
second=$(wc -l <"$d/steps.txt")
if cmp -s "$d/stdout.txt" "$d/plain_stdout.txt" && cmp -s "$d/out.txt" "$d/plain_out.txt" &&
  [ "$first" -gt 0 ] && [ "$second" -eq $((2 * first)) ] &&
  awk 'NF != 9 || $1 != NR { exit 1 }' <(head -n "$first" "$d/steps.txt"); then
  pass "step trace option"
else
  fail "step trace option" "lines $first then $second"
fi

cli_finish
