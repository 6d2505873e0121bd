#!/usr/bin/env bash
# warnings_test.sh — a table of inputs that are probably mistakes and the warnings they give on
# standard error; each run is repeated with --no-warnings, which must print none and leave
# standard output, the output file and the exit status as they were. Clean files, the bundled
# examples and the reference problems give no warning.
# Usage: bash warnings_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

base="$work/base"
make_base_problem "$base"
printf '%s\n' "$sim_problem" >"$base/problem.txt"

# Runs the binary in folder $1 with the arguments after it; keeps stdout, stderr, out.txt, status
# under the name $2.
run_as() {
  local d=$1 tag=$2
  shift 2
  (cd "$d" && rm -f out.txt && "$tarvo" "$@" >"$tag.stdout" 2>"$tag.stderr"
    echo $? >"$tag.status"
    if [ -f out.txt ]; then mv out.txt "$tag.out"; else : >"$tag.out"; fi)
}

# One row: warn_row NAME EXPECTED, EXPECTED being the warning lines (tarvo: warning: ...) in order,
# one per line, or empty. SETUP is shell text run in a fresh copy of the base problem first;
# PROBLEM replaces problem.txt; ARGS are the arguments (default problem.txt).
warn_row() {
  local name=$1 expected=$2
  local d="$work/$name"
  cp -r "$base" "$d"
  [ -n "${PROBLEM:-}" ] && printf '%s\n' "$PROBLEM" >"$d/problem.txt"
  (cd "$d" && eval "${SETUP:-:}")
  local args
  read -r -a args <<<"${ARGS:-problem.txt}"
  run_as "$d" warned "${args[@]}"
  run_as "$d" quiet --no-warnings "${args[@]}"
  local problems=()
  local got
  got=$(grep '^tarvo: warning:' "$d/warned.stderr")
  [ "$got" = "$expected" ] || problems+=("warnings differ (expected vs actual):
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got"))")
  ! grep -q 'warning' "$d/quiet.stderr" || problems+=("--no-warnings still warned")
  for part in stdout out status; do
    cmp -s "$d/warned.$part" "$d/quiet.$part" || problems+=("$part differs with --no-warnings")
  done
  case_verdict "$name" "${problems[@]}"
}

w='tarvo: warning:'

# Species names that are numbers or hold operators.
SETUP="printf '1.0 2 A --> B\n' >mech.txt; printf 'A 1 1e-8\n2 1 1e-8\n' >init.txt" \
  warn_row name_is_a_count "$w mech.txt:1: the species name 2 is a number: did you mean A + A? Write a species once per occurrence (or begin the file with the line \"#tarvo extended\" to write coefficients)"
SETUP="printf '1.0 A 1.5 --> B\n' >mech.txt; printf 'A 1 1e-8\n1.5 1 1e-8\n' >init.txt" \
  warn_row name_is_a_number "$w mech.txt:1: the species name 1.5 is a number; write species names, and a species once per occurrence (A + A, not 2 A; or begin the file with the line \"#tarvo extended\" to write coefficients)"
SETUP="printf '1.0 A+B --> C\n' >mech.txt; printf 'A+B 1 1e-8\n' >init.txt" \
  warn_row name_holds_plus "$w mech.txt:1: the species name A+B contains \"+\" and is read as one name; write A + B"
SETUP="printf '1.0 A-->B\n' >mech.txt; printf 'A-->B 1 1e-8\n' >init.txt" \
  warn_row name_holds_arrow "$w mech.txt:1: the species name A-->B contains \"-->\" and is read as one name; write A --> B"
SETUP="printf '1.0 A --> B=C\n' >mech.txt" \
  warn_row name_holds_equals "$w mech.txt:1: the species name B=C contains \"=\" and is read as one name; write B --> C"
SETUP="printf '1.0 A --> B<=>\n' >mech.txt" \
  warn_row name_ends_in_operator "$w mech.txt:1: the species name B<=> contains \"<=>\" and is read as one name; put blanks around it if it separates species"

# Rate constants that are not numbers or have trailing characters.
SETUP="printf 'k=2 A --> B\n' >mech.txt" \
  warn_row rate_constant_not_a_number "$w mech.txt:1: the rate constant k=2 is not a number and is read as 0; write the rate constant first, as a number such as 2.5e-3"
SETUP="printf '1,5 A --> B\n' >mech.txt" \
  warn_row rate_constant_decimal_comma "$w mech.txt:1: the rate constant 1,5 is read as 1, the rest \",5\" is ignored; write the number alone, such as 1.5"
