#!/usr/bin/env bash
# global_fit_test.sh — fits of several experiments at once (--experiments=FILE), end to end:
#   - A --> B with the starting concentration A0 fitted recovers k and A0 of the closed form
#     A = A0 exp(-k t), from a row at the start time on, with both methods;
#   - signal = eps * B + base recovers eps = 2.5 and base = 0.1;
#   - a wild point with a huge sigma changes nothing; missing cells are skipped, not read as 0;
#   - bounds hold in both methods, and a result at a bound is flagged;
#   - three experiments of A <=> B, B + C --> D with 1 % noise: the constants lie inside their
#     95 % intervals, narrower than from one experiment; k3, which only experiments with C
#     determine, is undetermined from the first alone and determined from all;
#   - the plot has one panel per experiment; the results do not depend on the thread count; malformed inputs and output files that are
#     inputs are refused before any integration, nothing written.
# Usage: bash global_fit_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
cd "$work" || exit 2

# fitted, standard error, CI low, CI high and determined of quantity $2 in JSON report $1.
quantity() {
  sed -n "s/.*{\"name\": \"$2\", .*\"fitted\": \\([^,]*\\), \"standard_error\": \\([^,]*\\), .*\"ci95\": \\[\\([^,]*\\), \\([^]]*\\)\\], .*\"determined\": \\([a-z]*\\).*/\\1 \\2 \\3 \\4 \\5/p" "$1"
}
fitted() { quantity "$1" "$2" | awk '{ print $1 }'; }
# Exit 0 when |a - b| <= tol (absolute).
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(a != "" && d <= t) }'; }

# Runs a fit in folder $1 with the options after it; the report is r.json.
fit_in() { run_in "$1" --report=r.json "${@:2}" problem.txt 5000 0 1e-10; }

# --- A --> B, A0 and k fitted; A observed from t = 0 (compared with the starting state).
mkdir -p a0
printf '0.5 A --> B *\n' >a0/mech.txt
printf '0 1 4 4\n0.5 1e-10 300\n' >a0/params.txt
printf 'A 1.0 1e-12\nB 0 1e-12\n' >a0/init.txt
printf 'mech.txt params.txt init.txt out.txt FIT unused.txt\n' >a0/problem.txt
awk 'BEGIN { print "time,A"; for (i = 0; i <= 8; i++) { t = i / 2; printf "%g,%.15g\n", t, 2 * exp(-0.7 * t) } }' >a0/obs.csv
printf 'experiment name=one observations=obs.csv\nfit-initial A\n' >a0/exps.txt
for method in hooke-jeeves lm; do
  fit_in a0 --fit-method=$method --experiments=exps.txt
  problems=()
  [ "$(cat a0/status.txt)" = 0 ] || problems+=("exit status $(cat a0/status.txt)")
  k=$(fitted a0/r.json k1)
  a=$(fitted a0/r.json 'A@one')
  near "$k" 0.7 1e-6 || problems+=("k1 = $k, not 0.7")
  near "$a" 2 1e-6 || problems+=("A@one = $a, not 2")
  grep -q '^   fitted A@one  *2\.0000[0-9]*e+00 (starting concentration of A in experiment one)$' a0/stderr.txt ||
    problems+=("the summary does not give the fitted A@one")
  grep -q '^ Simulation of experiment one into out-one.txt$' a0/stdout.txt ||
    problems+=("no line of the final simulation")
  [ -e a0/out.txt ] && problems+=("out.txt written beside out-one.txt")
  # The final simulation starts from the fitted A0.
  a_out=$(awk 'NR == 2 { print $3 }' a0/out-one.txt)
  near "$a_out" 2 1e-5 || problems+=("out-one.txt starts A at $a_out")
  case_verdict "$method: A0 and k of A --> B from their closed form" "${problems[@]}"
  rm -f a0/out-one.txt
done

