#!/usr/bin/env bash
# safety_test.sh — tables of whole runs for the files a run must never lose and the exit status it
# must tell honestly: an output or trace file that names an input, write failures, integrations
# that fail. Each row is one run of the binary on a small problem.
# Usage: bash safety_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

# The problem every row starts from: A --> B at k = 1 on the grid 0, 1, 2, with observations.
base="$work/base"
make_base_problem "$base"

# One row: row NAME STATUS LAST_LINE ARGS...
#   PROBLEM   the problem file's text (default: the simulation problem)
#   SETUP     shell text run in the case folder before the run (optional)
#   STDERR    text that standard error must hold (optional)
#   LINE      a line that standard output must hold (optional)
#   NOT       text that standard output must not hold (optional)
#   SAME_AS   an earlier row whose standard output and out.txt this run must repeat byte for byte
#   ABSENT    files that must not exist after the run (optional)
#   KEEP      files that the run must leave unchanged (default: every input file and problem.txt)
#   FSIZE     a file size limit in blocks for the run (ulimit -f; writes beyond it fail)
# LAST_LINE is the last line of standard output, exactly.
row() {
  local name=$1 status=$2 last=$3
  shift 3
  local d="$work/$name"
  cp -r "$base" "$d"
  printf '%s\n' "${PROBLEM:-$sim_problem}" >"$d/problem.txt"
  (cd "$d" && eval "${SETUP:-:}")
  local before
  local keep=${KEEP:-mech.txt params.txt init.txt obs.txt problem.txt}
  before=$(cd "$d" && cat $keep | md5sum)
  local got
  if [ -n "${FSIZE:-}" ]; then
    # Standard output goes through a pipe, which the limit does not cover.
    (cd "$d" && trap '' XFSZ && ulimit -f "$FSIZE" && exec "$tarvo" "$@" 2>/dev/null) |
      cat >"$d/stdout.txt"
    got=${PIPESTATUS[0]}
    : >"$d/stderr.txt"
  else
    (cd "$d" && "$tarvo" "$@" >stdout.txt 2>stderr.txt)
    got=$?
  fi
  local problems=()
  [ "$got" = "$status" ] || problems+=("exit status $got, expected $status")
  local got_last
  got_last=$(tail -n 1 "$d/stdout.txt")
  [ "$got_last" = "$last" ] || problems+=("last line \"$got_last\", expected \"$last\"")
  if [ -n "${STDERR:-}" ] && ! grep -qF -- "$STDERR" "$d/stderr.txt"; then
    problems+=("standard error lacks \"$STDERR\": $(cat "$d/stderr.txt")")
  fi
  if [ -n "${LINE:-}" ] && ! grep -qxF -- "$LINE" "$d/stdout.txt"; then
    problems+=("standard output lacks the line \"$LINE\"")
  fi
  if [ -n "${NOT:-}" ] && grep -qF -- "$NOT" "$d/stdout.txt"; then
    problems+=("standard output holds \"$NOT\"")
  fi
  # A file written whole leaves no temporary behind, whatever happened.
  local left
  left=$(cd "$d" && find . -name '.*.tmp-*')
  [ -z "$left" ] || problems+=("temporary files left: $left")
  if [ -n "${SAME_AS:-}" ]; then
    cmp -s "$d/stdout.txt" "$work/$SAME_AS/stdout.txt" ||
      problems+=("standard output differs from that of $SAME_AS: $(diff "$work/$SAME_AS/stdout.txt" "$d/stdout.txt" | head -5)")
    cmp -s "$d/out.txt" "$work/$SAME_AS/out.txt" || problems+=("out.txt differs from that of $SAME_AS")
  fi
  local after
  after=$(cd "$d" && cat $keep | md5sum)
  [ "$before" = "$after" ] || problems+=("an input file was changed")
  for f in ${ABSENT:-}; do
    [ ! -e "$d/$f" ] || problems+=("$f exists")
  done
  case_verdict "$name" "${problems[@]}"
}

# --- The output and trace files never name an input file or each other. ---
ABSENT=out.txt
PROBLEM='mech.txt params.txt init.txt problem.txt SIM' \
  row out_is_problem 1 " could not use output file problem.txt: it is also the problem file" problem.txt
PROBLEM='mech.txt params.txt init.txt mech.txt SIM' \
  row out_is_mechanism 1 " could not use output file mech.txt: it is also the mechanism file" problem.txt