SETUP="printf '2.0x A --> B\n' >mech.txt" \
  warn_row rate_constant_trailing_text "$w mech.txt:1: the rate constant 2.0x is read as 2.0, the rest \"x\" is ignored; write the number alone, such as 2.0"
SETUP="printf 'A --> B\n' >mech.txt; printf 'B 1 1e-8\n' >init.txt" \
  warn_row rate_constant_missing "$w mech.txt:1: the rate constant A is not a number and is read as 0; write the rate constant first, as a number such as 2.5e-3"

SETUP="printf -- '-0.5 A --> B\n' >mech.txt" \
  warn_row rate_constant_negative "$w mech.txt:1: the rate constant -0.5 is negative, so the reaction consumes its products and forms its reactants; write a rate constant of 0 or more (a reverse reaction as a line of its own)
$w 1 species went below minus their absolute tolerance; the furthest, B, reached -3.48171 (3.48e+08 times its absolute tolerance 1e-08) at t=3; --nonnegative keeps every concentration above minus its tolerance"

# Arrows the reader does not know, and comment marks before a reaction; a comment that only
# mentions an arrow (it does not begin with a number, as a reaction does) is left alone.
SETUP="printf 'Fast: A -> B, then B => C\n1.0 A --> B\n' >mech.txt" warn_row comment_mentions_arrow ""
for arrow in '->' '=>' '<=>' '<->'; do
  hint=''
  [ "$arrow" = '<=>' ] && hint=' (or begin the file with the line "#tarvo extended" to write reversible reactions kf kr A <=> B)'
  SETUP="printf '1.0 A --> B\n1.0 B $arrow C\n' >mech.txt" \
    warn_row "comment_with_$arrow" "$w mech.txt:2: this line holds \"$arrow\" but not \"-->\", so it is echoed as a comment; if this is a reaction, write -->$hint"
done
for mark in '#' '//' '!' ';'; do
  SETUP="printf '1.0 A --> B\n  $mark 2.0 A --> C\n' >mech.txt" \
    warn_row "reaction_after_$mark" "$w mech.txt:2: this line begins with \"$mark\" but holds \"-->\", so it is read as a reaction; to keep it a comment, write it without -->
