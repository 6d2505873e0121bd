#!/usr/bin/env bash
# fit_convergence_test.sh — fits that reach the optimum from poor starts, and say when they have
# not, on the networks of bench/fits (parallel, consecutive, reversible and competing branches,
# 3 to 6 constants, observations of the true model perturbed by 1 %):
#   - lm from single starts 10x high, 10x low and mixed, with the Jacobian from sensitivities and
#     from differences, reaches the sum of squares of a tight reference fit started at the true
#     constants (within 1e-4 relative) and says "converged yes";
#     among them the start that used to drive the third constant of the parallel network to 1e-10
#     and the starts that used to end in a fast equilibrium of the reversible network or with an
#     instantaneous first step of the consecutive one;
#   - lm from 100x off with --fit-starts=8 reaches the same sums of squares;
#   - a start from which lm ends in a local minimum (a runaway first step) says "converged no" and
#     warns, with exit status 0; --no-warnings silences the warning and changes no standard output;
#   - the pattern search: a constant ended at or below 0 is warned of, and a stall that a second
#     search from the end point improves is named; standard output and the output file are the
#     same with and without --no-warnings (the second search prints nothing).
# Usage: bash fit_convergence_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
svg_check=$(dirname "$(realpath "$0")")/svg_check.py
nets=$(realpath "$fixtures/../../bench/fits")
cd "$work" || exit 2

# A problem folder $1 for network $2 with every true constant times the factors $3 and fit
# tolerance $4.
make_fit() {  # folder net factors tolerance
  rm -rf "$1" && mkdir -p "$1"
  cp "$nets/$2"/{init.txt,obs.txt} "$1/"
  awk -v f="$3" 'BEGIN { split(f, fa, " ") } /-->/ { ++i; $1 = $1 * fa[i] } { print }' \
    "$nets/$2/mech_true.txt" >"$1/mech.txt"
  printf '0 0.5 10 20\n0.5 %s 100\n' "$4" >"$1/params.txt"
  printf 'mech.txt params.txt init.txt results.txt FIT obs.txt\n' >"$1/problem.txt"
}
# The sum of squares of a JSON report.
json_ssr() { sed -n 's/^  "sum_of_squares": \([^,]*\),$/\1/p' "$1"; }
# Exit 0 when a <= b (1 + rel).
not_above() { awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN { exit !(a != "" && a <= b * (1 + r)) }'; }

# --- lm: networks x starts. The reference is lm from the true constants with a tight tolerance.
declare -A reference
for net in parallel consecutive reversible competing five; do
  n=$(grep -c -- '-->' "$nets/$net/mech_true.txt")
  make_fit "ref_$net" "$net" "$(printf '1 %.0s' $(seq "$n"))" 1e-12
  (cd "ref_$net" && "$tarvo" --fit-method=lm --report=r.json problem.txt >/dev/null 2>&1)
  reference[$net]=$(json_ssr "ref_$net/r.json")
done
while read -r net factors; do
  for jacobian in sensitivities differences; do
    name="lm $net from ${factors// /,}"
    d="lm_${net}_${factors// /_}"
    [ "$jacobian" = sensitivities ] || { name+=" (differences)" && d+="_differences"; }
    make_fit "$d" "$net" "$factors" 1e-8
    (cd "$d" && "$tarvo" --fit-method=lm --fit-jacobian="$jacobian" --threads=1 --report=r.json \
      problem.txt >out.txt 2>err.txt)
    status=$?
    problems=()
    [ "$status" -eq 0 ] || problems+=("exit status $status")
    ssr=$(json_ssr "$d/r.json")
    not_above "$ssr" "${reference[$net]}" 1e-4 ||
      problems+=("sum of squares $ssr, the reference fit reaches ${reference[$net]}")
    grep -q '^   converged                yes' "$d/err.txt" ||
      problems+=("summary: $(grep converged "$d/err.txt")")
    grep -q '"converged": true' "$d/r.json" || problems+=("the report does not say converged")
    case_verdict "$name" "${problems[@]}"
  done
done <<'EOF'
parallel 10 10 10
parallel 0.1 0.1 0.1
parallel 10 0.1 10
parallel 0.1 10 0.1
consecutive 10 10 10 10
consecutive 0.1 0.1 0.1 0.1
consecutive 10 0.1 10 0.1
consecutive 0.1 10 0.1 10
reversible 10 10 10 10 10
reversible 0.1 0.1 0.1 0.1 0.1
reversible 10 0.1 10 0.1 10
reversible 0.1 10 0.1 10 0.1
competing 10 10 10 10 10 10
competing 0.1 0.1 0.1 0.1 0.1 0.1
competing 10 0.1 10 0.1 10 0.1
competing 0.1 10 0.1 10 0.1 10
five 10 10 10 10 10
five 0.1 0.1 0.1 0.1 0.1
five 10 0.1 10 0.1 10
five 0.1 10 0.1 10 0.1
EOF

# --- lm from every constant 100x off (high, low, alternately high and low) with 8 starts: the
# best of them reaches the reference fit's sum of squares.
for net in parallel consecutive reversible competing five; do
  n=$(grep -c -- '-->' "$nets/$net/mech_true.txt")
  for start in high low mixed; do
    factors=$(for i in $(seq "$n"); do
      case $start in
        high) printf '100 ' ;;
        low) printf '0.01 ' ;;
        mixed) [ $((i % 2)) = 1 ] && printf '100 ' || printf '0.01 ' ;;
      esac
    done)
    d="lm8_${net}_$start"
    make_fit "$d" "$net" "$factors" 1e-8
    (cd "$d" && "$tarvo" --fit-method=lm --fit-starts=8 --report=r.json problem.txt >out.txt 2>err.txt)
    status=$?
    problems=()
    [ "$status" -eq 0 ] || problems+=("exit status $status")
    ssr=$(json_ssr "$d/r.json")
    not_above "$ssr" "${reference[$net]}" 1e-4 ||
      problems+=("sum of squares $ssr, the reference fit reaches ${reference[$net]}")
    case_verdict "lm $net from 100x $start, 8 starts" "${problems[@]}"
  done
