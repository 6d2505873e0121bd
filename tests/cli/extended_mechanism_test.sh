#!/usr/bin/env bash
# extended_mechanism_test.sh — the extended mechanism language end to end: three mechanisms
# written with coefficients, fixed species, sums, reversible lines and rate expressions give the
# concentrations of the same chemistry written in the plain language (split channels, expanded
# sums, folded fixed species), and both agree with an independent integration; every linear
# solver gives them; a fit of a reversible line's two constants is the fit of its two plain
# lines; malformed files are refused before anything is written.
# Usage: bash extended_mechanism_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
compare="python3 $(dirname "$(realpath "$0")")/extended_compare.py"
examples="$(dirname "$(realpath "$0")")/../../examples"

# One mechanism: equivalence NAME EXTENDED PLAIN INIT [OPTION...]: both forms run on the grid
# 0..10 (20 steps); the outputs must agree with each other and with the reference NAME.
equivalence() {
  local name=$1 extended=$2 plain=$3 init=$4
  shift 4
  local problems=()
  make_problem "$work/$name/extended" "$extended" '0 0.5 10 20' "$init"
  make_problem "$work/$name/plain" "$plain" '0 0.5 10 20' "$init"
  run_in "$work/$name/extended" "$@" problem.txt 1000000 0 1e-9
  run_in "$work/$name/plain" problem.txt 1000000 0 1e-9
  for form in extended plain; do
    [ "$(cat "$work/$name/$form/status.txt")" = 0 ] ||
      problems+=("$form: exit status $(cat "$work/$name/$form/status.txt"): $(tail -2 "$work/$name/$form/stdout.txt")")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    local why
    why=$($compare compare "$work/$name/extended/out.txt" "$work/$name/plain/out.txt" 1e-6 1e-12) ||
      problems+=("extended against plain: $why")
    why=$($compare reference "$name" "$work/$name/extended/out.txt" 1e-6 1e-10) ||
      problems+=("extended against the reference: $why")
  fi
  case_verdict "$name" "${problems[@]}"
}

equivalence coefficients_and_fixed '#tarvo extended
fixed O2 = 2
0.5 A + O2 --> 0.35 B + 0.65 C
0.2 2 B --> D' '0.35 A --> B
0.65 A --> C
0.2 B + B --> D' 'A 1 1e-12
B 0.5 1e-12'

sums_extended='#tarvo extended
sum S = B + C
0.3 A + S --> D
0.1 D --> B
0.05 A --> C'
equivalence sums "$sums_extended" '0.3 A + B --> D + B
0.3 A + C --> D + C
0.1 D --> B
0.05 A --> C' 'A 1 1e-12
B 0.2 1e-12
C 0.1 1e-12'

kf=$(awk 'BEGIN { printf "%.17g", 10 * exp(-600 / 300) }')
equivalence reversible '#tarvo extended
temperature = 300
const Ea = 600
arr(10, Ea) 0.5 2 A <=> C' "$kf A + A --> C
0.5 C --> A + A" 'A 1 1e-12'

# Every linear solver integrates the mechanism with a sum to the dense solver's concentrations.
for solver in band sparse gmres diag; do
  d="$work/solver_$solver"
  make_problem "$d" "$sums_extended" '0 0.5 10 20' 'A 1 1e-12
B 0.2 1e-12
C 0.1 1e-12'
  run_in "$d" --linear-solver=$solver problem.txt 1000000 0 1e-9
  problems=()
  [ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt")")
  why=$($compare compare "$d/out.txt" "$work/sums/extended/out.txt" 1e-5 1e-10) ||
    problems+=("against dense: $why")
  case_verdict "linear_solver_$solver" "${problems[@]}"
done

