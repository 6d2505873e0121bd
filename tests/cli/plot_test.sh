#!/usr/bin/env bash
# plot_test.sh — end-to-end checks of --plot: the picture of a simulation on every scale against
# the closed form of first-order decay, the fit picture against its observations and results,
# standard output and the output file unchanged by the plot, hostile titles, and the refusals
# before the run (unknown species, unwritable or clashing plot file, bad scale).
# Usage: plot_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
check="python3 $(dirname "$(realpath "$0")")/svg_check.py"

verdict() { if [ "$2" = OK ]; then pass "$1"; else fail "$1" "$2"; fi; }

# A --> B, k = 0.7: A = exp(-0.7 t). The grid ends at 5.5 (11 steps of 0.5).
d="$work/decay"
make_problem "$d" "$(printf 'First-order decay\n0.7 A --> B')" "0 0.5 5 100" \
  "$(printf 'A 1.0 1e-14\nB 0.0 1e-14')"
run_in "$d" problem.txt
cp "$d/stdout.txt" "$d/plain_stdout.txt"
cp "$d/out.txt" "$d/plain_out.txt"

# Each scale: the picture follows the closed form, with t = 0 and B = 0 left out where a log
# axis cannot show them, and says so on standard error, never on standard output.
while read -r scale left_out; do
  rm -f "$d/out.txt"
  run_in "$d" --plot=decay.svg --plot-scale="$scale" problem.txt
  name="simulation plot, $scale scale"
  if [ "$(cat "$d/status.txt")" != 0 ]; then
    fail "$name" "exit status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")"
    continue
  fi
  verdict "$name" "$($check decay "$d/decay.svg" "$scale" 0.7 5.5 "$left_out" B,A)"
  if cmp -s "$d/stdout.txt" "$d/plain_stdout.txt" && cmp -s "$d/out.txt" "$d/plain_out.txt"; then
    pass "$name: standard output and output file as without the plot"
  else
    fail "$name: standard output and output file as without the plot" "they differ"
  fi
  if [ "$left_out" = 0 ]; then
    if [ -s "$d/stderr.txt" ]; then fail "$name: quiet" "$(cat "$d/stderr.txt")"; else pass "$name: quiet"; fi
  else
    points=points
    [ "$left_out" = 1 ] && points=point
    want="tarvo: plot decay.svg: $left_out $points with a value of zero or below left out of the log scale"
    if [ "$(cat "$d/stderr.txt")" = "$want" ]; then
      pass "$name: left-out count on standard error"
    else
      fail "$name: left-out count on standard error" "$(cat "$d/stderr.txt")"
    fi
    # --no-warnings silences it; the picture is the same.
    cp "$d/decay.svg" "$d/warned.svg"
    run_in "$d" --no-warnings --plot=decay.svg --plot-scale="$scale" problem.txt
    if [ -s "$d/stderr.txt" ] || ! cmp -s "$d/decay.svg" "$d/warned.svg"; then
      fail "$name: --no-warnings" "$(cat "$d/stderr.txt")"
    else
      pass "$name: --no-warnings"
    fi
  fi
done <<'EOF'
lin 0
logx 2
logy 1
loglog 2
EOF

# --plot-species picks and orders the curves (the species list itself is B, A).
run_in "$d" --plot=picked.svg --plot-species=A,B problem.txt
verdict "--plot-species orders the curves" "$($check decay "$d/picked.svg" lin 0.7 5.5 0 A,B)"

# The same run twice gives the same bytes.
run_in "$d" --plot=again.svg --plot-species=A,B problem.txt
if cmp -s "$d/picked.svg" "$d/again.svg"; then pass "same run, same picture"; else fail "same run, same picture" "bytes differ"; fi

