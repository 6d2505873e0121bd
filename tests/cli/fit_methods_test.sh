#!/usr/bin/env bash
# fit_methods_test.sh — the fit's methods, summary, report and options, end to end:
#   - the pattern search's standard output, output file and step trace are the same bytes with
#     and without --report;
#   - lm reaches the pattern search's optimum (sum of squares within 1e-6 relative) with at most
#     a fifth of its evaluations, on the reversible example and on A --> B --> C from starts 3x
#     high, 3x low and mixed;
#   - lm gives the same bytes with 1 and with 4 threads (fitted constants, report, messages);
#   - the summary on standard error, the evaluation limit, --quiet-probes, --fit-starts;
#   - malformed fit options and an lm start at 0 are refused with one line.
# Usage: bash fit_methods_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
examples=$(realpath "$fixtures/../../examples")
bits="$fixtures/fit_trace_bits"
cd "$work" || exit 2

# The value of a "key": value line of a JSON report.
json_value() {  # file key
  sed -n "s/^  \"$2\": \\([^,]*\\),\$/\\1/p" "$1"
}
# The evaluation count of the summary on standard error.
summary_evaluations() {  # stderr file
  awk '$1 == "evaluations" { print $2 }' "$1"
}
# Exit 0 when a is within rel of b, relative to b.
close_to() {  # a b rel
  awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN { d = (a - b) / b; if (d < 0) d = -d; exit !(d < r) }'
}

# lm against the pattern search in folder $1; $2 names the case.
compare_methods() {
  local dir=$1 name=$2
  (cd "$dir" && "$tarvo" --report=hj.json problem.txt >hj.out 2>hj.err) ||
    fail "$name: pattern search exit status $?"
  (cd "$dir" && "$tarvo" --fit-method=lm --report=lm.json problem.txt >lm.out 2>lm.err) ||
    fail "$name: lm exit status $?"
  local hj_ssr lm_ssr hj_evals lm_evals
  hj_ssr=$(json_value "$dir/hj.json" sum_of_squares)
  lm_ssr=$(json_value "$dir/lm.json" sum_of_squares)
  hj_evals=$(summary_evaluations "$dir/hj.err")
  lm_evals=$(summary_evaluations "$dir/lm.err")
  close_to "${lm_ssr:-nan}" "${hj_ssr:-nan}" 1e-6 ||
    fail "$name: lm sum of squares $lm_ssr, pattern search $hj_ssr"
  [ -n "$lm_evals" ] && [ -n "$hj_evals" ] && [ $((5 * lm_evals)) -le "$hj_evals" ] ||
    fail "$name: lm used $lm_evals evaluations, pattern search $hj_evals"
  grep -q '^Least-squares fit used [0-9]* iterations$' "$dir/lm.out" ||
    fail "$name: lm prints no iteration line"
  grep -q '^ The new model is:$' "$dir/lm.out" || fail "$name: lm prints no new model"
  grep -q '^finished$' "$dir/lm.out" || fail "$name: lm run does not finish"
  echo "ok   $name: lm $lm_evals evaluations, SSR $lm_ssr; pattern search $hj_evals, SSR $hj_ssr"
}