PROBLEM='mech.txt params.txt init.txt params.txt SIM' \
  row out_is_parameters 1 " could not use output file params.txt: it is also the parameters file" problem.txt
PROBLEM='mech.txt params.txt init.txt init.txt SIM' \
  row out_is_initial_values 1 " could not use output file init.txt: it is also the initial values file" problem.txt
PROBLEM='mech.txt params.txt init.txt obs.txt FIT obs.txt' \
  row out_is_observations 1 " could not use output file obs.txt: it is also the observations file" problem.txt
PROBLEM='mech.txt params.txt init.txt ./mech.txt SIM' \
  row out_is_mechanism_by_other_path 1 " could not use output file ./mech.txt: it is also the mechanism file" problem.txt
SETUP='ln mech.txt hard.txt' PROBLEM='hard.txt params.txt init.txt mech.txt SIM' \
  row out_is_mechanism_by_hard_link 1 " could not use output file mech.txt: it is also the mechanism file" problem.txt
SETUP='ln -s init.txt link.txt' PROBLEM='mech.txt params.txt link.txt init.txt SIM' \
  row out_is_initial_values_by_symlink 1 " could not use output file init.txt: it is also the initial values file" problem.txt
row out_is_trace 1 " could not use output file out.txt: it is also the trace file" --trace=out.txt problem.txt
row trace_is_problem 1 " could not use trace file problem.txt: it is also the problem file" --trace=problem.txt problem.txt
row trace_is_mechanism 1 " could not use trace file mech.txt: it is also the mechanism file" --trace=mech.txt problem.txt
row trace_is_parameters 1 " could not use trace file params.txt: it is also the parameters file" --trace=params.txt problem.txt
row trace_is_initial_values 1 " could not use trace file init.txt: it is also the initial values file" --trace=init.txt problem.txt
PROBLEM=$fit_problem \
  row trace_is_observations 1 " could not use trace file obs.txt: it is also the observations file" --trace=obs.txt problem.txt
row last_trace_option_wins 1 " could not use trace file mech.txt: it is also the mechanism file" --trace=t.txt --trace=mech.txt problem.txt
unset ABSENT
# Outside fit mode the sixth word is never read, so it names no input.
PROBLEM='mech.txt params.txt init.txt obs.txt SIM obs.txt' KEEP='mech.txt params.txt init.txt' \
  row out_is_unread_sixth_word 0 "finished" problem.txt
PROBLEM=$fit_problem row fit_with_trace 0 "finished" --trace=steps.txt problem.txt

# --- Write failures are failures; a write failure outranks a failed integration. ---
PROBLEM='mech.txt params.txt init.txt /dev/full SIM' \
  row out_full_disk 1 " could not write output file /dev/full: No space left on device" problem.txt
PROBLEM='mech.txt params.txt init.txt /dev/full FIT obs.txt' \
  row fit_out_full_disk 1 " could not write output file /dev/full: No space left on device" problem.txt
row trace_full_disk 1 " could not write trace file /dev/full: No space left on device" --trace=/dev/full problem.txt
FSIZE=0 row both_too_large_names_output 1 " could not write output file out.txt: File too large" --trace=t.txt problem.txt
SETUP="mkdir out.txt" FSIZE=0 \
  row trace_too_large 1 " could not write trace file t.txt: File too large" --trace=t.txt problem.txt
PROBLEM='mech.txt params.txt init.txt /dev/full SIM' \
  row full_disk_outranks_failed_integration 1 " could not write output file /dev/full: No space left on device" problem.txt 1
# An output file that cannot be opened sends the results to standard output, which is not
# checked; standard error says so and the exit status is 1 (2 when an integration also failed).
SETUP='mkdir out.txt' STDERR="tarvo: could not open output file out.txt: Is a directory; the results are written to standard output" \
  LINE="time	B	A" row results_on_standard_output 1 "finished" problem.txt
SETUP='mkdir out.txt' row results_on_standard_output_failed_integration 2 "finished" problem.txt 1

# --- Report and plot files are whole or untouched; they are checked before any integration, and
# a link to another file of the run is that file. ---
old_files="printf 'earlier\n' >p.svg; printf 'earlier\n' >r.json"
SETUP=$old_files KEEP='p.svg r.json' FSIZE=4 \
  row plot_cut_keeps_earlier 1 "finished" --plot=p.svg problem.txt