# A title with markup characters, a control character and bytes that are not UTF-8 still gives
# well-formed XML; a mechanism without comments is titled by its file name.
t="$work/title"
make_problem "$t" "$(printf '  <b>A & B</b> "q" \001 \377\376 end\n0.7 A --> B')" "0 0.5 5 100" "A 1.0 1e-14"
run_in "$t" --plot=title.svg problem.txt
verdict "hostile title is escaped" "$($check xml "$t/title.svg")"
if grep -q '&lt;b&gt;A &amp; B&lt;/b&gt;' "$t/title.svg"; then pass "title text kept"; else fail "title text kept" "$(grep '<title>' "$t/title.svg")"; fi
printf '0.7 A --> B\n' >"$t/mech.txt"
run_in "$t" --plot=title.svg problem.txt
if grep -q '<title>mech.txt</title>' "$t/title.svg"; then pass "untitled mechanism: file name"; else fail "untitled mechanism: file name" "$(grep '<title>' "$t/title.svg")"; fi

# The fit picture: observations as markers where they lie, the weighted residuals (model from the
# results grid, which holds every observation time) where they lie, a zero line.
f="$work/fit"
mkdir -p "$f"
cp "$fixtures/../../examples/fit_reversible/"{mech.txt,params.txt,init.txt,obs.txt,problem.txt} "$f/"
run_in "$f" problem.txt
cp "$f/stdout.txt" "$f/plain_stdout.txt"
run_in "$f" --plot=fit.svg problem.txt
if [ "$(cat "$f/status.txt")" = 0 ]; then
  verdict "fit plot: markers, model lines, residuals" "$($check fit "$f/fit.svg" "$f/obs.txt" "$f/results.txt")"
else
  fail "fit plot" "exit status $(cat "$f/status.txt"): $(cat "$f/stderr.txt")"
fi
if cmp -s "$f/stdout.txt" "$f/plain_stdout.txt"; then pass "fit plot: standard output as without it"; else fail "fit plot: standard output as without it" "differs"; fi

# The plot's own integrations write nothing into the step trace.
run_in "$f" --trace=plain_trace.txt problem.txt
run_in "$f" --trace=trace.txt --plot=fit.svg problem.txt
if [ -s "$f/trace.txt" ] && cmp -s "$f/trace.txt" "$f/plain_trace.txt"; then pass "fit plot: trace as without it"; else fail "fit plot: trace as without it" "differs"; fi

# Refusals before the run: exit status 1, one line naming the problem (on standard error for the
# options, on standard output for a plot file that is another file of the run, as for the output
# and trace files), neither the output file nor the plot file written, the inputs untouched.
r="$work/refuse"
make_problem "$r" "0.7 A --> B" "0 0.5 5 100" "A 1.0 1e-14"
mkdir -p "$r/folder"
ln "$r/init.txt" "$r/init_link.txt"
cp "$r/mech.txt" "$r/mech.saved"
while IFS='|' read -r label stream args message; do
  rm -f "$r/out.txt" "$r/plot.svg"
  # shellcheck disable=SC2086
  run_in "$r" $args problem.txt
  status=$(cat "$r/status.txt")
  if [ "$stream" = stderr ]; then
    said=$(cat "$r/stderr.txt")
    lines=$(wc -l <"$r/stderr.txt")
  else
    said=$(tail -n 1 "$r/stdout.txt")
    lines=$(($(wc -l <"$r/stderr.txt") + 1))
  fi
  if [ "$status" != 1 ]; then
    fail "$label" "exit status $status"
  elif [ "$lines" != 1 ] || [[ "$said" != *"$message"* ]]; then
    fail "$label" "$stream: $said $(cat "$r/stderr.txt")"
  elif [ -e "$r/out.txt" ] || [ -e "$r/plot.svg" ]; then
    fail "$label" "a file was written"
  elif ! cmp -s "$r/mech.txt" "$r/mech.saved"; then
    fail "$label" "the mechanism file changed"
  elif grep -q finished "$r/stdout.txt"; then
    fail "$label" "the run went on"
  else
    pass "$label"
  fi