# --- The pattern search gives the bytes of the build before the evaluations moved to their own
# state: standard output, output file and step trace, with and without --report and
# --quiet-probes.
for options in "" "--report=r.txt" "--quiet-probes --report=r.json"; do
  rm -rf bits && mkdir bits && cp "$bits"/*.txt bits/
  # shellcheck disable=SC2086
  (cd bits && "$tarvo" --trace=trace.txt $options problem.txt >stdout.txt 2>stderr.txt)
  (cd bits && sha256sum --check --quiet "$bits/outputs.sha256" >/dev/null 2>&1) ||
    fail "pattern search with '$options': standard output, output file or trace changed"
done

# --- The reversible example.
cp -r "$examples/fit_reversible" rev
compare_methods rev "fit_reversible"

# The pattern search writes the same bytes with and without --report.
(cd rev && "$tarvo" --trace=plain.trace problem.txt >plain.out 2>/dev/null && cp results.txt plain.results)
(cd rev && "$tarvo" --trace=report.trace --report=r.txt problem.txt >report.out 2>/dev/null)
cmp -s rev/plain.out rev/report.out || fail "--report changes the pattern search's standard output"
cmp -s rev/plain.results rev/results.txt || fail "--report changes the output file"
cmp -s rev/plain.trace rev/report.trace || fail "--report changes the step trace"
grep -q '^  k1 ' rev/r.txt && grep -q '^Correlation matrix$' rev/r.txt ||
  fail "the text report lacks the constants or the correlation matrix"

# lm with 1 and 4 threads: the same bytes everywhere.
for t in 1 4; do
  (cd rev && "$tarvo" --fit-method=lm --fit-starts=5 --seed=7 --threads=$t --report=t$t.json \
    problem.txt >t$t.out 2>t$t.err)
done
cmp -s rev/t1.out rev/t4.out || fail "lm standard output differs between 1 and 4 threads"
cmp -s rev/t1.json rev/t4.json || fail "lm report differs between 1 and 4 threads"
grep -q '^   starts                   5, best is start' rev/t1.err || fail "summary names no starts"
starts=$(grep -c '"sum_of_squares": .*"iterations"' rev/t1.json)
[ "$starts" -eq 5 ] || fail "report lists $starts starts, expected 5"

# The evaluation limit stops both methods, and the summary says so.
(cd rev && "$tarvo" --max-evaluations=20 problem.txt >/dev/null 2>limit_hj.err)
(cd rev && "$tarvo" --fit-method=lm --max-evaluations=7 problem.txt >/dev/null 2>limit_lm.err)
[ "$(summary_evaluations rev/limit_hj.err)" = 20 ] || fail "pattern search made other than 20 evaluations"
lm_limited=$(summary_evaluations rev/limit_lm.err)
[ -n "$lm_limited" ] && [ "$lm_limited" -le 7 ] || fail "lm made $lm_limited evaluations, limit 7"
for f in limit_hj limit_lm; do
  grep -q 'stopped *evaluation limit reached' rev/$f.err || fail "$f: summary does not name the limit"
done

# --- Probes that fail: counted, not printed, with --quiet-probes; lm's messages are the same with
# any number of threads.
cp -r "$examples/fit_reversible" loud
printf '0 0.25 4 100\n1.5 1e-8 100\n' >loud/params.txt
(cd loud && "$tarvo" problem.txt >loud.out 2>loud.err)
(cd loud && "$tarvo" --quiet-probes problem.txt >quiet.out 2>quiet.err)
printed=$(grep -c '^Zarn--' loud/loud.out)
left=$(grep -c '^Zarn--' loud/quiet.out)
counted=$(awk '$1 == "integrator" && $2 == "messages" { print $3 }' loud/quiet.err)
[ "$printed" -gt 0 ] || fail "the probes of fit_step 1.5 print no integrator message"
[ "$((left + ${counted:-0}))" -eq "$printed" ] ||
  fail "--quiet-probes counted $counted and printed $left of $printed messages"
grep -q '^Least-squares fit used' loud/quiet.out || fail "--quiet-probes run prints no iteration line"

# --- A --> B --> C from starts 3x high, 3x low and mixed. Observations of A, B, C at k1 = 1,
# k2 = 0.5 from the closed form, with a fixed pattern of about 1 % added.
awk 'BEGIN {
  print "TIME A B C"; print "1 1 1 1"
  k1 = 1; k2 = 0.5
  for (i = 1; i <= 12; i++) {
    t = 0.5 * i; a = exp(-k1 * t); b = k1 / (k2 - k1) * (exp(-k1 * t) - exp(-k2 * t)); c = 1 - a - b
    printf "%.17g %.17g %.17g %.17g\n", t, a * (1 + 0.01 * sin(7 * i)), b * (1 + 0.01 * sin(7 * i + 2)),
      c * (1 + 0.01 * sin(7 * i + 4))
  }
}' >abc_obs.txt
for case in "high 3.0 1.5" "low 0.3333333 0.1666667" "mixed 3.0 0.1666667"; do
  read -r name k1 k2 <<<"$case"
  mkdir -p "abc_$name"
  printf '%s A --> B *\n%s B --> C *\n' "$k1" "$k2" >"abc_$name/mech.txt"
  printf '0 0.5 6 100\n0.5 1e-8 100\n' >"abc_$name/params.txt"
  printf 'A 1 1e-12\nB 0 1e-12\nC 0 1e-12\n' >"abc_$name/init.txt"
  printf 'mech.txt params.txt init.txt results.txt FIT obs.txt\n' >"abc_$name/problem.txt"
  cp abc_obs.txt "abc_$name/obs.txt"
  compare_methods "abc_$name" "A --> B --> C from $name starts"
done

# --- Refusals: one line on standard error, exit status 1, nothing run.
refusals=(
  "--fit-method=newton|the method is hooke-jeeves (the default) or lm"
  "--max-evaluations=0|expected a whole number of at least 1"
  "--max-evaluations=12x|expected a whole number of at least 1"
  "--fit-starts=-3|expected a whole number from 1 to 100000"
  "--seed=abc|expected a whole number of at least 0"
  "--threads=0|expected a whole number from 1 to 1024"
  "--report=|a file name must follow the ="
  "--fit-starts=4|--fit-starts=N needs --fit-method=lm"
  "--report=obs.txt|could not use report file obs.txt: it is also the observations file"
)
for refusal in "${refusals[@]}"; do
  option=${refusal%%|*}
  text=${refusal#*|}
  (cd rev && "$tarvo" "$option" problem.txt >refused.out 2>refused.err)
  status=$?
  [ "$status" -eq 1 ] || fail "$option: exit status $status, expected 1"
  grep -qF -- "$text" rev/refused.err || fail "$option: standard error lacks '$text'"
  [ "$(wc -l <rev/refused.err)" -eq 1 ] || fail "$option: more than one line on standard error"
done
printf '0 A + B --> C *\n0.2 C --> A + B *\n' >rev/zero.txt
printf 'zero.txt params.txt init.txt zero_results.txt FIT obs.txt\n' >rev/zero_problem.txt
(cd rev && "$tarvo" --fit-method=lm zero_problem.txt >zero.out 2>zero.err)
status=$?
[ "$status" -eq 1 ] || fail "lm from a constant at 0: exit status $status, expected 1"
grep -q 'lm cannot start from the rate constant 0 of reaction 1' rev/zero.err ||
  fail "lm from a constant at 0: no clear message"
grep -q 'Least-squares fitting' rev/zero.out && fail "lm from a constant at 0 started fitting"

# A report that cannot be written: said on standard error before any integration, exit status 1.
mkdir -p rev/folder
(cd rev && "$tarvo" --report=folder problem.txt >folder.out 2>folder.err)
status=$?
[ "$status" -eq 1 ] || fail "unwritable report: exit status $status, expected 1"
grep -q 'Least-squares fitting' rev/folder.out && fail "unwritable report: the fit was run"
grep -q '^tarvo: could not write report file folder: ' rev/folder.err ||
  fail "unwritable report: no message on standard error"

# A fit with nothing to adjust says so, with either method.
printf '1.0 A + B --> C\n0.2 C --> A + B\n' >rev/fixed.txt
printf 'fixed.txt params.txt init.txt fixed_results.txt FIT obs.txt\n' >rev/fixed_problem.txt
for method in hooke-jeeves lm; do
  (cd rev && "$tarvo" --fit-method=$method fixed_problem.txt >fixed.out 2>fixed.err)
  grep -q 'stopped *no adjustable reaction: nothing was fitted' rev/fixed.err ||
    fail "$method without adjustable reactions: the summary does not say nothing was fitted"
done

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "ok   fit methods, summary, report and options"
