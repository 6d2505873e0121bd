#!/usr/bin/env bash
# gmres_test.sh — --linear-solver=gmres on the reference problems: standard output is the dense
# run's byte for byte, and the results reach the dense solver's accuracy within 0.5 significant
# digits; on a problem the solver does not suit it stops cleanly (exit status 2, "Zarn failed")
# instead of reporting a wrong result as success.
# Usage: gmres_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
tarvo=$(realpath "$1")
fixtures=$(realpath "$2")
work=$3
problems="$fixtures/../../bench/problems"
rm -rf "$work"
mkdir -p "$work"
passed=0
failed=0

pass() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# Significant correct digits of $2/out.tsv against $1/ref.tsv (bench/problems/README.md).
scd_of() { awk -v init="$2/init.txt" -f "$problems/scd.awk" "$1/ref.tsv" "$2/out.tsv"; }

run_with() {
  local dir=$1 solver=$2
  mkdir -p "$dir"
  cp "$problems/$p/"*.txt "$dir/"
  (cd "$dir" && "$tarvo" --linear-solver="$solver" problem.txt >stdout.txt 2>stderr.txt
    echo $? >status.txt)
}

# Problem, and why the solver does not suit it (empty: it suits). syn50 is a network of fast
# reversible pairs: the diagonal preconditioner misses the coupling within each pair, so at any
# step size where the pair is stiff five GMRES iterations do not converge, the steps stay at the
# size of the fastest reaction's time scale and the step limit is reached.
while IFS='|' read -r p unsuited; do
  if [ ! -d "$problems/$p" ]; then
    echo "SKIP reference problem $p: bench/problems/$p is absent from this clone"
    continue
  fi
  run_with "$work/$p/dense" dense
  run_with "$work/$p/gmres" gmres
  dense_status=$(cat "$work/$p/dense/status.txt")
  status=$(cat "$work/$p/gmres/status.txt")
  dense_scd=$(scd_of "$problems/$p" "$work/$p/dense")
  scd=$(scd_of "$problems/$p" "$work/$p/gmres")
  if [ "$status" = 0 ]; then
    # Standard output holds no integrated numbers: it must be the dense run's exactly.
    if ! cmp -s "$work/$p/dense/stdout.txt" "$work/$p/gmres/stdout.txt"; then
      fail "gmres on $p" "standard output differs from the dense run's"
    elif [ "$dense_status" = 0 ] && awk -v s="$scd" -v d="$dense_scd" 'BEGIN { exit !(s >= d - 0.5) }'; then
      pass "gmres on $p: scd $scd, dense $dense_scd"
    else
      fail "gmres on $p" "scd $scd, dense $dense_scd (within 0.5 expected)"
    fi
  elif [ -n "$unsuited" ] && [ "$status" = 2 ] &&
    grep -q "^Zarn failed, flag=" "$work/$p/gmres/stdout.txt" &&
    [ "$(tail -n 1 "$work/$p/gmres/stdout.txt")" = finished ]; then
    pass "gmres on $p stops cleanly, as expected: unsuited ($unsuited)"
  else
    fail "gmres on $p" "exit status $status$([ -n "$unsuited" ] || echo ' on a problem it suits')"
  fi
done <<'EOF'
robertson|
abc|
pollu|
syn50|a network of fast reversible pairs
EOF

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