done <<'EOF'
unknown species refused|stderr|--plot=plot.svg --plot-species=A,X|X is not a species of the mechanism
plot file in a missing folder refused|stderr|--plot=missing/plot.svg|could not write plot file missing/plot.svg
plot file that is a folder refused|stderr|--plot=folder|could not write plot file folder: it is a directory
bad scale refused|stderr|--plot=plot.svg --plot-scale=log|unknown plot scale log
scale without a plot refused|stderr|--plot-scale=loglog|--plot-scale needs --plot=FILE
repeated species refused|stderr|--plot=plot.svg --plot-species=A,A|names A twice
empty panel refused|stderr|--plot=plot.svg --plot-species=A;|--plot-species has an empty name
reversed limits refused|stderr|--plot=plot.svg --plot-xlim=2,1|--plot-xlim=2,1 needs LOW below HIGH
limit that is no number refused|stderr|--plot=plot.svg --plot-ylim=0,lots|--plot-ylim=0,lots needs finite numbers
log time limit at 0 refused|stderr|--plot=plot.svg --plot-scale=logx --plot-xlim=0,5|a log time axis needs limits above 0
small size refused|stderr|--plot=plot.svg --plot-size=100x100|--plot-size=100x100 needs a width and height from 200 to 5000
malformed size refused|stderr|--plot=plot.svg --plot-size=640|--plot-size=640 is not WIDTHxHEIGHT
unknown unit refused|stderr|--plot=plot.svg --plot-units=length:m|--plot-units=length:m takes time:UNIT and concentration:UNIT
floor at 0 refused|stderr|--plot=plot.svg --plot-scale=logy --plot-floor=0|--plot-floor=0 is auto, none or a number above 0
floor value on a linear axis refused|stderr|--plot=plot.svg --plot-floor=1e-9|--plot-floor=VALUE needs a log concentration axis
title without a plot refused|stderr|--plot-title=Decay|--plot-title needs --plot=FILE
band in a simulation refused|stderr|--plot=plot.svg --plot-band|--plot-band needs a fit
plot file naming the mechanism refused|stdout|--plot=mech.txt| could not use plot file mech.txt: it is also the mechanism file
plot file naming the output file refused|stdout|--plot=./out.txt| could not use plot file ./out.txt: it is also the output file
plot file linked to an input refused|stdout|--plot=init_link.txt| could not use plot file init_link.txt: it is also the initial values file
plot file naming the problem file refused|stdout|--plot=problem.txt|: it is also the problem file
plot file naming the trace file refused|stdout|--trace=trace.txt --plot=trace.txt| could not use plot file trace.txt: it is also the trace file
EOF

# A plot file that fails only when written (a full device) gives exit status 1 and the reason on
# standard error; standard output and the output file stay as without the plot.
if [ -w /dev/full ]; then
  run_in "$d" --plot=/dev/full problem.txt
  if [ "$(cat "$d/status.txt")" = 1 ] && cmp -s "$d/stdout.txt" "$d/plain_stdout.txt" &&
    cmp -s "$d/out.txt" "$d/plain_out.txt" &&
    [ "$(cat "$d/stderr.txt")" = "tarvo: could not write plot file /dev/full: No space left on device" ]; then
    pass "plot file that fails when written"
  else
    fail "plot file that fails when written" "status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")"
  fi
fi


# Every plot option leaves standard output and the output file as they are without a plot; PNG
# and PDF are files of the asked size (their headers, size_of in lib.sh), and a rerun gives the
# same bytes.
every="--plot-scale=loglog --plot-species=A;B --plot-xlim=1e-3,10 --plot-ylim=,2 --plot-floor=1e-5 --plot-title=Decay --plot-size=640x480 --plot-units=time:s,concentration:mM"
for kind in png pdf svg; do
  name="every plot option, $kind"
  rm -f "$d/out.txt"
  # shellcheck disable=SC2086
  run_in "$d" --plot=every.$kind $every problem.txt
  cp "$d/every.$kind" "$d/first.$kind" 2>/dev/null
  # shellcheck disable=SC2086
  run_in "$d" --plot=every.$kind $every problem.txt
  if [ "$(cat "$d/status.txt")" != 0 ]; then
    fail "$name" "exit status $(cat "$d/status.txt"): $(cat "$d/stderr.txt")"
  elif ! cmp -s "$d/stdout.txt" "$d/plain_stdout.txt" || ! cmp -s "$d/out.txt" "$d/plain_out.txt"; then
    fail "$name" "standard output or the output file differ from the run without a plot"
  elif ! cmp -s "$d/every.$kind" "$d/first.$kind"; then
    fail "$name" "a rerun gives other bytes"
  elif [ "$kind" != svg ] && [ "$(size_of "$d/every.$kind")" != "$kind 640x480" ]; then
    fail "$name" "$(size_of "$d/every.$kind")"
  elif [ "$kind" = svg ] && ! grep -q 'width="640" height="480"' "$d/every.svg"; then
    fail "$name" "$(grep -m1 '<svg' "$d/every.svg")"
  else
    pass "$name"
  fi
