#!/usr/bin/env bash
# outputs_test.sh — end-to-end checks of the output file's options: what the file holds (header,
# separators, times, columns) for each option, times reached exactly at listed times (against a
# closed form), the log grid on Robertson's reaction to 1e11, and the refusals.
# Usage: outputs_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

# The consecutive reaction B --> C --> A with k1 = 0.5, k2 = 0.25, [B](0) = 1:
#   B = exp(-t/2), C = 2 (exp(-t/4) - exp(-t/2)), A = 1 - B - C.
# Its columns in the four orders: species list A C B (reverse order of first appearance),
# mechanism B C A, alphabetical A B C, initial values file C B (then A).
closed='col == "B" ? exp(-t / 2) : (col == "C" ? 2 * (exp(-t / 4) - exp(-t / 2)) : 1 - exp(-t / 2) - 2 * (exp(-t / 4) - exp(-t / 2)))'
base="$work/base"
make_problem "$base" "0.5 B --> C
0.25 C --> A" "0 0.5 2 100" "C 0.0 1e-10
B 1.0 1e-10"
run_in "$base" problem.txt
cp "$base/out.txt" "$base/default_out.txt"

# Checks the output file of folder $1 and prints what is wrong (nothing when all holds):
# $2 the header (fields joined by "|"), $3 the field separator of the value lines ("space", "tab",
# "comma"), $4 the times (joined by "|", as printed), $5 the significant digits of every number.
# With the table's separator the header is tab-separated, else it uses the values' separator.
check_file() {
  awk -v header="$2" -v sep_name="$3" -v times="$4" -v digits="$5" '
    BEGIN { sep = sep_name == "comma" ? "," : (sep_name == "tab" ? "\t" : " ")
            hsep = sep_name == "space" ? "\t" : sep; nt = split(times, want, "|") }
    NR == 1 { n = split($0, got, hsep); line = got[1]; for (i = 2; i <= n; i++) line = line "|" got[i]
              if (line != header) print "header " line ", expected " header; fields = n; next }
    { rows++
      m = split($0, v, sep)
      if (m != fields) { print "line " NR " has " m " fields, the header " fields; exit }
      if (v[1] != want[rows]) print "line " NR " time " v[1] ", expected " want[rows]
      for (i = 1; i <= m; i++) {
        mantissa = v[i]; sub(/^-/, "", mantissa); sub(/e[-+][0-9]+$/, "", mantissa); gsub(/\./, "", mantissa)
        if (length(mantissa) != digits + 0 || v[i] !~ /e[-+][0-9][0-9]+$/) { print "number " v[i] " on line " NR " has not " digits " digits"; exit }
      } }
    END { if (rows != nt) print rows " value lines, expected " nt }' "$1/out.txt"
}

# Checks every species column of folder $1's output file against the closed form (relative
# tolerance $2, absolute floor $3) at the times the file gives; $4 the separator ("," or " ").
check_closed() {
  awk -F "$4" -v rel="$2" -v floor="$3" -v hsep="$5" '
    function expected(col, t) { return '"$closed"' }
    NR == 1 { n = split($0, names, hsep); next }
    { t = $1 + 0
      for (i = 2; i <= NF; i++) { if (names[i] !~ /^[ABC]$/) continue
        ref = expected(names[i], t); err = $i - ref; if (err < 0) err = -err; mag = ref < 0 ? -ref : ref
        if (err > rel * mag + floor) { printf "t=%s %s=%s expected %.9g\n", $1, names[i], $i, ref; exit } } }' "$1/out.txt"
}

grid='0.000000e+00|5.000000e-01|1.000000e+00|1.500000e+00|2.000000e+00|2.500000e+00'
# Each case: name; options (blank-separated); header; separator; times; digits.
while IFS=';' read -r name options header sep times digits; do
  d="$work/case_$name"
  rm -rf "$d"
  cp -r "$base" "$d"
  # shellcheck disable=SC2086
  run_in "$d" $options problem.txt
  problems=()
  [ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")")
  cmp -s "$d/stdout.txt" "$base/stdout.txt" || problems+=("standard output differs from the run without options")
  what=$(check_file "$d" "$header" "$sep" "$times" "$digits")
  [ -z "$what" ] || problems+=("$what")
  case_verdict "output file with ${options}" "${problems[@]}"