done

# --- lm ends in a local minimum: from every constant 100x off (alternately high and low) the
# first step of the consecutive network runs off toward instantaneous, a basin no local step
# leads out of. With the Jacobian from differences the search ends short of a stationary point:
# it must not call that converged.
make_fit local consecutive "100 0.01 100 0.01" 1e-8
(cd local && "$tarvo" --fit-method=lm --fit-jacobian=differences --report=r.txt problem.txt \
  >warned.out 2>warned.err)
status=$?
(cd local && "$tarvo" --fit-method=lm --fit-jacobian=differences --no-warnings problem.txt \
  >quiet.out 2>quiet.err)
problems=()
[ "$status" -eq 0 ] || problems+=("exit status $status, a result that is no minimum is still a result")
grep -q '^   converged                no: ' local/warned.err || problems+=("summary says $(grep converged local/warned.err)")
grep -q '^Converged                no: ' local/r.txt || problems+=("report says $(grep Converged local/r.txt)")
grep -q '^tarvo: warning: the fit stopped (.*) but did not converge: ' local/warned.err ||
  problems+=("no warning that the fit did not converge")
! grep -q 'warning' local/quiet.err || problems+=("--no-warnings still warned")
cmp -s local/warned.out local/quiet.out || problems+=("standard output differs with --no-warnings")
case_verdict "lm local minimum: not converged, warned, exit 0" "${problems[@]}"

# --- The same with the Jacobian from sensitivities (the default): the start check names the
# lower minimum another start found.
(cd local && "$tarvo" --fit-method=lm problem.txt >exact.out 2>exact.err)
problems=()
grep -q '^tarvo: warning: a search from another start reached the sum of squares .*, below this result' \
  local/exact.err || problems+=("no warning of the lower start")
case_verdict "lm local minimum with sensitivities: the lower start named" "${problems[@]}"

# --- The quick check of a single lm start: from the same local minimum, one of 4 further starts
# reaches the optimum (the reference fit's sum of squares); the result printed stays the single
# start's. --fit-starts=1 turns the check off; standard output is the same either way.
(cd local && "$tarvo" --fit-method=lm --fit-jacobian=differences --fit-starts=1 --report=one.json \
  problem.txt >one.out 2>one.err)
problems=()
check=$(sed -n 's/^   start check *//p' local/warned.err)
lower=$(printf '%s\n' "$check" | sed -n 's/^4 further starts: one reached \([0-9.e+-]*\), lower than this result, which is kept .*/\1/p')
not_above "$lower" "${reference[consecutive]}" 1e-4 || problems+=("start check: $check")
grep -q '^tarvo: warning: a search from another start reached the sum of squares .*, below this result' \
  local/warned.err || problems+=("no warning of the lower start")
! grep -q 'start check' local/one.err || problems+=("--fit-starts=1 still checks")
cmp -s local/warned.out local/one.out || problems+=("standard output differs with --fit-starts=1")
grep -q '^   start check              4 further starts: none lower' "lm_parallel_10_10_10/err.txt" ||
  problems+=("a converged start: $(grep 'start check' lm_parallel_10_10_10/err.txt)")
case_verdict "lm start check: 4 further starts, lower one named, off with --fit-starts=1" "${problems[@]}"

