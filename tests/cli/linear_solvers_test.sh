#!/usr/bin/env bash
# linear_solvers_test.sh — every --linear-solver choice on the reference problems: standard
# output is the dense solver's (the specified output), and the output file reaches the dense
# solver's accuracy within half a digit, or the table says plainly why a solver is unsuited to a
# problem (then the run must still end cleanly: "finished", exit status 0 or 2).
# Usage: linear_solvers_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
problems="$fixtures/../../bench/problems"

# Significant correct digits of OUT against REF (bench/problems/README.md), the denominator
# floored at each species' absolute tolerance from INIT.
scd() { awk -v init="$3" -f "$problems/scd.awk" "$1" "$2"; }

# Runs problem $1 with solver $2 in its own copy; leaves the copy's path in $dir.
run_solver() {
  dir="$work/$1_$2"
  mkdir -p "$dir"
  cp "$problems/$1/"*.txt "$dir/"
  (cd "$dir" && "$tarvo" --linear-solver="$2" problem.txt >stdout.txt 2>stderr.txt; echo $? >status.txt)
}

# problem, solver, expectation: "accurate", or "unsuited: WHY".
# band takes the Jacobian's bandwidths in species order; in these mechanisms species far apart in
# the list react together, so the band with its room for fill-in is the whole matrix (abc's is
# narrow: mupper 1, mlower 0). Either way the band factorisation performs the dense one's
# operations on the elements that can be nonzero, and the dense one's further operations only add
# exact zeros, so the output file is the dense solver's byte for byte (checked as well).
# diag perturbs every species at once in its one extra evaluation of f, so a species' diagonal
# element also takes up the flows from the species that feed it; where a large species feeds a
# small one quickly, those swamp it.
# sparse factors I - gamma*J on the mechanism's pattern: the dense solver's accuracy, other bits.
# gmres preconditions on the right with that sparse factorisation, kept while the iterations (at
# most 5 per solve) converge quickly, so it is accurate wherever the sparse solver is.
table="
robertson band accurate
robertson diag unsuited: A (about 1) feeds B (about 1e-5), and with all species perturbed at once that flow swamps the diagonal element of B; Newton then converges only with tiny steps and the step limit ends the run (exit 2)
abc band accurate
abc diag accurate
pollu band accurate
pollu diag unsuited: stiff chemistry of radicals fed by species many orders larger, which swamp the diagonal elements as in Robertson's problem
syn50 band accurate
syn50 diag unsuited: fast reversible pairs between species of different sizes swamp the diagonal elements, and the step limit ends the run (exit 2)
robertson gmres accurate
abc gmres accurate
pollu gmres accurate
syn50 gmres accurate
robertson sparse accurate
abc sparse accurate
pollu sparse accurate
syn50 sparse accurate
"

while read -r p solver expectation; do
  [ -n "$p" ] || continue
  if [ ! -d "$problems/$p" ]; then
    echo "skip $p $solver: $p is not among the reference problems"
    continue
  fi
  [ -f "$work/${p}_dense/status.txt" ] || run_solver "$p" dense
  dense_dir="$work/${p}_dense"
  dense_scd=$(scd "$problems/$p/ref.tsv" "$dense_dir/out.tsv" "$dense_dir/init.txt")
  run_solver "$p" "$solver"
  status=$(cat "$dir/status.txt")
  got=$(scd "$problems/$p/ref.tsv" "$dir/out.tsv" "$dir/init.txt")
  name="$p with --linear-solver=$solver"
  if [ "$expectation" = accurate ]; then
    if [ "$status" != 0 ]; then
      fail "$name" "exit status $status"
    elif ! cmp -s "$dir/stdout.txt" "$dense_dir/stdout.txt"; then
      fail "$name" "standard output differs from the dense solver's"
    elif [ "$solver" = band ] && ! cmp -s "$dir/out.tsv" "$dense_dir/out.tsv"; then
      fail "$name" "output file differs from the dense solver's at full bandwidth"
    elif [ "$got" = none ] || ! awk -v s="$got" -v d="$dense_scd" 'BEGIN { exit !(s >= d - 0.5) }'; then
      fail "$name" "scd $got, dense $dense_scd"
    else
      pass "$name (scd $got, dense $dense_scd)"
    fi
  else
    if { [ "$status" = 0 ] || [ "$status" = 2 ]; } && [ "$(tail -n 1 "$dir/stdout.txt")" = finished ]; then
      pass "$name ends cleanly (exit $status, scd $got, dense $dense_scd); ${expectation}"
    else
      fail "$name" "exit status $status, last line $(tail -n 1 "$dir/stdout.txt")"
    fi
  fi
done <<<"$table"

cli_finish