$w mech.txt:2: the rate constant $mark is not a number and is read as 0; write the rate constant first, as a number such as 2.5e-3
$w mech.txt:2: the species name 2.0 is a number: did you mean A + A? Write a species once per occurrence (or begin the file with the line \"#tarvo extended\" to write coefficients)
$w mech.txt:2: this reaction can never run: 2.0 starts at 0 and no reaction that can run forms it; give 2.0 a starting concentration in init.txt, or add a reaction that forms it"
done

# Reactions that can never run: a reactant starts at 0 and nothing that can run forms it.
SETUP="printf 'Decay chain\n1 A --> B\n1 C + A --> D\n1 B --> E\n1 E + D --> F\n' >mech.txt" \
  warn_row reactant_never_formed "$w mech.txt:3: this reaction can never run: C starts at 0 and no reaction that can run forms it; give C a starting concentration in init.txt, or add a reaction that forms it
$w mech.txt:5: this reaction can never run: D starts at 0 and no reaction that can run forms it; give D a starting concentration in init.txt, or add a reaction that forms it"
SETUP="printf '1 B --> C\n1 C --> B\n1 A --> D\n' >mech.txt" \
  warn_row cycle_never_started "$w mech.txt:1: this reaction can never run: B starts at 0 and no reaction that can run forms it; give B a starting concentration in init.txt, or add a reaction that forms it
$w mech.txt:2: this reaction can never run: C starts at 0 and no reaction that can run forms it; give C a starting concentration in init.txt, or add a reaction that forms it"
SETUP="printf '1 A --> B\n1 B + A --> C\n1 C --> A + A\n2 --> Z\n1 Z + Z --> Y\n' >mech.txt" \
  warn_row formed_by_reactions_that_run ""

# After the run: values below minus their absolute tolerance (B = 1 - exp(0.5 t) at t = 3 is
# -3.48169 exactly, -3.48171 as integrated), and values that stay under 100 times it: C0 at most
# 1e-7 and C at most 1e-7 (1 - exp(-3)) = 9.5e-8 against atol 1e-8; D0 at most its start 2e-10
# against 1e-8, the least; not D (at most 1.9e-10 against 1e-20), nor E, which stays 0.
SETUP="printf '1.0 C0 --> C\n1.0 D0 --> D\n0 C0 --> E\n' >mech.txt
printf 'C0 1e-7 1e-8\nD0 2e-10 1e-8\nD 0 1e-20\n' >init.txt" \
  warn_row values_not_controlled "$w 3 species stayed under 100 times their absolute tolerance throughout, so the tolerances do not control their digits; the least, D0, reached at most 2e-10 with absolute tolerance 1e-08; give them smaller absolute tolerances (--atol=VALUE or the initial values file)"

# The initial values, problem and parameters files. A name that is no species ends the run (as
# it always has); the warning names the line and the nearest species.
SETUP="printf 'A 1 1e-8\n\nb 0 1e-8\n' >init.txt" \
  warn_row species_misspelt "$w init.txt:3: b is not a species of the mechanism mech.txt; did you mean B? Names are compared exactly, letter case included"
SETUP="printf 'Zebra 1 1e-8\n' >init.txt" \
  warn_row species_unknown "$w init.txt:1: Zebra is not a species of the mechanism mech.txt; write the names as the mechanism does, letter case included"
SETUP="printf 'A 1 1e-8\nB 0 1e-8\n\nA 2 1e-9\n' >init.txt" \
  warn_row species_named_twice "$w init.txt:4: A is named again (first on line 1); the values of its last record are used; give each species one record"
for word in fit Fit fIT; do
  PROBLEM="mech.txt params.txt init.txt
out.txt $word obs.txt" \
    warn_row "mode_word_$word" "$w problem.txt:2: the mode word $word selects simulation, not a fit; write FIT to fit"
done
PROBLEM=$fit_problem SETUP="printf '0 1 2 100\n' >params.txt" \
  warn_row fit_without_settings "$w params.txt:2: fit mode, but no fit settings follow the time grid, so the fit step is 0 and nothing is searched; write the fit step, tolerance and iteration limit, such as 0.5 1e-8 100
$w the fit stopped (the step fell below the tolerance) but did not converge: the sum of squares still falls when k1 decreases (scaled gradient 0.87, more than 0.001)"
PROBLEM=$fit_problem SETUP="printf '1.0 A --> B\n' >mech.txt" \
  warn_row fit_without_adjustable "$w problem.txt:1: fit mode, but no reaction of mech.txt is marked adjustable, so nothing is fitted; mark each rate constant to fit with * on its reaction line"

# Command-line values that are probably mistakes: a positional argument that is not a whole
# number where one is expected, a relative tolerance too loose to leave digits.
ARGS="problem.txt 1e-8" warn_row step_limit_looks_like_tolerance "$w the step limit argument 1e-8 is not a whole number and is read as 1; for a relative tolerance write --rtol=1e-8, for the step limit --step-limit=N"
ARGS="problem.txt 500x" warn_row step_limit_trailing_text "$w the step limit argument 500x is not a whole number and is read as 500; write --step-limit=N"
ARGS="problem.txt 5000 2.5" warn_row max_order_not_whole "$w the maximum order argument 2.5 is not a whole number and is read as 2; write --max-order=N"
ARGS="problem.txt 5000 0 0.05" warn_row rtol_loose "$w the relative tolerance 0.05 leaves at most 1 correct digit; write --rtol=1e-6 (the default) or smaller"
ARGS="--rtol=0.5 problem.txt" warn_row rtol_named_loose "$w the relative tolerance 0.5 leaves at most 0 correct digits; write --rtol=1e-6 (the default) or smaller"
ARGS="problem.txt 800 -2 1e-2" warn_row whole_and_tight_arguments ""

# Clean files give no warning, with CRLF line ends too.
warn_row clean_simulation ""
# (A clean fit is one that converges: enough iterations for the search to reach its optimum.)
PROBLEM=$fit_problem SETUP="printf '0 1 2 100\n0.5 1e-8 100\n' >params.txt" warn_row clean_fit ""
SETUP="printf 'Title line\r\n1.0 A --> B *\r\n' >mech.txt" warn_row clean_crlf ""

# The bundled examples and the reference problems give no warning.
for dir in "$fixtures"/../../examples/*/ "$fixtures"/../../bench/problems/*/; do
  [ -f "$dir/problem.txt" ] || continue
  name=$(basename "$dir")
  d="$work/given_$name"
  cp -r "$dir" "$d"
  # Warnings come before the integration: a step limit of 1 keeps the large problems quick.
  (cd "$d" && "$tarvo" problem.txt 1 >stdout.txt 2>stderr.txt)
  if grep -q 'warning' "$d/stderr.txt"; then
    case_verdict "$name gives warnings" "$(head -5 "$d/stderr.txt")"
  else
    pass "$name gives no warning"
  fi
done

cli_finish
