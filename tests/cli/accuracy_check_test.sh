#!/usr/bin/env bash
# accuracy_check_test.sh — --check on problems with a closed form: the digits it estimates for
# each species are within one of the true ones (from the closed form and the output file), it
# changes neither standard output nor the output file, it warns below 2 digits (--no-warnings
# silences only that), and a fit's JSON report carries the same estimates.
# Usage: bash accuracy_check_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

# A --> B at k = 1 from A = 1: A = exp(-t), B = 1 - exp(-t), on the grid 0, 1, ..., 6.
d="$work/decay"
make_problem "$d" "1.0 A --> B" "0 1 6 100" "A 1.0 1e-8"

# The true correct digits of each species in out.txt: the fewest over the times of
# -log10(|y - exact| / max(|exact|, atol)), as --check defines them (16 where they agree).
true_digits() {
  python3 - "$1" <<'PY'
import math, sys
rows = [line.split() for line in open(sys.argv[1])]
names = rows[0][1:]
exact = {"A": lambda t: math.exp(-t), "B": lambda t: 1.0 - math.exp(-t)}
for k, name in enumerate(names):
    fewest = 16.0
    for row in rows[1:]:
        t, y = float(row[0]), float(row[1 + k])
        e = abs(y - exact[name](t))
        if e > 0:
            fewest = min(fewest, max(0.0, -math.log10(e / max(abs(exact[name](t)), 1e-8))))
    print(name, "%.2f" % fewest)
PY
}

# The digits --check reported for each species, from standard error.
reported_digits() {
  sed -n 's/^tarvo: check:   \([A-Z]\) *\([0-9.]*\)  (fewest at t=.*/\1 \2/p' "$1"
}

for rtol in 1e-3 1e-5 1e-7; do
  run_in "$d" problem.txt 5000 0 $rtol
  cp "$d/stdout.txt" "$d/plain.stdout"
  cp "$d/out.txt" "$d/plain.out"
  run_in "$d" --check problem.txt 5000 0 $rtol
  problems=()
  [ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt")")
  cmp -s "$d/stdout.txt" "$d/plain.stdout" || problems+=("standard output changed")
  cmp -s "$d/out.txt" "$d/plain.out" || problems+=("the output file changed")
  truth=$(true_digits "$d/out.txt")
  got=$(reported_digits "$d/stderr.txt")
  [ "$(echo "$got" | wc -l)" = 2 ] || problems+=("not one line per species: $(cat "$d/stderr.txt")")
  while read -r name digits; do
    want=$(echo "$truth" | awk -v n="$name" '$1 == n { print $2 }')
    awk -v a="$digits" -v b="$want" 'BEGIN { d = a - b; exit !(d <= 1 && d >= -1) }' ||
      problems+=("$name: $digits digits estimated, $want true")
  done <<<"$got"
  # A warning exactly for the species under 2 digits.
  while read -r name digits; do
    if awk -v a="$digits" 'BEGIN { exit !(a < 2) }'; then
      grep -q "^tarvo: warning: check: $name has about" "$d/stderr.txt" ||
        problems+=("no warning for $name at $digits digits")
    elif grep -q "^tarvo: warning: check: $name " "$d/stderr.txt"; then
      problems+=("a warning for $name at $digits digits")
    fi
  done <<<"$got"
  case_verdict "--check at rtol $rtol ($(echo $got))" "${problems[@]}"
done

# --no-warnings leaves the estimates and drops only the warning.
run_in "$d" --check problem.txt 5000 0 1e-3
grep -v '^tarvo: warning: check:' "$d/stderr.txt" | grep -v '^tarvo: warning:' >"$d/estimates.txt"
run_in "$d" --check --no-warnings problem.txt 5000 0 1e-3
if cmp -s "$d/stderr.txt" "$d/estimates.txt" && [ -s "$d/estimates.txt" ]; then
  pass "--no-warnings keeps the estimates, drops the warning"
else
  fail "--no-warnings keeps the estimates, drops the warning" "$(diff "$d/estimates.txt" "$d/stderr.txt")"
fi

# In a fit, the check is of the final simulation and goes into the JSON report too.
f="$work/fit"
make_base_problem "$f"
printf '%s\n' "$fit_problem" >"$f/problem.txt"
run_in "$f" --check --report=r.json problem.txt 5000 0 1e-4
if [ "$(cat "$f/status.txt")" = 0 ] && python3 - "$f/r.json" "$f/stderr.txt" <<'PY'
import json, re, sys
check = json.load(open(sys.argv[1]))["check"]
said = {m.group(1): float(m.group(2)) for m in
        re.finditer(r"^tarvo: check:   (\S+) +([0-9.]+)  \(fewest at t=", open(sys.argv[2]).read(), re.M)}
assert check["tolerance_divisor"] == 10 and not check["failed"], check
assert {s["name"]: round(s["digits"], 1) for s in check["species"]} == said, (check, said)
assert check["worst"]["digits"] == min(s["digits"] for s in check["species"]), check
PY
then
  pass "the fit report carries the check"
else
  fail "the fit report carries the check" "status $(cat "$f/status.txt")"
fi

cli_finish