done <<EOF
table;--output-format=table;time|A|C|B;space;$grid;7
csv;--output-format=csv;time|A|C|B;comma;$grid;7
tsv;--output-format=tsv;time|A|C|B;tab;$grid;7
digits3;--digits=3;time|A|C|B;space;0.00e+00|5.00e-01|1.00e+00|1.50e+00|2.00e+00|2.50e+00;3
digits17_csv;--digits=17 --output-format=csv;time|A|C|B;comma;0.0000000000000000e+00|5.0000000000000000e-01|1.0000000000000000e+00|1.5000000000000000e+00|2.0000000000000000e+00|2.5000000000000000e+00;17
mechanism;--columns=mechanism;time|B|C|A;space;$grid;7
sorted;--columns=sorted;time|A|B|C;space;$grid;7
initial;--columns=initial;time|C|B|A;space;$grid;7
named;--columns=C,A --output-format=csv;time|C|A;comma;$grid;7
rates;--output-rates --output-format=tsv;time|A|C|B|r1|r2;tab;$grid;7
derivatives;--output-derivatives --columns=B,C;time|B|C|d[B]/dt|d[C]/dt;space;$grid;7
end_exact;--output-end=exact;time|A|C|B;space;0.000000e+00|5.000000e-01|1.000000e+00|1.500000e+00|2.000000e+00;7
listed;--output-times=list:0,0.3,1.7,2.25,2.25;time|A|C|B;space;0.000000e+00|3.000000e-01|1.700000e+00|2.250000e+00|2.250000e+00;7
log;--output-times=log:3 --output-format=csv;time|A|C|B;comma;0.000000e+00|5.000000e-01|1.000000e+00|2.000000e+00;7
EOF
# (log:3 from the grid's first time 0.5 to the end 2: 0.5, 1, 2.)

# The numbers are the same whatever the layout: CSV, TSV and the table hold the same text per
# value; 17 digits give the 7-digit values when rounded again; the named columns are the
# table's columns. And the whole file is the default's with --output-format=table.
problems=()
cmp -s "$work/case_table/out.txt" "$base/default_out.txt" || problems+=("--output-format=table changed the file")
tr ',' ' ' <"$work/case_csv/out.txt" | tail -n +2 | cmp -s - <(tail -n +2 "$base/default_out.txt") ||
  problems+=("CSV values differ from the table's")
tr '\t' ' ' <"$work/case_tsv/out.txt" | tail -n +2 | cmp -s - <(tail -n +2 "$base/default_out.txt") ||
  problems+=("TSV values differ from the table's")
awk -F, 'NR > 1 { printf "%.6e %.6e %.6e %.6e\n", $1, $2, $3, $4 }' "$work/case_digits17_csv/out.txt" |
  cmp -s - <(tail -n +2 "$base/default_out.txt") || problems+=("17 digits do not round to the 7 of the table")
awk -F, 'NR > 1 { print $1, $2, $3 }' "$work/case_named/out.txt" |
  cmp -s - <(awk 'NR > 1 { print $1, $3, $2 }' "$base/default_out.txt") || problems+=("--columns=C,A are not the table's C and A")
case_verdict "the same numbers in every layout" "${problems[@]}"