done

# The SVG of those options: two panels (A above B) on the asked time axis, the title and the
# units, the axis cut at the floor value.
verdict "every plot option: two panels, title, units" "$(python3 - "$d/every.svg" <<'PY'
import sys
import xml.etree.ElementTree as ET
NS = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
panels = [g for g in root.iter(NS + "g") if g.get("class") == "panel"]
texts = [t.text for t in root.iter(NS + "text")]
names = [[p.get("data-name") for p in g.iter(NS + "path") if p.get("class") == "series"]
         for g in panels]
problems = []
if names != [["A"], ["B"]]:
    problems.append("panels %r" % names)
for g in panels:
    if (float(g.get("data-x-low")), float(g.get("data-x-high"))) != (1e-3, 10.0):
        problems.append("time axis %s..%s" % (g.get("data-x-low"), g.get("data-x-high")))
    if (float(g.get("data-y-low")), float(g.get("data-y-high"))) != (1e-5, 2.0):
        problems.append("concentration axis %s..%s" % (g.get("data-y-low"), g.get("data-y-high")))
for want in ("Decay", "time (s)", "concentration (mM)"):
    if want not in texts:
        problems.append("no text %r" % want)
print("; ".join(problems) or "OK")
PY
)"

# The start of a log time axis. A simulation: where the curves first change by 1 % of their span
# on the linear concentration axis: A = exp(-0.7 t) falls by 0.01 (1 - exp(-3.85)) at t = 0.01405;
# the first point recorded after it lies within 0.02 decades (at most 0.0147); rounded down to
# 1, 2 or 5 times a power of ten (0.01) or one digit it would lie over 3 % of the axis's 2.6
# decades below, so to two digits: 0.014. A fit: a decade below its first observation (0.25):
# 0.025, which has two digits (0.02 lies 0.1 decades below, over 3 % of 2.2 decades).
x_low_is() {
  python3 -c 'import re,sys; v=float(re.search(r"class=\"panel\"[^>]*data-x-low=\"([^\"]*)\"", open(sys.argv[1]).read()).group(1)); print("OK" if abs(v - float(sys.argv[2])) <= 1e-12 * v else "x-low %r" % v)' "$1" "$2"
}
run_in "$d" --plot=start.svg --plot-scale=logx problem.txt
verdict "simulation: log time axis starts at the first change" "$(x_low_is "$d/start.svg" 0.014)"
run_in "$f" --plot=start.svg --plot-scale=logx problem.txt
verdict "fit: log time axis starts a decade below the first observation" "$(x_low_is "$f/start.svg" 0.025)"

# The fit's band: one per fitted curve; standard output and the trace as without it (the band's
# integrations are the plot's own).
run_in "$f" --trace=band_trace.txt --plot=band.svg --plot-band problem.txt
bands=$(grep -c 'class="band"' "$f/band.svg")
if [ "$(cat "$f/status.txt")" = 0 ] && [ "$bands" = 3 ] && cmp -s "$f/stdout.txt" "$f/plain_stdout.txt" &&
  cmp -s "$f/band_trace.txt" "$f/plain_trace.txt"; then
  pass "fit plot with its band"
else
  fail "fit plot with its band" "status $(cat "$f/status.txt"), $bands bands: $(cat "$f/stderr.txt")"
fi

# ./out.txt above does not exist yet: the check compares names too. Bad options stop before the
# banner; an unknown species once the mechanism is read, before the initial values.
run_in "$r" --plot=plot.svg --plot-scale=log problem.txt
if [ -s "$r/stdout.txt" ]; then fail "bad scale: nothing on standard output" "$(head -1 "$r/stdout.txt")"; else pass "bad scale: nothing on standard output"; fi

cli_finish