SETUP=$old_files KEEP='p.svg r.json' FSIZE=1 PROBLEM=$fit_problem \
  row report_cut_keeps_earlier 1 "finished" --report=r.json problem.txt
SETUP=$old_files KEEP='p.svg r.json' PROBLEM=$fit_problem NOT="Least-squares fitting" ABSENT=out.txt \
  STDERR="tarvo: could not write report file nodir/r.json: folder nodir: No such file or directory" \
  row report_folder_missing_before_fit 1 "" --report=nodir/r.json problem.txt
ABSENT=out.txt STDERR="tarvo: could not write plot file mech.txt/p.svg: Not a directory" \
  row plot_folder_is_a_file_before_run 1 "" --plot=mech.txt/p.svg problem.txt
ABSENT=out.txt
SETUP='ln -s out.txt p.svg' \
  row plot_link_to_output_yet_to_be 1 " could not use plot file p.svg: it is also the output file" --plot=p.svg problem.txt
SETUP='ln -s l2 l1; ln -s ./out.txt l2' \
  row plot_link_chain_to_output 1 " could not use plot file l1: it is also the output file" --plot=l1 problem.txt
SETUP='mkdir sub; ln -s ../out.txt sub/t.txt' \
  row trace_link_in_folder_to_output 1 " could not use output file out.txt: it is also the trace file" --trace=sub/t.txt problem.txt
SETUP='ln -s out.txt r.json' PROBLEM=$fit_problem \
  STDERR="tarvo: could not use report file r.json: it is also the output file" \
  row report_link_to_output_yet_to_be 1 "The observations are from obs.txt" --report=r.json problem.txt
unset ABSENT

# --- Exit status 2 when an integration failed, with standard output as before. ---
row step_limit_one 2 "finished" problem.txt 1
# Every evaluation fails (a step limit of 1 cannot reach time 1): each is HUGE_VAL, never an
# improvement, so the search goes on to its 26 step reductions (step 0.5 down to 1e-8).
SETUP="printf '0 1 2 100\n-1 -1 -1\n' >params.txt" PROBLEM=$fit_problem \
  STDERR="tarvo: no evaluation of the fit could be integrated" \
  LINE="Least-squares fit used 26 iterations" \
  row fit_no_evaluation_integrated 2 "finished" problem.txt 1
PROBLEM=$fit_problem row fit_clean 0 "finished" problem.txt
row simulation_clean 0 "finished" problem.txt

# A sum of squares that overflows (weights of 1e200) cannot be fitted: said on standard error,
# exit status 2, standard output as specified; with either search.
# (The iteration count is checked for the pattern search, whose rules fix it: 2, the limit.)
for method in hooke-jeeves lm; do
  line=
  [ "$method" = hooke-jeeves ] && line="Least-squares fit used 2 iterations"
  SETUP="printf 'TIME A\n1 1e200\n1 0.37\n2 0.14\n' >obs.txt" PROBLEM=$fit_problem \
    STDERR="tarvo: the sum of squares is not finite; the constants were not fitted (look for huge weights or values in the observations file)" \
    LINE=$line row "fit_sum_not_finite_$method" 2 "finished" --fit-method=$method problem.txt
done

# A fit whose evaluations integrate but whose final simulation fails: with a step limit of 60 per
# call, the one evaluation (fit step 0) reaches its observation time 1 in fewer steps (about 40),
# the final simulation's single output time 10 needs about 100.
SETUP="printf '0 10 10 1\n0 0 0\n' >params.txt; printf 'TIME A\n1 1\n1 0.37\n' >obs.txt" \
  PROBLEM=$fit_problem row fit_final_simulation_fails 2 "finished" problem.txt 60

# --- Line ends and byte-order marks: CRLF files and a UTF-8 byte-order mark on every input file
# change nothing (a comment is echoed without its carriage return). ---
crlf='for f in problem.txt mech.txt params.txt init.txt obs.txt; do
  { printf "\357\273\277"; sed "s/\$/\r/" "$f"; } >"$f.new" && mv "$f.new" "$f"; done'
comment="printf 'Decay\n1.0 A --> B *\n' >mech.txt"
SETUP=$comment row plain_simulation 0 "finished" problem.txt
SETUP="$comment; $crlf" SAME_AS=plain_simulation row crlf_and_bom_simulation 0 "finished" problem.txt
SETUP="$comment; $crlf; printf '1.0 A --> B\r' >>mech.txt" \
  row last_line_ends_in_cr 0 "finished" problem.txt
