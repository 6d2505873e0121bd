#!/usr/bin/env bash
# sensitivity_plot_test.sh — the heat map of --plot-sensitivities end to end:
#   - the cells of parallel A --> B, A --> C (and E --> F, E far below its tolerance at the end)
#     against the closed forms of |d ln y / d ln k| at the end time, each cell's colour the
#     scale's at its value, E's row "no coefficient" cells;
#   - SVG, PNG and PDF beside the plot (NAME-sensitivities.EXT), the same bytes on a rerun,
#     standard output and the output file those of the run without the option;
#   - refusals before anything is integrated: without --sensitivities, without --plot, a name
#     that is the sensitivities file, a name that is a folder.
source "$(dirname "$0")/lib.sh"
cli_start "$@"
here=$(dirname "$0")

d="$work/par"
make_problem "$d" '0.5 A --> B
1.5 A --> C
50 E --> F' "0.0 0.5 2.0 4" 'A 1.0 1e-12
B 0.0 1e-12
C 0.0 1e-12
E 1.0 1e-12
F 0.0 1e-12'
run_in "$d" --sensitivities=sens.csv problem.txt
cp "$d/stdout.txt" "$d/plain.stdout"
cp "$d/out.txt" "$d/plain.out"

# The cells against the closed forms at t = 2, K = k1 + k2 = 2: A = e^(-Kt), so d ln A / d ln kr
# = -kr t; B = k1/K (1 - e^(-Kt)), so d ln B / d ln k1 = 1 - k1/K + k1 t q and d ln B / d ln k2 =
# -k2/K + k2 t q with q = e^(-Kt) / (1 - e^(-Kt)) (C alike); F = 1 - e^(-k3 t), d ln F / d ln k3
# = k3 t e^(-k3 t) / (1 - e^(-k3 t)); no other reaction moves A, B, C or F. E = e^(-100) lies
# below its tolerance: no coefficient.
run_in "$d" --sensitivities=sens.csv --plot=par.svg --plot-sensitivities problem.txt
problems=()
[ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")")
cmp -s "$d/stdout.txt" "$d/plain.stdout" || problems+=("standard output differs")
cmp -s "$d/out.txt" "$d/plain.out" || problems+=("output file differs")
check=$(python3 - "$d/par-sensitivities.svg" <<'PY'
import math, re, sys
svg = open(sys.argv[1]).read()
k1, k2, k3, t = 0.5, 1.5, 50.0, 2.0
K = k1 + k2
q = math.exp(-K * t) / (1 - math.exp(-K * t))
F = k3 * t * math.exp(-k3 * t) / (1 - math.exp(-k3 * t))
want = {  # species -> coefficients per reaction
    "A": [k1 * t, k2 * t, 0],
    "B": [1 - k1 / K + k1 * t * q, abs(-k2 / K + k2 * t * q), 0],
    "C": [abs(-k1 / K + k1 * t * q), 1 - k2 / K + k2 * t * q, 0],
    "F": [0, 0, F],
}
# The documented scale: nine stops from light yellow (0) to dark purple (the scale's top).
stops = [(0xfd, 0xe7, 0x25), (0xad, 0xdc, 0x30), (0x5e, 0xc9, 0x62), (0x28, 0xae, 0x80),
         (0x21, 0x91, 0x8c), (0x2c, 0x72, 0x8e), (0x3b, 0x52, 0x8b), (0x47, 0x2c, 0x7a),
         (0x44, 0x01, 0x54)]
def colour(f):
    f = min(max(f, 0.0), 1.0) * 8
    i = min(int(f), 7)
    u = f - i
    return "#%02X%02X%02X" % tuple(int(math.floor(a + u * (b - a) + 0.5)) for a, b in zip(stops[i], stops[i + 1]))
m = re.search(r'class="heat-map" data-rows="(\d+)" data-columns="(\d+)" data-scale-low="([^"]+)" data-scale-high="([^"]+)"', svg)
if not m or m.group(1) != "5" or m.group(2) != "3":
    print("no heat map of 5 x 3 cells"); sys.exit()
low, high = float(m.group(3)), float(m.group(4))
# The scale's top: the largest value (k2 t = 3) rounded up to a round value within 3 %.
if low != 0 or not (3 <= high <= 3 * 1.03):
    print("scale %g to %g" % (low, high))
bad = []
cells = re.findall(r'<rect class="cell" data-row="(\d)" data-column="(\d)" data-value="([^"]+)"[^>]* fill="(#[0-9A-Fa-f]+)"', svg)
missing = re.findall(r'<rect class="cell-missing" data-row="(\d)" data-column="(\d)"', svg)
if len(cells) != 12:
    bad.append("%d cells with a value" % len(cells))
# The rows in the order of their labels (the program's species order).
rows = re.findall(r'<text class="row-label"[^>]*>([^<]*)</text>', svg)
if sorted(rows) != ["A", "B", "C", "E", "F"]:
    print("row labels %s" % rows); sys.exit()
e = str(rows.index("E"))
if sorted(missing) != [(e, "0"), (e, "1"), (e, "2")]:
    bad.append("no-coefficient cells %s" % missing)
for r, c, v, fill in cells:
    w = want[rows[int(r)]][int(c)]
    if abs(float(v) - w) > 1e-4 * w + 1e-8:
        bad.append("cell %s,%s: %s, want %.8g" % (r, c, v, w))
    if fill.upper() != colour(float(v) / high):
        bad.append("cell %s,%s: fill %s, want %s" % (r, c, fill, colour(float(v) / high)))
for label in ["A", "B", "C", "E", "F", "1: A --&gt; B", "2: A --&gt; C", "3: E --&gt; F", "no coefficient"]:
    if ">" + label + "</text>" not in svg:
        bad.append("no label " + label)
if "below its absolute tolerance, no coefficient" not in svg:
    bad.append("no note on the grey cells")
print("; ".join(bad) if bad else "ok")
PY
)
[ "$check" = ok ] || problems+=("$check")
case_verdict "cells of a parallel network against their closed forms, the no-coefficient row" "${problems[@]}"