# --- The pattern search from 10x high on the consecutive network ends with constants at 0 and
# below: each is warned of (k2 ends negative; the others at 0).
make_fit negative consecutive "10 10 10 10" 1e-8
(cd negative && "$tarvo" problem.txt >warned.out 2>warned.err)
status=$?
problems=()
[ "$status" -eq 0 ] || problems+=("exit status $status")
for k in 1 2 3 4; do
  grep -q "^tarvo: warning: mech.txt:$((k + 1)): the fitted constant k$k (reaction $k: .*) ended at .*, at or below 0" \
    negative/warned.err || problems+=("no warning for k$k at or below 0")
done
grep -q '^   converged                no: ' negative/warned.err || problems+=("summary says converged")
case_verdict "pattern search: constants at or below 0 are warned of" "${problems[@]}"

# --- The pattern search from a mixed start on the competing network stalls; a second search from
# its end point lowers the sum of squares. The printed model keeps the first result.
make_fit stall competing "10 0.1 10 0.1 10 0.1" 1e-8
(cd stall && "$tarvo" --report=r.json problem.txt >warned.out 2>warned.err && mv results.txt warned.results)
(cd stall && "$tarvo" --no-warnings --report=q.json problem.txt >quiet.out 2>quiet.err && mv results.txt quiet.results)
problems=()
grep -q '^tarvo: warning: a second search from the end point lowered the sum of squares from .* to .*: the first result, which is the one printed, is not a minimum$' \
  stall/warned.err || problems+=("no warning of the second search")
grep -q '^   converged                no: a second search' stall/warned.err ||
  problems+=("summary says $(grep converged stall/warned.err)")
cmp -s stall/warned.out stall/quiet.out || problems+=("standard output differs with --no-warnings")
cmp -s stall/warned.results stall/quiet.results || problems+=("output file differs with --no-warnings")
[ "$(json_ssr stall/r.json)" = "$(json_ssr stall/q.json)" ] || problems+=("the reported result changed")
! grep -q 'warning' stall/quiet.err || problems+=("--no-warnings still warned")
case_verdict "pattern search: a stall that a second search improves is named" "${problems[@]}"

# --- --profile: intervals in the summary and the JSON report (with the profiles themselves), a
# picture of one panel per constant beside --plot's, standard output unchanged; a constant that
# moves nothing observed (B --> C with only A observed) has an open profile and is warned of.
make_fit profile parallel "1 1 1" 1e-8
(cd profile && "$tarvo" --fit-method=lm problem.txt >plain.out 2>plain.err)
(cd profile && "$tarvo" --fit-method=lm --profile --report=r.json --plot=fit.svg problem.txt \
  >profile.out 2>profile.err)
status=$?
problems=()
[ "$status" -eq 0 ] || problems+=("exit status $status")
cmp -s profile/plain.out profile/profile.out || problems+=("standard output differs with --profile")
for k in 1 2 3; do
  grep -q "^   k$k   \[[0-9.e+-]*, [0-9.e+-]*\]   reaction $k: " profile/profile.err ||
    problems+=("summary has no interval for k$k")
done
python3 - profile/r.json <<'EOF' || problems+=("profiles in the report are wrong")
import json, sys
report = json.load(open(sys.argv[1]))
profiles = report["profiles"]
assert profiles["done"] and profiles["threshold"] > report["sum_of_squares"]
for c, k in zip(profiles["constants"], report["constants"]):
    assert c["low_bounded"] and c["high_bounded"], c["name"]
    assert c["low"] < k["fitted"] < c["high"], c["name"]
    assert len(c["values"]) == len(c["sum_of_squares"]) > 2
    assert c["values"] == sorted(c["values"])
    # Outside the interval the profile is above the threshold, inside at or below it.
    for v, s in zip(c["values"], c["sum_of_squares"]):
        assert (s > profiles["threshold"]) == (v < c["low"] or v > c["high"]), (c["name"], v, s)
EOF
drawn=$(python3 "$svg_check" profiles profile/fit-profiles.svg profile/r.json)
[ "$drawn" = OK ] || problems+=("the profiles' picture: $drawn")
case_verdict "--profile: intervals, profiles in the report and a picture" "${problems[@]}"

