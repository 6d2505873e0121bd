#!/usr/bin/env bash
# expression_fit_test.sh — fits of the adjustable constants inside rate expressions
# ("const NAME = VALUE *" in an extended mechanism), end to end:
#   - X --> Y at k = arr(A, E) = A exp(-E/T): A and E recovered with both methods from the
#     closed form X = exp(-k(T) t) at 250, 300 and 350 K (three experiments, each at its own
#     temperature=), the final simulation of each experiment at its own k(T), and the listing
#     after the fit holding the fitted constants; a bound line on E holds;
#   - A alone from one observations file at the mechanism's temperature; A and E there are not
#     determined, and the warnings say so;
#   - refusals before any integration, nothing written: an adjustable constant no rate constant
#     uses, bad temperature= and density= fields, an experiment temperature with a mechanism in
#     the plain language, with an adjustable rate constant that depends on T, and with a fixed
#     concentration that depends on T, a parameter named as an adjustable constant, an
#     adjustable constant in a fixed concentration, and a rate constant that is both marked
#     adjustable and made of an adjustable constant.
# Usage: bash expression_fit_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
cd "$work" || exit 2

# The fitted value of quantity $2 in JSON report $1.
fitted() {
  sed -n "s/.*{\"name\": \"$2\", .*\"fitted\": \([^,]*\), .*/\1/p" "$1"
}
# Exit 0 when |a - b| <= tol * |b|.
near_rel() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; m = b < 0 ? -b : b
    exit !(a != "" && d <= t * m) }'
}

# The true constants, and the closed form of first-order decay at temperature T.
true_a=5
true_e=600
decay_rows() { # $1 temperature, $2 header line, $3 separator
  awk -v T="$1" -v A="$true_a" -v E="$true_e" -v h="$2" -v s="$3" 'BEGIN { k = A * exp(-E / T)
    print h; for (i = 1; i <= 8; i++) { t = i / 2; printf "%g%s%.15g\n", t, s, exp(-k * t) } }'
}

# --- Three temperatures, A and E fitted from starts a factor 2.5 and 1.5 away.
mkdir -p arr
cat >arr/mech.txt <<'EOF'
#tarvo extended
# X decays with an Arrhenius rate constant
temperature = 300
const A = 2 *
const E = 400 *
arr(A, E) X --> Y
EOF
printf '0 0.5 4 8\n0.5 1e-10 400\n' >arr/params.txt
printf 'X 1 1e-12\n' >arr/init.txt
printf 'mech.txt params.txt init.txt out.txt FIT unused.txt\n' >arr/problem.txt
for T in 250 300 350; do
  decay_rows $T time,X , >arr/t$T.csv
  printf 'experiment name=t%s observations=t%s.csv temperature=%s\n' $T $T $T >>arr/exps.txt
done
for method in lm hooke-jeeves; do
  rm -f arr/out-*.txt arr/r.json
  run_in arr --fit-method=$method --experiments=exps.txt --report=r.json problem.txt 5000 0 1e-10
  problems=()
  [ "$(cat arr/status.txt)" = 0 ] || problems+=("exit status $(cat arr/status.txt)")
  a=$(fitted arr/r.json A)
  e=$(fitted arr/r.json E)
  near_rel "$a" $true_a 1e-5 || problems+=("A = $a, not $true_a")
  near_rel "$e" $true_e 1e-5 || problems+=("E = $e, not $true_e")
  grep -q '^2 adjustable constants of the rate expressions$' arr/stdout.txt ||
    problems+=("no count of the adjustable constants")
  # The listing after the fit: the fitted A, and k(300) = 5 exp(-2) = 6.766764e-01.
  after=$(sed -n '/The new model is/,$p' arr/stdout.txt)
  grep -q '^const A = 5.000000e+00   adjustable$' <<<"$after" || problems+=("A not listed as fitted")
  grep -q '^6.766764e-01   X  --> Y $' <<<"$after" || problems+=("k(300) not listed as fitted")
  # Each experiment's own simulation runs at its own k(T): X at t = 4 is exp(-4 k(T)).
  for T in 250 300 350; do
    want=$(awk -v T=$T -v A=$true_a -v E=$true_e 'BEGIN { printf "%.10g", exp(-4 * A * exp(-E / T)) }')
    got=$(awk 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "X") c = i } END { print $c }' \
      arr/out-t$T.txt 2>/dev/null)
    near_rel "$got" "$want" 1e-5 || problems+=("out-t$T.txt ends with X = $got, not $want")
  done
  case_verdict "$method: A and E of arr(A, E) from three temperatures" "${problems[@]}"