# The three formats: valid, of the asked size, the same bytes on a rerun; stdout unchanged.
for kind in svg png pdf; do
  problems=()
  run_in "$d" --sensitivities=sens.csv --plot=f.$kind --plot-sensitivities --plot-size=640x480 problem.txt
  cp "$d/f-sensitivities.$kind" "$d/first.$kind" 2>/dev/null
  run_in "$d" --sensitivities=sens.csv --plot=f.$kind --plot-sensitivities --plot-size=640x480 problem.txt
  [ "$(cat "$d/status.txt")" = 0 ] || problems+=("exit status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")")
  cmp -s "$d/stdout.txt" "$d/plain.stdout" || problems+=("standard output differs")
  cmp -s "$d/f-sensitivities.$kind" "$d/first.$kind" || problems+=("a rerun gives other bytes")
  [ "$(size_of "$d/f-sensitivities.$kind")" = "$kind 640x480" ] ||
    problems+=("$(size_of "$d/f-sensitivities.$kind")")
  case_verdict "heat map as $kind" "${problems[@]}"
done
if python3 -c 'import xml.dom.minidom, sys; xml.dom.minidom.parse(sys.argv[1])' "$d/f-sensitivities.svg"; then
  pass "heat map SVG is well-formed XML"
else
  fail "heat map SVG is well-formed XML"
fi

# Refusals: one line, exit status 1, nothing integrated (no sensitivities file written).
mkdir -p "$d/folder-sensitivities.svg"
cp "$d/mech.txt" "$d/m-sensitivities.txt"
printf 'm-sensitivities.txt params.txt init.txt out.txt SIM\n' >"$d/problem_m.txt"
while IFS='|' read -r label args message; do
  rm -f "$d/sens.csv"
  # shellcheck disable=SC2086
  run_in "$d" $args
  if [ "$(cat "$d/status.txt")" = 1 ] && grep -qF -- "$message" "$d/stderr.txt" && [ ! -e "$d/sens.csv" ]; then
    pass "$label"
  else
    fail "$label" "status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")"
  fi
done <<'EOF2'
heat map without --sensitivities refused|--plot=p.svg --plot-sensitivities problem.txt|tarvo: --plot-sensitivities needs --sensitivities=FILE
heat map without --plot refused|--sensitivities=sens.csv --plot-sensitivities problem.txt|tarvo: --plot-sensitivities needs --plot=FILE
heat map naming the sensitivities file refused|--sensitivities=p-sensitivities.svg --plot=p.svg --plot-sensitivities problem.txt|tarvo: could not use sensitivities plot file p-sensitivities.svg: it is also the sensitivities file
heat map naming the mechanism refused|--sensitivities=sens.csv --plot=m.txt --plot-sensitivities problem_m.txt|could not use sensitivities plot file m-sensitivities.txt: it is also the mechanism file
heat map that is a folder refused|--sensitivities=sens.csv --plot=folder.svg --plot-sensitivities problem.txt|tarvo: could not write sensitivities plot file folder-sensitivities.svg: it is a directory
EOF2
cli_finish