PROBLEM=$fit_problem SETUP=$comment row plain_fit 0 "finished" problem.txt
PROBLEM=$fit_problem SETUP="$comment; $crlf" SAME_AS=plain_fit row crlf_and_bom_fit 0 "finished" problem.txt

# --- Numbers that are not finite stop the run with one line, exit 1. ---
ABSENT=out.txt
SETUP="printf '1e400 A --> B\n' >mech.txt" \
  row rate_constant_1e400 1 " could not use mechanism file mech.txt: line 1: the rate constant 1e400 is not a finite number" problem.txt
SETUP="printf 'A nan 1e-8\n' >init.txt" \
  row concentration_nan 1 " could not use initial values file init.txt: nan for A is not a finite number" problem.txt
SETUP="printf 'A 1 inf\n' >init.txt" \
  row tolerance_inf 1 " could not use initial values file init.txt: inf for A is not a finite number" problem.txt
SETUP="printf 'inf 1 2 100\n' >params.txt" \
  row start_time_inf 1 " could not use parameters file params.txt: field 1 is not a finite number" problem.txt
SETUP="printf '0 1 nan 100\n' >params.txt" \
  row end_time_nan 1 " could not use parameters file params.txt: field 3 is not a finite number" problem.txt
SETUP="printf '0 1 2 100\ninf 1e-3 2\n' >params.txt" PROBLEM=$fit_problem \
  row fit_step_inf 1 " could not use parameters file params.txt: field 5 is not a finite number" problem.txt
SETUP="printf '0 1 2 100\n0.5 -nan 2\n' >params.txt" PROBLEM=$fit_problem \
  row fit_tolerance_nan 1 " could not use parameters file params.txt: field 6 is not a finite number" problem.txt
SETUP="printf 'TIME A\n1 1\n1 nan\n2 0.14\n' >obs.txt" PROBLEM=$fit_problem \
  row observation_nan 1 " could not read observations file obs.txt: line 3 holds a value that is not a finite number" problem.txt
SETUP="printf 'TIME A\n1 inf\n1 0.37\n' >obs.txt" PROBLEM=$fit_problem \
  row weight_inf 1 " could not read observations file obs.txt: line 2 holds a value that is not a finite number" problem.txt

# --- Output steps are a decimal number; a whole int is taken. ---
for steps in 1e2 100.0; do
  ABSENT= SETUP="printf '0 1 2 $steps\n0.5 1e-3 2\n' >params.txt" PROBLEM=$fit_problem SAME_AS=fit_clean \
    row "output_steps_$steps" 0 "finished" problem.txt
done
SETUP="printf '0 1 2 2.5\n' >params.txt" \
  row output_steps_2.5 1 " could not use parameters file params.txt: the number of output steps 2.5 is not a whole number" problem.txt
SETUP="printf '0 1 2 1e12\n' >params.txt" \
  row output_steps_1e12 1 " could not use parameters file params.txt: the number of output steps 1e12 is not a whole number" problem.txt

# --- Observation times are checked before the search. ---
SETUP="printf 'TIME A\n1 1\n0 1\n1 0.37\n' >obs.txt" PROBLEM=$fit_problem \
  row observation_at_start_time 1 " could not read observations file obs.txt: line 3: time 0 is not after the start time 0" problem.txt
SETUP="printf 'TIME A\n1 1\n2 0.14\n1 0.37\n' >obs.txt" PROBLEM=$fit_problem \
  row decreasing_observation_times 1 " could not read observations file obs.txt: line 4: time 1 comes before the time of line 3" problem.txt
unset ABSENT

# --- Commas and semicolons separate observation numbers: the same fit as blanks. ---
SETUP="printf 'TIME A\n1,1\n1;0.37\n2 , 0.14\n' >obs.txt" PROBLEM=$fit_problem SAME_AS=fit_clean \
  row comma_separated_observations 0 "finished" problem.txt

# --- Rate constants whose derivative overflows: the integrator refuses a first step of 0 and the
# run ends with exit status 2. ---
SETUP="printf '1e300 A --> B\n' >mech.txt; printf 'A 1e10 1e-8\n' >init.txt" \
  LINE="Zarn-- At t=0, the first step size h0=0 is zero or not finite." \
  row rate_constant_1e300 2 "finished" problem.txt