# --- signal = eps * B + base, B = 1 - exp(-0.7 t); eps, base and k fitted.
mkdir -p scaled
cp a0/mech.txt a0/params.txt a0/init.txt a0/problem.txt scaled/
awk 'BEGIN { print "time\tsignal"; for (i = 1; i <= 8; i++) { t = i / 2; printf "%g\t%.15g\n", t, 2.5 * (1 - exp(-0.7 * t)) + 0.1 } }' >scaled/obs.tsv
printf 'experiment observations=obs.tsv\nparameter eps 1\nparameter base 0\nobservable signal = eps * B + base\n' >scaled/exps.txt
fit_in scaled --fit-method=lm --experiments=exps.txt
problems=()
near "$(fitted scaled/r.json k1)" 0.7 1e-6 || problems+=("k1 = $(fitted scaled/r.json k1)")
near "$(fitted scaled/r.json eps)" 2.5 1e-6 || problems+=("eps = $(fitted scaled/r.json eps)")
near "$(fitted scaled/r.json base)" 0.1 1e-6 || problems+=("base = $(fitted scaled/r.json base)")
case_verdict "a scaled observable recovers eps 2.5 and base 0.1" "${problems[@]}"

# --- Sigma and missing cells: A and B of A --> B (A0 = 1), exact but for a wild A at t = 2 with
# sigma 1e6 (every other sigma 0.01), and cells left empty, "-" or nan where A and B are large.
mkdir -p sigma
cp a0/mech.txt a0/params.txt a0/init.txt a0/problem.txt sigma/
awk 'BEGIN { print "time,A,sigma(A),B,sigma(B)"
  for (i = 1; i <= 8; i++) { t = i / 2; a = exp(-0.7 * t); b = 1 - a; sa = 0.01
    if (i == 4) { a = 100; sa = 1e6 }
    printf "%g,%s,%g,%s,0.01\n", t, i == 1 ? "" : i == 2 ? "nan" : sprintf("%.15g", a), sa, i == 7 ? "-" : sprintf("%.15g", b) } }' >sigma/obs.csv
grep -v '^2,' sigma/obs.csv >sigma/without.csv
printf 'experiment name=x observations=obs.csv\n' >sigma/exps.txt
printf 'experiment name=x observations=without.csv\n' >sigma/without.txt
for method in hooke-jeeves lm; do
  fit_in sigma --fit-method=$method --experiments=exps.txt
  k=$(fitted sigma/r.json k1)
  problems=()
  grep -q '"values": 13,' sigma/r.json ||
    problems+=("the report does not count 13 values (16 cells, 3 missing)")
  fit_in sigma --fit-method=$method --experiments=without.txt
  k_without=$(fitted sigma/r.json k1)
  near "$k" 0.7 1e-6 || problems+=("k1 = $k with the wild point and the missing cells")
  near "$k" "$k_without" 1e-7 || problems+=("k1 = $k, without the wild point $k_without")
  case_verdict "$method: a huge sigma changes nothing, missing cells are skipped" "${problems[@]}"
done

# --- Bounds: k1 at most 0.6 and A0 at least 2.5 where the data want 0.7 and 2 (the model then
# lies above the data everywhere, and both end at their bounds).
mkdir -p bounds
cp a0/mech.txt a0/params.txt a0/problem.txt a0/obs.csv bounds/
printf 'A 3 1e-12\nB 0 1e-12\n' >bounds/init.txt
printf 'experiment name=one observations=obs.csv\nfit-initial A\nbound k1 0.1 0.6\nbound A 2.5 10\n' >bounds/exps.txt
for method in hooke-jeeves lm; do
  fit_in bounds --fit-method=$method --experiments=exps.txt
  k=$(fitted bounds/r.json k1)
  a=$(fitted bounds/r.json 'A@one')
  problems=()
  awk -v k="$k" -v a="$a" 'BEGIN { exit !(k != "" && k <= 0.6 && k > 0.5999 && a >= 2.5 && a < 2.5001) }' ||
    problems+=("k1 = $k, A@one = $a: not at their bounds 0.6 and 2.5")
  grep -q 'at a bound *k1 = .*(its upper bound)' bounds/stderr.txt ||
    problems+=("the summary does not flag k1 at its bound")
  grep -q '"at_bound": \[{"name": "k1", "bound": "upper", "value": 0.59999999999999998}, {"name": "A@one", "bound": "lower", "value": 2.5}' bounds/r.json ||
    problems+=("the report does not flag k1 and A@one")
  case_verdict "$method: bounds hold and are flagged" "${problems[@]}"
done