# --- The profiles' picture in the main picture's format, NAME-profiles.EXT: a PNG or PDF of the
# SVG's size (or of --plot-size), the same bytes on a rerun, standard output as with neither
# --profile nor --plot; a name that is another file of the run, or cannot be written, is refused
# before the fit, with nothing written.
(cd profile && "$tarvo" --fit-method=lm --plot=pic.svg problem.txt >plot_only.out 2>/dev/null)
problems=()
cmp -s profile/plain.out profile/plot_only.out || problems+=("standard output differs with --plot")
svg_size=$(size_of profile/fit-profiles.svg)
[ "${svg_size#svg }" != "$svg_size" ] || problems+=("SVG size: $svg_size")
for kind in svg png pdf; do
  for size in "" 700x900; do
    tag=$kind${size:+.$size}
    rm -f "profile/pic-profiles.$kind" "profile/run1.$tag" "profile/run2.$tag"
    for run in 1 2; do
      (cd profile && "$tarvo" --fit-method=lm --profile --plot=pic.$kind ${size:+--plot-size=$size} \
        problem.txt >$kind.out 2>$kind.err)
      status=$?
      cp "profile/pic-profiles.$kind" "profile/run$run.$tag" 2>/dev/null
    done
    what="$kind${size:+ $size}"
    [ "$status" -eq 0 ] || problems+=("$what: exit status $status: $(cat profile/$kind.err)")
    cmp -s profile/plain.out "profile/$kind.out" || problems+=("$what: standard output differs")
    [ -f "profile/run1.$tag" ] && cmp -s "profile/run1.$tag" "profile/run2.$tag" ||
      problems+=("$what: no picture, or a rerun gives other bytes")
    want="$kind ${size:-${svg_size#svg }}"
    [ "$(size_of "profile/run1.$tag")" = "$want" ] ||
      problems+=("$what: $(size_of "profile/run1.$tag"), expected $want")
    [ ! -e "profile/pic.$kind-profiles.svg" ] || problems+=("$what: the old SVG name written")
  done
done
cmp -s profile/run1.svg profile/fit-profiles.svg || problems+=("the picture depends on --report")
case_verdict "--profile: the picture as SVG, PNG and PDF, deterministic, stdout unchanged" "${problems[@]}"

problems=()
ln -sf r.json profile/link-profiles.pdf
mkdir -p profile/dir-profiles.svg
while IFS='|' read -r options message; do
  rm -f profile/results.txt profile/clash.svg profile/link.pdf profile/dir.svg
  # shellcheck disable=SC2086
  (cd profile && "$tarvo" --fit-method=lm --profile $options problem.txt >clash.out 2>clash.err)
  status=$?
  [ "$status" -eq 1 ] || problems+=("$options: exit status $status")
  [ "$(cat profile/clash.err)" = "tarvo: $message" ] ||
    problems+=("$options: $(cat profile/clash.err)")
  [ ! -e profile/results.txt ] || problems+=("$options: the fit ran")
done <<'EOF'
--plot=clash.svg --report=clash-profiles.svg|could not use profiles plot file clash-profiles.svg: it is also the report file
--plot=link.pdf --report=r.json|could not use profiles plot file link-profiles.pdf: it is also the report file
--plot=clash.svg --trace=clash-profiles.svg|could not use profiles plot file clash-profiles.svg: it is also the trace file
--plot=clash.svg --sensitivities=clash-profiles.svg|could not use profiles plot file clash-profiles.svg: it is also the sensitivities file
--plot=dir.svg|could not write profiles plot file dir-profiles.svg: it is a directory
EOF
[ -d profile/dir-profiles.svg ] && [ -L profile/link-profiles.pdf ] || problems+=("a refused name was changed")
case_verdict "--profile: a picture name that is another file of the run, or unwritable, is refused" "${problems[@]}"

mkdir -p open && cd open || exit 2
printf '0.7 A --> B *\n0.3 B --> C *\n' >mech.txt
printf '0 0.5 4 8\n0.5 1e-8 100\n' >params.txt
printf 'A 1 1e-10\nB 0 1e-10\nC 0 1e-10\n' >init.txt
printf 'mech.txt params.txt init.txt results.txt FIT obs.txt\n' >problem.txt
awk 'BEGIN { print "TIME A"; print "1 1"
  for (i = 1; i <= 8; i++) printf "%g %.9e\n", 0.5 * i, exp(-0.35 * i) * (1 + 0.01 * sin(7 * i)) }' >obs.txt
"$tarvo" --fit-method=lm --profile problem.txt >/dev/null 2>err.txt
cd .. || exit 2
problems=()
grep -q '^   k2   \[unbounded, unbounded\]   reaction 2: B --> C$' open/err.txt ||
  problems+=("summary: $(grep '^   k2 ' open/err.txt)")
grep -q '^tarvo: warning: mech.txt:2: the profile of k2 (reaction 2: B --> C) stays under the 95 % threshold 6 decades below or above its fitted value: .* not identifiable' \
  open/err.txt || problems+=("no warning of the open profile")
grep -q '^   k1   \[[0-9]' open/err.txt || problems+=("k1 is not bounded")
case_verdict "--profile: an unidentifiable constant's profile is open and warned of" "${problems[@]}"

cli_finish