# --- A Jacobian that is identically zero (production only: y' = 2) integrates with every linear
# solver, exactly (A = 2 t; the grid 0, 1, 2 ends at 3, the first time beyond the end). ---
zero_jacobian="printf '2.0 --> A\n' >mech.txt; printf 'A 0 1e-8\n' >init.txt"
SETUP=$zero_jacobian row zero_jacobian_dense 0 "finished" problem.txt
for solver in sparse gmres band diag auto; do
  SETUP=$zero_jacobian SAME_AS=zero_jacobian_dense \
    row "zero_jacobian_$solver" 0 "finished" --linear-solver=$solver problem.txt
done
if [ "$(tail -n 1 "$work/zero_jacobian_sparse/out.txt")" = "3.000000e+00 6.000000e+00" ]; then
  pass zero_jacobian_exact
else
  fail zero_jacobian_exact "$(tail -n 1 "$work/zero_jacobian_sparse/out.txt")"
fi

# --- The JSON report is valid JSON (strict UTF-8) whatever bytes the names hold. ---
d="$work/json_bytes"
cp -r "$base" "$d"
printf '1.0 caf\351 --> B\300\257 *\n' >"$d/mech.txt"
printf 'caf\351 1.0 1e-8\n' >"$d/init.txt"
printf 'TIME caf\351\n1 1\n1 0.37\n2 0.14\n' >"$d/obs.txt"
printf '%s\n' "$fit_problem" >"$d/problem.txt"
(cd "$d" && "$tarvo" --report=r.json problem.txt >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" = 0 ] && python3 -c 'import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
assert "caf\u00e9" in json.dumps(report, ensure_ascii=False), "name not in the report"' "$d/r.json"; then
  pass json_report_of_names_not_utf8
else
  fail json_report_of_names_not_utf8 "status $status"
fi

# --- The integrator's settings: a relative tolerance that is not finite is refused before the
# banner; the named options win over the positional arguments; --atol sets the tolerance of the
# species the initial values file leaves out. ---
for args in "--rtol=1e400 problem.txt" "problem.txt 5000 0 1e400" "problem.txt 5000 0 -1e400" \
  "--rtol=-1e400 problem.txt 5000 0 1e-6"; do
  text=${args#--rtol=}
  text=${text%% *}
  case $args in problem.txt*) text=${args##* } ;; esac
  ABSENT=out.txt STDERR="tarvo: the relative tolerance $text is not a finite number" \
    row "rtol_not_finite_${args// /_}" 1 "" $args
done
# inf reads as 0 (a relative tolerance of 0: the absolute tolerances alone), as in a rate constant.
row rtol_word_inf_reads_as_zero 0 "finished" problem.txt 5000 0 inf
for bad in --rtol=abc --rtol=1e-8x --atol=0 --atol=-1e-8 --atol=x --step-limit=1e3 \
  --max-order=two --step-limit=; do
  ABSENT=out.txt STDERR="tarvo: malformed option $bad: " row "malformed_${bad#--}" 1 "" $bad problem.txt
done
ABSENT=out.txt STDERR="tarvo: the absolute tolerance 1e999 is not a finite number" \
  row atol_not_finite 1 "" --atol=1e999 problem.txt
row rtol_positional 0 "finished" problem.txt 5000 0 1e-10
SAME_AS=rtol_positional row rtol_named 0 "finished" --rtol=1e-10 problem.txt
SAME_AS=rtol_positional row rtol_named_wins 0 "finished" --rtol=1e-10 problem.txt 5000 0 1e-3
SAME_AS=rtol_positional row step_limit_named_wins 0 "finished" --step-limit=5000 problem.txt 1 0 1e-10
row step_limit_named_one 2 "finished" --step-limit=1 problem.txt 5000
SAME_AS=rtol_positional row max_order_named_wins 0 "finished" --max-order=0 problem.txt 5000 1 1e-10
# B is not in the initial values file: --atol=1e-3 gives it what a record "B 0 1e-3" gives.
SETUP="printf 'A 1.0 1e-8\nB 0 1e-3\n' >init.txt" row atol_from_file 0 "finished" problem.txt 5000 0 1e-3
SAME_AS=atol_from_file row atol_named 0 "finished" --atol=1e-3 problem.txt 5000 0 1e-3
SETUP="printf 'A 1.0 1e-8\nB 0 1e-3\n' >init.txt" SAME_AS=atol_from_file \
  row atol_named_leaves_file_values 0 "finished" --atol=1e-20 problem.txt 5000 0 1e-3

cli_finish