# --- Three experiments of A <=> B, B + C --> D (k1 = 1, k2 = 0.5, k3 = 2), 1 % noise.
mkdir -p rev
printf '1 A --> B *\n0.5 B --> A *\n2 B + C --> D *\n' >rev/true.txt
printf '0.7 A --> B *\n0.7 B --> A *\n1 B + C --> D *\n' >rev/mech.txt
printf '0 0.25 3 12\n0.5 1e-10 300\n' >rev/params.txt
printf 'A 1 1e-12\n' >rev/init.txt
printf 'mech.txt params.txt init.txt out.txt FIT unused.txt\n' >rev/problem.txt
printf 'A 1 1e-12\n' >rev/init1.txt
printf 'A 1 1e-12\nC 0.5 1e-12\n' >rev/init2.txt
printf 'A 0.5 1e-12\nB 0.5 1e-12\nC 1 1e-12\n' >rev/init3.txt
seed=12345
for e in 1 2 3; do
  printf 'true.txt params.txt init%s.txt sim%s.txt SIM\n' $e $e >rev/sim$e.problem
  (cd rev && "$tarvo" --no-warnings sim$e.problem 5000 0 1e-11 >/dev/null)
  # Noise from a fixed congruential generator (Box-Muller), the same on every machine.
  awk -v seed=$((seed + e)) 'function u() { seed = (seed * 16807) % 2147483647; return seed / 2147483647 }
    function g() { return sqrt(-2 * log(u())) * cos(6.283185307179586 * u()) }
    NR == 1 { for (i = 2; i <= NF; i++) name[i] = $i; printf "time"; for (i = 2; i <= NF; i++) if (name[i] != "C") printf ",%s,sigma(%s)", name[i], name[i]; print ""; next }
    NR > 2 { printf "%s", $1; for (i = 2; i <= NF; i++) if (name[i] != "C") { s = 0.01 * $i + 1e-4; printf ",%.10g,%.3g", $i + s * g(), s }; print "" }' rev/sim$e.txt >rev/obs$e.csv
done
printf 'experiment name=e1 initial=init1.txt observations=obs1.csv\n' >rev/one.txt
printf 'experiment name=e2 initial=init2.txt observations=obs2.csv\n' >rev/two.txt
printf 'experiment name=e3 initial=init3.txt observations=obs3.csv\n' >rev/three.txt
cat rev/one.txt rev/two.txt rev/three.txt >rev/all.txt
run_in rev --fit-method=lm --report=one.json --experiments=one.txt problem.txt 5000 0 1e-10
run_in rev --fit-method=lm --report=one_report.txt --experiments=one.txt problem.txt 5000 0 1e-10
run_in rev --fit-method=lm --report=two.json --experiments=two.txt problem.txt 5000 0 1e-10
run_in rev --fit-method=lm --report=three.json --experiments=three.txt problem.txt 5000 0 1e-10
run_in rev --fit-method=lm --report=all.json --experiments=all.txt problem.txt 5000 0 1e-10
problems=()
for q in "k1 1" "k2 0.5" "k3 2"; do
  set -- $q
  read -r value se low high determined <<<"$(quantity rev/all.json "$1")"
  awk -v v="$2" -v l="$low" -v h="$high" 'BEGIN { exit !(l != "" && l < v && v < h) }' ||
    problems+=("$1: $2 is outside the 95 % interval [$low, $high] of all three experiments")
  [ "$determined" = true ] || problems+=("$1 undetermined from all three experiments")
  singles="two three"
  [ "$1" = k3 ] || singles="one two three"  # the first experiment alone has no error for k3
  for single in $singles; do
    read -r _ se_single _ _ _ <<<"$(quantity rev/$single.json "$1")"
    awk -v a="$se" -v b="$se_single" 'BEGIN { exit !(a != "" && b != "" && a < b) }' ||
      problems+=("$1: standard error $se from all three, not below $se_single from $single alone")
  done
done
read -r _ _ _ _ determined <<<"$(quantity rev/one.json k3)"
[ "$determined" = false ] || problems+=("k3 determined from the first experiment alone")
grep -q "^  k3 (reaction 3: B + C --> D): " rev/one_report.txt ||
  problems+=("the text report of the first experiment does not name k3 undetermined")
case_verdict "three noisy experiments recover the constants inside narrower intervals" "${problems[@]}"

# --- The picture: one panel per experiment, its model curves and its observations.
run_in rev --fit-method=lm --plot=fit.svg --experiments=all.txt problem.txt 5000 0 1e-10
problems=()
[ "$(cat rev/status.txt)" = 0 ] || problems+=("exit status $(cat rev/status.txt)")
for e in e1 e2 e3; do
  grep -q ">experiment $e<" rev/fit.svg || problems+=("no panel titled experiment $e")
done
case_verdict "the plot has one panel per experiment" "${problems[@]}"