done

# --- A bound on E below its true value holds in both methods, and the result is flagged.
cp arr/exps.txt arr/exps_bound.txt
echo 'bound E 100 550' >>arr/exps_bound.txt
for method in lm hooke-jeeves; do
  run_in arr --fit-method=$method --experiments=exps_bound.txt --report=r.json problem.txt 5000 0 1e-10
  problems=()
  [ "$(cat arr/status.txt)" = 0 ] || problems+=("exit status $(cat arr/status.txt)")
  e=$(fitted arr/r.json E)
  awk -v e="$e" 'BEGIN { exit !(e != "" && e >= 100 && e <= 550) }' || problems+=("E = $e, outside [100, 550]")
  grep -q '^   at a bound  *E = .* (its upper bound)$' arr/stderr.txt || problems+=("E not flagged at its bound")
  case_verdict "$method: a bound line on the adjustable constant E holds" "${problems[@]}"
done

# --- One temperature, one observations file: A alone (E is not identifiable there).
mkdir -p one
cp arr/params.txt arr/init.txt one/
sed -e 's/^const E = 400 \*$/const E = 600/' arr/mech.txt \
  >one/mech.txt
printf 'mech.txt params.txt init.txt out.txt FIT obs.txt\n' >one/problem.txt
decay_rows 300 'TIME X' ' ' | sed '1a 1 1' >one/obs.txt
for method in lm hooke-jeeves; do
  run_in one --fit-method=$method --report=r.json problem.txt 5000 0 1e-10
  problems=()
  [ "$(cat one/status.txt)" = 0 ] || problems+=("exit status $(cat one/status.txt)")
  a=$(fitted one/r.json A)
  near_rel "$a" $true_a 1e-5 || problems+=("A = $a, not $true_a")
  grep -q '"name": "E"' one/r.json && problems+=("E, not adjustable, is in the report")
  case_verdict "$method: A of arr(A, E) from one observations file" "${problems[@]}"
done

# --- A and E from one temperature: the data fix only k(300) = A exp(-E/300), and the warnings
# say so at their lines of the mechanism file.
sed 's/^const E = 600$/const E = 600 */' one/mech.txt >one/mech_ae.txt
sed 's/mech.txt/mech_ae.txt/' one/problem.txt >one/problem_ae.txt
run_in one --fit-method=lm problem_ae.txt 5000 0 1e-10
problems=()
[ "$(cat one/status.txt)" = 0 ] || problems+=("exit status $(cat one/status.txt)")
for at in 'mech_ae.txt:4: the data do not determine A' 'mech_ae.txt:5: the data do not determine E'; do
  grep -qF "tarvo: warning: $at (" one/stderr.txt || problems+=("no warning: $at")
done
case_verdict "lm: A and E from one temperature are not determined, and the warnings say so" \
  "${problems[@]}"