# Rates and rates of change at each line's concentrations: r1 = 0.5 [B], r2 = 0.25 [C];
# d[B]/dt = -0.5 [B], d[C]/dt = 0.5 [B] - 0.25 [C] (to the printed digits).
problems=()
what=$(awk -F'\t' 'function near(a, b) { d = a - b; if (d < 0) d = -d; return d <= 2e-6 * (b < 0 ? -b : b) + 1e-12 }
  NR > 1 && (!near($5, 0.5 * $4) || !near($6, 0.25 * $3)) { print "rates, line " NR ": " $0; exit }' "$work/case_rates/out.txt")
[ -z "$what" ] || problems+=("$what")
what=$(awk 'function near(a, b) { d = a - b; if (d < 0) d = -d; return d <= 2e-6 * (b < 0 ? -b : b) + 1e-6 }
  NR > 1 && (!near($4, -0.5 * $2) || !near($5, 0.5 * $2 - 0.25 * $3)) { print "rates of change, line " NR ": " $0; exit }' "$work/case_derivatives/out.txt")
[ -z "$what" ] || problems+=("$what")
case_verdict "reaction rates and rates of change at the printed concentrations" "${problems[@]}"

# Times reached exactly: the listed times are printed as given, and the values agree with the
# closed form there; the grid's times given as a list give the grid's lines, byte for byte (the
# same steps, the same interpolation).
problems=()
what=$(check_closed "$work/case_listed" 1e-5 1e-8 " " "	")
[ -z "$what" ] || problems+=("$what")
what=$(check_closed "$work/case_csv" 1e-5 1e-8 "," ",")
[ -z "$what" ] || problems+=("CSV: $what")
d="$work/grid_as_list"
cp -r "$base" "$d"
run_in "$d" --output-times=list:1,1.5,2.5 problem.txt
grep -E '^(0\.0|1\.0|1\.5|2\.5)00000e' "$base/default_out.txt" | cmp -s - <(tail -n +2 "$d/out.txt") ||
  problems+=("the grid's times as a list give other lines than the grid: $(diff <(tail -n +2 "$d/out.txt") "$base/default_out.txt")")
case_verdict "listed times reached exactly (closed form; the grid's own lines)" "${problems[@]}"

# The log grid's decades on a grid of interval 1 are grid times: its lines are the even grid's.
d="$work/log_on_grid"
cp -r "$base" "$d"
printf '0 1 1000 5000\n' >"$d/params.txt"
run_in "$d" problem.txt
cp "$d/out.txt" "$d/grid_out.txt"
run_in "$d" --output-times=log:4 problem.txt
if grep -E '^(0\.0|1\.0)00000e[-+]0[0-3] ' "$d/grid_out.txt" | cmp -s - <(tail -n +2 "$d/out.txt") &&
  [ "$(grep -c '' "$d/out.txt")" = 6 ]; then
  pass "log:4 from 1 to 1000 gives the even grid's lines at 1, 10, 100, 1000"
else
  fail "log grid on the even grid" "$(diff <(tail -n +2 "$d/out.txt") <(grep -E '^(0\.0|1\.0)00000e[-+]0[0-3] ' "$d/grid_out.txt"))"
fi

# --output-end=exact: the grid stops at the end time even when the interval does not divide the
# span (0.5, 1, ..., 2.5, then 2.7), and the lines before it are the default grid's.
d="$work/end_exact_uneven"
cp -r "$base" "$d"
printf '0 0.5 2.7 100\n' >"$d/params.txt"
run_in "$d" --output-end=exact problem.txt
times=$(awk 'NR > 1 { printf "%s ", $1 }' "$d/out.txt")
if [ "$times" = "0.000000e+00 5.000000e-01 1.000000e+00 1.500000e+00 2.000000e+00 2.500000e+00 2.700000e+00 " ] &&
  [ -z "$(check_closed "$d" 1e-5 1e-8 " " "	")" ]; then
  pass "--output-end=exact ends an uneven grid at the end time"
else
  fail "--output-end=exact on an uneven grid" "times $times"
fi

# The times of a file: one per line, or the time column of an observations file (its weights
# line skipped; a row at the start time is the start line).
problems=()
d="$work/times_files"
cp -r "$base" "$d"
printf '0.25\n\n1.25\r\n3\n' >"$d/times.txt"
printf 'B TIME C\n1 1 1\n0.9 0 0\n0.5 1.5 0.2\n0.1 4 0.3\n' >"$d/obs.txt"
run_in "$d" --output-times=file:times.txt problem.txt
got=$(awk 'NR > 1 { printf "%s ", $1 }' "$d/out.txt")
[ "$got" = "0.000000e+00 2.500000e-01 1.250000e+00 3.000000e+00 " ] || problems+=("one per line: times $got")
run_in "$d" --output-times=file:obs.txt problem.txt
got=$(awk 'NR > 1 { printf "%s ", $1 }' "$d/out.txt")
[ "$got" = "0.000000e+00 1.500000e+00 4.000000e+00 " ] || problems+=("observations file: times $got")
what=$(check_closed "$d" 1e-5 1e-8 " " "	")
[ -z "$what" ] || problems+=("$what")
case_verdict "times from a file" "${problems[@]}"

# The log grid on Robertson's reaction from 1e-6 to 1e11: 18 decades reached exactly, and each
# line agrees with a run whose even grid ends at that time (one interval).
rob="$work/robertson_log"
make_problem "$rob" "0.04 A --> B
3e7 B + B --> B + C
1e4 B + C --> A + C" "0 1e-6 1e11 100" "A 1.0 1e-10
B 0.0 1e-16
C 0.0 1e-10"
run_in "$rob" --output-times=log:18 --output-format=csv problem.txt 100000 0 1e-9
problems=()
got=$(awk -F, 'NR > 1 { printf "%s ", $1 }' "$rob/out.txt")
want="0.000000e+00"
for e in -06 -05 -04 -03 -02 -01 +00 +01 +02 +03 +04 +05 +06 +07 +08 +09 +10 +11; do want="$want 1.000000e$e"; done
[ "$got" = "$want " ] || problems+=("times $got")
[ "$(cat "$rob/status.txt")" = 0 ] || problems+=("exit status $(cat "$rob/status.txt")")
for t in 1e-6 1e-3 1 40 1e3 1e6 1e9 1e11; do
  d="$work/robertson_at_$t"
  mkdir -p "$d"
  cp "$rob/"*.txt "$d/"
  printf '0 %s %s 1\n' "$t" "$t" >"$d/params.txt"
  run_in "$d" problem.txt 100000 0 1e-9
  [ "$t" = 40 ] && continue
  line=$(awk -v t="$t" 'NR > 1 && $1 + 0 == t + 0' "$d/out.txt")
  logged=$(awk -F, -v t="$t" 'NR > 1 && $1 + 0 == t + 0 { print $1, $2, $3, $4 }' "$rob/out.txt")
  # Columns C B A; floors of 100 times the absolute tolerances.
  bad=$(awk -v a="$line" -v b="$logged" 'BEGIN { n = split(a, x, " "); split(b, y, " "); floor[2] = 1e-8; floor[3] = 1e-14; floor[4] = 1e-8
    if (n != 4) { print "no line"; exit }
    for (i = 2; i <= 4; i++) { d = x[i] - y[i]; if (d < 0) d = -d; m = x[i] < 0 ? -x[i] : x[i]; if (d > 1e-5 * m + floor[i]) print i ": " x[i] " vs " y[i] } }')
  [ -z "$bad" ] || problems+=("t=$t: $bad")
done
# Mass is conserved: A + B + C = 1 at every time.
bad=$(awk -F, 'NR > 1 { s = $2 + $3 + $4 - 1; if (s < 0) s = -s; if (s > 1e-6) print "t=" $1 " sum off by " s }' "$rob/out.txt")
[ -z "$bad" ] || problems+=("$bad")
case_verdict "log grid on Robertson to 1e11 (decades exact, as the one-interval runs, mass kept)" "${problems[@]}"

# Refusals: before anything is run (nothing on standard output), a one-line message on standard
# error, exit status 1. Each case: options; text the message holds.
while IFS=';' read -r options needle; do
  d="$work/refused"
  rm -rf "$d"
  cp -r "$base" "$d"
  rm -f "$d/out.txt"
  printf '' >"$d/empty.txt"
  printf '1\n3\n2\n' >"$d/down.txt"
  # shellcheck disable=SC2086
  run_in "$d" $options problem.txt
  problems=()
  [ "$(cat "$d/status.txt")" = 1 ] || problems+=("exit status $(cat "$d/status.txt")")
  [ ! -s "$d/stdout.txt" ] || problems+=("standard output: $(head -3 "$d/stdout.txt")")
  grep -qF -- "$needle" "$d/stderr.txt" || problems+=("standard error lacks \"$needle\": $(cat "$d/stderr.txt")")
  [ "$(grep -c '' "$d/stderr.txt")" = 1 ] || problems+=("not one line on standard error")
  case_verdict "refused: $options" "${problems[@]}"
done <<'EOF'
--output-format=xml;unknown output format xml
--output-format=;unknown output format
--digits=0;--digits needs a whole number from 1 to 17, not 0
--digits=18;not 18
--digits=7x;not 7x
--output-times=log:1;log:N needs a whole number N of at least 2, not 1
--output-times=log:;not
--output-times=list:;has an empty time
--output-times=list:1,,2;has an empty time
--output-times=list:1,x;x is not a finite number
--output-times=list:1,inf;inf is not a finite number
--output-times=list:2,1;the time 1 comes after the later time 2
--output-times=even;unknown output times even
--output-times=file:missing.txt;could not read times file missing.txt
--output-times=file:empty.txt;times file empty.txt holds no times
--output-times=file:down.txt;line 3: the time 2 comes before the time 3 of line 2
--output-end=past;unknown output end past
--output-end=exact --output-times=log:3;--output-end=exact ends the even grid
--columns=;--columns has an empty name
--columns=A,,B;--columns has an empty name
--columns=A,A;--columns names A twice
EOF

# Refusals that need the problem: after the listing's first lines, before anything is integrated;
# no output file is made. Each case: options; parameters; text on standard error.
while IFS=';' read -r options params needle; do
  d="$work/refused_late"
  rm -rf "$d"
  cp -r "$base" "$d"
  rm -f "$d/out.txt"
  printf '%s\n' "$params" >"$d/params.txt"
  # shellcheck disable=SC2086
  run_in "$d" $options problem.txt
  problems=()
  [ "$(cat "$d/status.txt")" = 1 ] || problems+=("exit status $(cat "$d/status.txt")")
  [ ! -e "$d/out.txt" ] || problems+=("the output file was made")
  ! grep -q finished "$d/stdout.txt" || problems+=("standard output ends with finished")
  grep -qF -- "$needle" "$d/stderr.txt" || problems+=("standard error lacks \"$needle\": $(cat "$d/stderr.txt")")
  case_verdict "refused before the run: $options" "${problems[@]}"
done <<'EOF'
--columns=A,Q;0 0.5 2 100;--columns: Q is not a species of the mechanism
--output-times=list:-1,1;0 0.5 2 100;the time -1 comes before the start time 0
--output-times=list:1,2;5 0.5 8 100;the time 1 comes before the start time 5
--output-times=log:4;0 0.5 0.5 100;needs an end time after the grid's first time 0.5
EOF

# In fit mode the final simulation writes the file as asked; standard output is unchanged.
d="$work/fit"
make_base_problem "$d"
printf '%s\n' "$fit_problem" >"$d/problem.txt"
run_in "$d" problem.txt
cp "$d/stdout.txt" "$d/plain_stdout.txt"
awk 'NR > 1 { print $1, $2, $3 }' "$d/out.txt" >"$d/plain_values.txt"
run_in "$d" --output-format=csv --columns=A,B --output-times=list:1,2 problem.txt
if cmp -s "$d/stdout.txt" "$d/plain_stdout.txt" && [ "$(head -1 "$d/out.txt")" = "time,A,B" ] &&
  awk -F, 'NR > 1 { print $1, $3, $2 }' "$d/out.txt" | cmp -s - <(head -3 "$d/plain_values.txt"); then
  pass "a fit's final simulation writes the requested layout"
else
  fail "fit with output options" "$(cat "$d/out.txt" "$d/stderr.txt")"
fi

# The output file may not be the times file (it would be destroyed).
d="$work/times_is_output"
cp -r "$base" "$d"
printf '1\n2\n' >"$d/out.txt"
run_in "$d" --output-times=file:out.txt problem.txt
if [ "$(cat "$d/status.txt")" = 1 ] && grep -q '^ could not use output file out.txt: it is also the times file$' "$d/stdout.txt" &&
  [ "$(cat "$d/out.txt")" = "1
2" ]; then
  pass "the times file is not overwritten as the output file"
else
  fail "times file as output file" "status $(cat "$d/status.txt"); $(tail -2 "$d/stdout.txt")"
fi

cli_finish
