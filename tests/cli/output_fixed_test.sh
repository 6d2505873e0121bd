#!/usr/bin/env bash
# output_fixed_test.sh — the fixed species of an extended mechanism in the output file, asked for
# with --output-fixed:
#   - not there without it; with it one column per fixed species after the species columns, in
#     the order declared, holding its concentration (0.21 M and M) on every line, before the
#     rates of --output-rates; the species columns unchanged; the CSV header;
#   - refused, before the run and with no output file, for a mechanism without fixed species.
# Usage: bash output_fixed_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
cd "$work" || exit 2

make_problem fx '#tarvo extended
density = 2e19
fixed O2 = 0.21 * M
fixed M = M
1e-19 A + O2 --> B
1e-20 B + M --> C + M' '0 1 3 3
0.5 1e-3 2' 'A 1 1e-12'

run_in fx problem.txt
cp fx/out.txt fx/plain.txt
problems=()
[ "$(cat fx/status.txt)" = 0 ] || problems+=("exit status $(cat fx/status.txt)")
[ "$(head -1 fx/plain.txt)" = "$(printf 'time\tC\tB\tA')" ] || problems+=("header $(head -1 fx/plain.txt)")
case_verdict "no fixed species in the output file without --output-fixed" "${problems[@]}"

run_in fx --output-fixed --output-rates problem.txt
problems=()
[ "$(cat fx/status.txt)" = 0 ] || problems+=("exit status $(cat fx/status.txt)")
[ "$(head -1 fx/out.txt)" = "$(printf 'time\tC\tB\tA\tO2\tM\tr1\tr2')" ] ||
  problems+=("header $(head -1 fx/out.txt)")
# Every line: O2 = 0.21 * 2e19 and M = 2e19; the first four columns those of the plain file; the
# rate of A + O2 --> B is 1e-19 [A] [O2].
bad=$(awk 'NR > 1 && ($5 != "4.200000e+18" || $6 != "2.000000e+19") { print NR }' fx/out.txt)
[ -z "$bad" ] || problems+=("fixed columns wrong on lines $bad")
cut -d' ' -f1-4 fx/out.txt | tail -n +2 | cmp -s - <(tail -n +2 fx/plain.txt) ||
  problems+=("the species columns differ from the file without the option")
r1=$(awk 'NR == 2 { printf "%.6e", 1e-19 * $4 * 4.2e18 }' fx/out.txt)
[ "$(awk 'NR == 2 { print $7 }' fx/out.txt)" = "$r1" ] || problems+=("r1 at the start is not $r1")
[ "$(wc -l <fx/out.txt)" = "$(wc -l <fx/plain.txt)" ] || problems+=("not as many lines")
case_verdict "--output-fixed: O2 and M after the species, before the rates" "${problems[@]}"

run_in fx --output-fixed --output-format=csv problem.txt
[ "$(head -1 fx/out.txt)" = "time,C,B,A,O2,M" ] && pass "--output-fixed: the CSV header" ||
  fail "--output-fixed: the CSV header" "$(head -1 fx/out.txt)"

make_problem plain '1 A --> B' '0 1 3 3
0.5 1e-3 2' 'A 1 1e-12'
run_in plain --output-fixed problem.txt
problems=()
[ "$(cat plain/status.txt)" = 1 ] || problems+=("exit status $(cat plain/status.txt)")
grep -qF 'tarvo: --output-fixed: the mechanism declares no fixed species' plain/stderr.txt ||
  problems+=("stderr: $(cat plain/stderr.txt)")
[ -e plain/out.txt ] && problems+=("out.txt written")
case_verdict "--output-fixed refused for a mechanism without fixed species" "${problems[@]}"

cli_finish