# --- Refusals: exit 1, the message on standard output, no output file written.
refused() { # $1 folder, $2 expected message, $3 name of the case
  local problems=()
  [ "$(cat "$1/status.txt")" = 1 ] || problems+=("exit status $(cat "$1/status.txt")")
  grep -qxF -- "$2" "$1/stdout.txt" || problems+=("no line: $2" "stdout: $(tail -2 "$1/stdout.txt")")
  ls "$1"/out*.txt >/dev/null 2>&1 && problems+=("an output file was written")
  case_verdict "refused: $3" "${problems[@]}"
}
# A copy of the three-temperature folder with the mechanism $2 and the experiments file $3.
variant() {
  rm -rf "$1"
  cp -r arr "$1"
  rm -f "$1"/out*.txt "$1"/r.json
  [ -n "$2" ] && printf '%s\n' "$2" >"$1/mech.txt"
  [ -n "$3" ] && printf '%s\n' "$3" >"$1/exps.txt"
  run_in "$1" --experiments=exps.txt problem.txt
}
head1='#tarvo extended
temperature = 300'
variant unused "$head1
const A = 2 *
const B = 3 *
arr(A, 600) X --> Y" ""
refused unused " could not use mechanism file mech.txt: line 4: the constant B is marked adjustable, but no rate constant depends on it" \
  "an adjustable constant that no rate constant uses"
for field in temperature=-5 temperature=0 temperature=abc temperature=inf density=-1; do
  variant badfield "" "experiment name=t250 observations=t250.csv $field"
  key=${field%%=*}
  refused badfield " could not read experiments file exps.txt: line 1: the $key ${field#*=} is not a number above 0" \
    "the experiment field $field"
done
variant clash "" "experiment name=t250 observations=t250.csv temperature=250
parameter E 1"
refused clash " could not read experiments file exps.txt: line 2: the parameter name E is also an adjustable constant of the mechanism's rate expressions" \
  "a parameter of the experiments file named as an adjustable constant"
variant twice "" "experiment name=t250 observations=t250.csv temperature=250 temperature=300"
refused twice " could not read experiments file exps.txt: line 1: the key temperature is given twice" \
  "temperature= given twice"
variant plain "1 X --> Y *" "experiment name=t250 observations=t250.csv temperature=250"
refused plain " could not read experiments file exps.txt: line 1: an experiment's own temperature needs a mechanism in the extended language, whose rate expressions use T" \
  "an experiment temperature with a mechanism in the plain language"
variant marked "$head1
arr(5, 600)* X --> Y" "experiment name=t250 observations=t250.csv temperature=250"
refused marked " could not read experiments file exps.txt: line 1: the rate constant of the reaction on mechanism line 3 is marked adjustable and depends on T: one fitted value cannot stand for every temperature; mark named constants adjustable instead (const NAME = VALUE *)" \
  "an experiment temperature with an adjustable rate constant that depends on T"
variant fixedT "$head1
const A = 2 *
fixed Z = 300 / T
arr(A, 600) X + Z --> Y" "experiment name=t250 observations=t250.csv temperature=250"
refused fixedT " could not read experiments file exps.txt: line 1: the concentration of the fixed species Z (mechanism line 4) depends on T, and a fixed concentration is not computed again for each experiment" \
  "an experiment temperature with a fixed concentration that depends on T"
variant fixedA "$head1
const A = 2 *
fixed Z = A
arr(A, 600) X + Z --> Y" ""
refused fixedA " could not use mechanism file mech.txt: line 4: the concentration A uses the adjustable constant A; an adjustable constant may stand only in rate constants and other constants" \
  "an adjustable constant in a fixed concentration"
variant both "$head1
const A = 2 *
const B = A * 2
arr(B, 600)* X --> Y" ""
refused both " could not use mechanism file mech.txt: line 5: the rate constant arr(B, 600) is marked adjustable and uses the adjustable constant A; fit the one or the other" \
  "a rate constant marked adjustable and made of an adjustable constant"
variant both2 "$head1
const A = 2 *
arr(A, 600) X --> Y *" ""
refused both2 " could not use mechanism file mech.txt: line 4: the rate constant arr(A, 600) is marked adjustable and uses the adjustable constant A; fit the one or the other" \
  "a rate constant marked adjustable at the line's end and made of an adjustable constant"

cli_finish
