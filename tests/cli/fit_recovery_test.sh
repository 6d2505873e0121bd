#!/usr/bin/env bash
# fit_recovery_test.sh — end-to-end fit: the binary recovers the rate constants of A <=> B from
# noise-free observations computed from the closed-form solution.
# Usage: bash fit_recovery_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
#
# With A(0) = 1, B(0) = 0, A --> B at kf and B --> A at kr:
#   A(t) = Aeq + (1 - Aeq) exp(-(kf + kr) t),  Aeq = kr / (kf + kr),  B(t) = 1 - A(t).
# The fit starts from 1.7 and 0.6 and must end within 1e-4 relative of kf = 1 and kr = 0.25.
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
cd "$work" || exit 2

kf=1.0
kr=0.25
printf '1.7 A --> B *\n0.6 B --> A *\n' >mech.txt
printf '0 0.5 4 100\n-1 -1 -1\n' >params.txt
printf 'A 1 1e-10\nB 0 1e-10\n' >init.txt
printf 'mech.txt params.txt init.txt results.txt FIT obs.txt\n' >problem.txt
awk -v kf="$kf" -v kr="$kr" 'BEGIN {
  print "TIME A B"; print "1 1 1"
  k = kf + kr; aeq = kr / k
  for (i = 1; i <= 10; i++) {
    t = 0.4 * i; a = aeq + (1 - aeq) * exp(-k * t)
    printf "%.17g %.17g %.17g\n", t, a, 1 - a
  }
}' >obs.txt

"$tarvo" problem.txt >stdout.txt 2>stderr.txt
status=$?
[ "$status" -eq 0 ] || fail "exit status $status, expected 0"
grep -q '^ Least-squares fitting of the mechanism to 10 observations$' stdout.txt ||
  fail "no fitting line for 10 observations"
grep -q '^finished$' stdout.txt || fail "no closing finished"

# The two listing lines after "The new model is:" hold the fitted constants in list order.
fitted=$(awk '/The new model is:/ { after = 1; next } after && /-->/ { print $1 }' stdout.txt)
read -r -d '' got_kf got_kr <<<"$fitted"
check() {  # name, fitted, true
  awk -v got="$2" -v want="$3" 'BEGIN { d = (got - want) / want; if (d < 0) d = -d; exit !(d <= 1e-4) }' ||
    fail "$1 fitted $2, true value $3 (more than 1e-4 relative)"
}
check kf "${got_kf:-nan}" "$kf"
check kr "${got_kr:-nan}" "$kr"
# The final simulation: q = (4 - 0) / 0.5 = 8 bounds the steps to q + 1 = 9, so the header and
# the 10 grid times 0, 0.5, ..., 4.5.
lines=$(wc -l <results.txt)
[ "$lines" -eq 11 ] || fail "results.txt has $lines lines, expected 11"

if [ "$failed" -ne 0 ]; then
  echo "standard output was:"
  cat stdout.txt
  exit 1
fi
echo "ok   fit recovers kf $got_kf and kr $got_kr"