# --temperature= takes the place of the file's temperature: at 600 K the forward constant is
# 10 exp(-1), and the run equals the plain mechanism with that constant.
d="$work/temperature_option"
cp -r "$work/reversible/extended" "$d"
run_in "$d" --temperature=600 problem.txt 1000000 0 1e-9
kf600=$(awk 'BEGIN { printf "%.17g", 10 * exp(-1) }')
make_problem "$work/temperature_plain" "$kf600 A + A --> C
0.5 C --> A + A" '0 0.5 10 20' 'A 1 1e-12'
run_in "$work/temperature_plain" problem.txt 1000000 0 1e-9
problems=()
grep -q "^3.678794e+00  " "$d/stdout.txt" || problems+=("the listing does not show k = 10 exp(-1)")
why=$($compare compare "$d/out.txt" "$work/temperature_plain/out.txt" 1e-6 1e-12) ||
  problems+=("$why")
case_verdict temperature_option "${problems[@]}"

# The fit of the bundled reversible example, its two lines written as one reversible line with
# both constants adjustable: the same search, so the same fitted constants and listing lines.
d="$work/fit_reversible"
cp -r "$examples/fit_reversible" "$d"
cp -r "$examples/fit_reversible" "$d.plain"
printf '#tarvo extended\n# Association of A and B to C, and dissociation of C\n1.0* 0.2* A + B <=> C\n' \
  >"$d/mech.txt"
run_in "$d" problem.txt
run_in "$d.plain" problem.txt
problems=()
fitted() { sed -n '/The new model/,$p' "$1/stdout.txt" | grep -E '^[0-9.e+-]+  ' | cut -c1-12; }
[ -n "$(fitted "$d.plain")" ] || problems+=("the plain fit lists no new model")
[ "$(fitted "$d")" = "$(fitted "$d.plain")" ] ||
  problems+=("fitted constants differ: $(fitted "$d" | tr '\n' ' ') against $(fitted "$d.plain" | tr '\n' ' ')")
cmp -s "$d/results.txt" "$d.plain/results.txt" || problems+=("the results files differ")
case_verdict fit_reversible_line "${problems[@]}"

# A malformed file is refused with file:line and the reason, exit 1, and no output file.
d="$work/refused"
make_problem "$d" '#tarvo extended
1 A --> B
1 0.5 A --> B' '0 1 2 2' 'A 1 1e-8'
run_in "$d" problem.txt
problems=()
[ "$(cat "$d/status.txt")" = 1 ] || problems+=("exit status $(cat "$d/status.txt")")
grep -qx ' could not use mechanism file mech.txt: line 3: the reactant coefficient 0.5 of A is not a whole number from 1 to 1000' \
  "$d/stdout.txt" || problems+=("message: $(tail -1 "$d/stdout.txt")")
[ ! -e "$d/out.txt" ] || problems+=("an output file was written")
case_verdict refused_file "${problems[@]}"

# The converter on its own sample files: what it converts reads and runs in the extended
# language with the constants of the format's formulas; what it cannot convert it says, with the
# line, and the status is 1.
d="$work/convert"
mkdir -p "$d"
cp "$fixtures/convert_samples/"* "$d"
(cd "$d" && "$tarvo" --convert=small.eqn --species=small.spc >converted.txt 2>convert.stderr
  echo $? >convert.status)
problems=()
[ "$(cat "$d/convert.status")" = 1 ] || problems+=("exit status $(cat "$d/convert.status")")
for reason in 'small.eqn:9: the name KRO2NO has no counterpart' \
  'small.eqn:10: the reactant coefficient 0.5 of ALD is not a whole number' \
  '2 equations not converted' 'give the concentration of the fixed species O2'; do
  grep -qF "$reason" "$d/convert.stderr" || problems+=("standard error lacks: $reason")
done
[ "$(grep -c '^# not converted (line' "$d/converted.txt")" = 2 ] ||
  problems+=("not two not-converted comments")
sed -i 's/^fixed O2 = O2_concentration$/temperature = 298\ndensity = 2.5e19\nfixed O2 = 0.21 * M/' \
  "$d/converted.txt"
