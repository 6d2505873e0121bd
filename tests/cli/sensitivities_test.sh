#!/usr/bin/env bash
# sensitivities_test.sh — --sensitivities=FILE and --fit-jacobian end to end:
#   - the coefficients of A --> B beside C --> D against their closed forms (d ln A / d ln k1 =
#     -k1 t), empty where a species is below its absolute tolerance, and the summary's ranking;
#   - standard output and the output file are those of the run without the option; after a fit
#     the coefficients are those of the fitted constants;
#   - refusals: a malformed --fit-jacobian, a sensitivities file that is an input file, a folder
#     that does not exist (before anything is integrated).
source "$(dirname "$0")/lib.sh"
cli_start "$@"

mech='0.5 A --> B
2.0 C --> D'
make_problem "$work/small" "$mech" "0.0 1.0 4.0 4" 'A 1.0 1e-12
C 2.0 1e-12
B 0.0 1e-12
D 0.0 1e-12'
run_in "$work/small" problem.txt
cp "$work/small/stdout.txt" "$work/small/plain.stdout"
cp "$work/small/out.txt" "$work/small/plain.out"
run_in "$work/small" --sensitivities=sens.csv problem.txt
problems=()
[ "$(cat "$work/small/status.txt")" = 0 ] || problems+=("exit status $(cat "$work/small/status.txt")")
cmp -s "$work/small/stdout.txt" "$work/small/plain.stdout" || problems+=("standard output differs")
cmp -s "$work/small/out.txt" "$work/small/plain.out" || problems+=("output file differs")
[ "$(head -1 "$work/small/sens.csv")" = "time,species,reaction,coefficient" ] ||
  problems+=("header $(head -1 "$work/small/sens.csv")")
[ "$(wc -l <"$work/small/sens.csv")" -eq $((1 + 5 * 4 * 2)) ] ||
  problems+=("$(wc -l <"$work/small/sens.csv") lines")
grep -qx '0,B,1,' "$work/small/sens.csv" || problems+=("B at t = 0 has a coefficient")
# d ln A / d ln k1 = -0.5 t and d ln C / d ln k2 = -2 t; across the pairs 0.
awk -F, 'NR > 1 && $4 != "" {
  want = "x"
  if ($2 == "A" && $3 == 1) want = -0.5 * $1
  if ($2 == "C" && $3 == 2) want = -2.0 * $1
  if (($2 == "A" || $2 == "B") && $3 == 2) want = 0
  if (($2 == "C" || $2 == "D") && $3 == 1) want = 0
  # The default tolerances (reltol 1e-6): within 100 times that, relative.
  tol = 1e-4 * (want < 0 ? -want : want) + 1e-9
  if (want != "x" && ($4 - want > tol || want - $4 > tol)) { print; bad = 1 }
} END { exit bad }' "$work/small/sens.csv" >"$work/small/bad.txt" ||
  problems+=("coefficients off their closed forms: $(head -3 "$work/small/bad.txt")")
grep -q '^  A$' "$work/small/stderr.txt" && grep -q '^    at the end: reaction 1 (A --> B) 2, reaction 2 (C --> D) 0$' \
  "$work/small/stderr.txt" || problems+=("summary: $(cat "$work/small/stderr.txt")")
case_verdict "coefficients of two first-order pairs, the table and the summary" "${problems[@]}"

# After a fit: the coefficients belong to the fitted constant (d ln A / d ln k = -k t).
mkdir -p "$work/fit"
printf '1.0 A --> B *\n' >"$work/fit/mech.txt"
printf '0.0 1.0 2.0 2\n0.5 1e-10 200\n' >"$work/fit/params.txt"
printf 'A 1.0 1e-12\nB 0.0 1e-12\n' >"$work/fit/init.txt"
printf 'TIME A B\n1 1 1\n' >"$work/fit/obs.txt"
awk 'BEGIN { for (t = 0.5; t <= 2.0; t += 0.5) printf "%g %.12g %.12g\n", t, exp(-0.3 * t), 1 - exp(-0.3 * t) }' \
  >>"$work/fit/obs.txt"
printf 'mech.txt params.txt init.txt out.txt FIT obs.txt\n' >"$work/fit/problem.txt"
run_in "$work/fit" --fit-method=lm --sensitivities=sens.csv problem.txt
problems=()
[ "$(cat "$work/fit/status.txt")" = 0 ] || problems+=("exit status $(cat "$work/fit/status.txt")")
coefficient=$(awk -F, '$1 == 2 && $2 == "A" { print $4 }' "$work/fit/sens.csv")
awk -v c="$coefficient" 'BEGIN { exit !(c + 0.6 < 1e-4 && -0.6 - c < 1e-4) }' ||
  problems+=("d ln A / d ln k at t = 2 is $coefficient, not -0.6")
case_verdict "after a fit: the fitted constant's coefficients" "${problems[@]}"

# Refusals, each with one line on standard error and exit status 1.
run_in "$work/small" --fit-jacobian=exact problem.txt
grep -q '^tarvo: malformed option --fit-jacobian=exact' "$work/small/stderr.txt" &&
  [ "$(cat "$work/small/status.txt")" = 1 ] && pass "a malformed --fit-jacobian is refused" ||
  fail "a malformed --fit-jacobian is refused" "$(cat "$work/small/stderr.txt")"
run_in "$work/small" --sensitivities=mech.txt problem.txt
grep -q '^tarvo: could not use sensitivities file mech.txt: it is also the mechanism file$' \
  "$work/small/stderr.txt" && [ "$(cat "$work/small/status.txt")" = 1 ] &&
  [ "$(cat "$work/small/mech.txt")" = "$mech" ] && pass "an input file as sensitivities file is refused" ||
  fail "an input file as sensitivities file is refused" "$(cat "$work/small/stderr.txt")"
run_in "$work/small" --sensitivities=no/such/folder/s.csv problem.txt
grep -q '^tarvo: could not write sensitivities file no/such/folder/s.csv: ' "$work/small/stderr.txt" &&
  [ "$(cat "$work/small/status.txt")" = 1 ] && ! grep -q finished "$work/small/stdout.txt" &&
  pass "an unwritable sensitivities file is refused before the run" ||
  fail "an unwritable sensitivities file is refused before the run" "$(cat "$work/small/stderr.txt")"

cli_finish