# --- The thread count changes nothing: standard output, output files, report, summary.
for threads in 1 3; do
  rm -rf "t$threads" && cp -r rev "t$threads"
  run_in "t$threads" --threads=$threads --report=r.txt --experiments=all.txt problem.txt 5000 0 1e-10
done
problems=()
for f in stdout.txt stderr.txt r.txt out-e1.txt out-e2.txt out-e3.txt; do
  cmp -s "t1/$f" "t3/$f" || problems+=("$f differs between 1 and 3 threads")
done
case_verdict "results do not depend on the thread count" "${problems[@]}"

# --- The example: its constants close to the ones its data were made from, and its files.
rm -rf example && cp -r "$fixtures/../../examples/global_fit" example
run_in example --fit-method=lm --report=r.json --experiments=experiments.txt problem.txt
problems=()
for q in "k1 1 0.03" "k2 0.5 0.03" "k3 2 0.06" "B@abc 0.5 0.02" "eps 1.8 0.05" "base 0.05 0.03"; do
  set -- $q
  near "$(fitted example/r.json "$1")" "$2" "$3" || problems+=("$1 = $(fitted example/r.json "$1"), not near $2")
done
for f in results-a.txt results-ac.txt results-abc.txt; do
  [ -s "example/$f" ] || problems+=("no $f")
done
case_verdict "examples/global_fit recovers what its data were made from" "${problems[@]}"

# --- Refusals before any integration: exit 1, the message on standard output, nothing written.
refusal() {  # name, experiments text, expected last line of standard output
  rm -rf refuse && cp -r a0 refuse && rm -f refuse/out*.txt refuse/r.json
  printf '%s' "$2" >refuse/exps.txt
  run_in refuse --report=r.json --experiments=exps.txt problem.txt
  local problems=()
  [ "$(cat refuse/status.txt)" = 1 ] || problems+=("exit status $(cat refuse/status.txt)")
  [ "$(tail -n 1 refuse/stdout.txt)" = "$3" ] ||
    problems+=("last line: $(tail -n 1 refuse/stdout.txt)" "expected:  $3")
  grep -q 'Least-squares' refuse/stdout.txt && problems+=("the fit started")
  ls refuse | grep -q '^out\|^r.json' && problems+=("a file was written: $(ls refuse)")
  case_verdict "refused: $1" "${problems[@]}"
}
refusal "a bad line" $'experiment observations=obs.csv\nexperiments x\n' \
  " could not read experiments file exps.txt: line 2: unknown directive experiments (the directives are experiment, fit-initial, parameter, observable and bound)"
refusal "a missing file" $'experiment observations=gone.csv\n' \
  " could not read observations file gone.csv: cannot be opened: No such file or directory"
refusal "a column naming no species" $'experiment observations=obs.csv\nfit-initial Q\n' \
  " could not read experiments file exps.txt: line 2: Q is not a species of the mechanism"
refusal "a combination with an unknown species" $'experiment observations=obs.csv\nobservable s = 2*A + X\n' \
  " could not read experiments file exps.txt: line 2: observable s: X is no species of the mechanism and no parameter of the experiments file"
refusal "an output file that is an input" $'experiment name=obs observations=out-obs.txt\n' \
  " could not use output file out-obs.txt: it is also the observations file"
rm -rf refuse && cp -r a0 refuse && cp refuse/obs.csv refuse/obs.saved
run_in refuse --report=obs.csv --experiments=exps.txt problem.txt
problems=()
[ "$(cat refuse/status.txt)" = 1 ] || problems+=("exit status $(cat refuse/status.txt)")
grep -q 'could not use report file obs.csv: it is also the observations file' refuse/stderr.txt ||
  problems+=("no diagnostic: $(cat refuse/stderr.txt)")
cmp -s refuse/obs.csv refuse/obs.saved || problems+=("the observations file was written over")
case_verdict "refused: a report that is an experiment's observations file" "${problems[@]}"

printf 'mech.txt params.txt init.txt out.txt SIM\n' >a0/sim.txt
run_in a0 --experiments=exps.txt sim.txt
problems=()
[ "$(cat a0/status.txt)" = 1 ] || problems+=("exit status $(cat a0/status.txt)")
grep -q 'needs fit mode' a0/stderr.txt || problems+=("no diagnostic on standard error")
case_verdict "--experiments needs fit mode" "${problems[@]}"

cli_finish