printf 'converted.txt params.txt init.txt out.txt SIM\n' >"$d/problem.txt"
printf '0 1 2 2\n' >"$d/params.txt"
printf 'O3 1e12 1\nNO 1e11 1\nNO2 1e11 1\nALD 1e10 1\n' >"$d/init.txt"
run_in "$d" --no-warnings problem.txt
[ "$(cat "$d/status.txt")" = 0 ] || problems+=("the converted file does not run: $(tail -1 "$d/stdout.txt")")
# The constants at T = 298, from the format's definitions of its formulas.
expected=$(awk 'BEGIN {
  T = 298
  printf "%e   NO2  --> O +  NO \n", 8.0e-3
  printf "%e   O  +  O2  +  M  --> O3 +  M \n", 6.0e-34 * (T / 300) ^ (-2.4)
  printf "%e   NO  +  O3  --> NO2 \n", 3.0e-12 * exp(-1500 / T)
  printf "%e   ALD  --> -1 PAR +  0.65 NO2 +  0.35 HO2 \n", 1.0e-12 * exp(-200 / T)
  printf "%e   2 NO2  --> NO +  NO \n", 2.0e-13 * exp(300 / T) * (T / 300)
}')
got=$(grep -E '^[0-9.]+e[-+][0-9]+   ' "$d/stdout.txt")
[ "$got" = "$expected" ] || problems+=("listing differs (expected vs actual):
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got"))")
(cd "$d" && "$tarvo" --convert=other.eqn >other.txt 2>other.stderr; echo $? >other.status)
[ "$(cat "$d/other.status")" = 1 ] || problems+=("other.eqn: exit status $(cat "$d/other.status")")
for reason in 'other.eqn:3: the name TROE has no counterpart' \
  'other.eqn:4: not an equation "A + B = C : rate"'; do
  grep -qF "$reason" "$d/other.stderr" || problems+=("other.eqn: standard error lacks: $reason")
done
grep -qx '1.5e2 A + B --> C' "$d/other.txt" ||
  problems+=("other.eqn: the first equation is not converted as 1.5e2 A + B --> C")
grep -qx '(4.0e-3\*M) 2 C --> D' "$d/other.txt" ||
  problems+=("other.eqn: the last equation is not converted as (4.0e-3*M) 2 C --> D")
case_verdict converter "${problems[@]}"

# The bundled example runs; its Arrhenius constant of O3 + NO is 3.0e-12 exp(-1500/298), the
# reverse of the N2O5 formation kf / (2.7e-27 exp(11000/298)), and ozone is formed.
d="$work/example_tropospheric"
cp -r "$examples/tropospheric" "$d"
rm -f "$d/results.txt"
run_in "$d" problem.txt
problems=()
[ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt")")
k=$(awk 'BEGIN { printf "%e", 3.0e-12 * exp(-1500 / 298) }')
grep -qxF "$k   NO  +  O3  --> NO2 " "$d/stdout.txt" || problems+=("no listing line $k   NO  +  O3  --> NO2")
o3=$(awk 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "O3") c = i; next }
  NR == 2 { first = $c } { last = $c } END { print (last > 1.5 * first) ? "formed" : "not formed" }' \
  "$d/results.txt")
[ "$o3" = formed ] || problems+=("ozone is not formed")
case_verdict example_tropospheric "${problems[@]}"

# A plain mechanism behind the marker line (its comment lines begin with #) is the same model:
# the same reactions in the same order, so the output file is the same bit for bit.
d="$work/same_bits"
cp -r "$examples/../bench/problems/pollu" "$d.plain"
cp -r "$d.plain" "$d"
{ echo '#tarvo extended'; awk '/-->/ { print; next } { print "# " $0 }' "$d.plain/mech.txt"; } >"$d/mech.txt"
run_in "$d" problem.txt
run_in "$d.plain" problem.txt
problems=()
[ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt")")
cmp -s "$d/out.tsv" "$d.plain/out.tsv" || problems+=("the output files differ")
[ "$(grep -E '^[0-9.]+e[-+][0-9]+   ' "$d/stdout.txt")" = "$(grep -E '^[0-9.]+e[-+][0-9]+   ' "$d.plain/stdout.txt")" ] ||
  problems+=("the listings of the reactions differ")
case_verdict plain_behind_the_marker "${problems[@]}"

cli_finish
