#!/usr/bin/env bash
# compare_builds.sh — whole-run timings of two tarvo binaries on the reference problems of
# bench/problems, taken in one run: for each problem the two binaries run alternately (RUNS times
# each, the one that goes first changing every round), the median wall time of each is printed
# with the ratio old/new, whether standard output and the output file are byte-identical, and the
# significant correct digits of each against the problem's reference solution (ref.tsv).
#
# Usage: bash bench/compare_builds.sh [-r RUNS] [--old-args 'ARGS'] [--new-args 'ARGS']
#                                     OLD_BINARY NEW_BINARY [PROBLEM...]
#   PROBLEM        folder names in bench/problems (default: robertson pollu e5 abc syn50 syn200
#                  syn1000); an absent one is reported as skipped
#   -r RUNS        runs of each binary per problem (default 5; 21 for a problem whose first run
#                  takes less than 0.1 s, 3 for one that takes more than 2 s)
#   --new-args     extra arguments for NEW only, before the problem file (for example
#                  '--linear-solver=sparse'); --old-args likewise for OLD
# Run it from anywhere; nothing is written outside a temporary folder.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
runs=""
old_args=""
new_args=""
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    --old-args) old_args=$2; shift 2 ;;
    --new-args) new_args=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "compare_builds.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  sed -n '8,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
old=$(absolute "$1")
new=$(absolute "$2")
shift 2
problems=("$@")
[ ${#problems[@]} -gt 0 ] || problems=(robertson pollu e5 abc syn50 syn200 syn1000)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs binary $1 with extra arguments $2 in folder $3; prints the wall time in nanoseconds.
run_once() {
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  (cd "$3" && "$1" $2 problem.txt >stdout.txt 2>stderr.txt) || true
  end=$(date +%s%N)
  echo $((end - start))
}

median_ms() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1e6 }'; }

# Significant correct digits of folder $1's out.tsv against reference $2 (bench/problems/scd.awk).
digits() {
  if [ -f "$2" ] && [ -f "$1/out.tsv" ]; then
    awk -v init="$1/init.txt" -f "$top/bench/problems/scd.awk" "$2" "$1/out.tsv"
  else
    echo "-"
  fi
}

echo "old: $old${old_args:+ $old_args}"
echo "new: $new${new_args:+ $new_args}"
printf '%-10s %12s %12s %8s  %-9s %6s %6s\n' problem "old ms" "new ms" old/new bytes "scd o" "scd n"
for p in "${problems[@]}"; do
  src="$top/bench/problems/$p"
  if [ ! -d "$src" ]; then
    echo "skipped: $p not present"
    continue
  fi
  mkdir -p "$scratch/$p"
  rm -rf "$scratch/$p/old" "$scratch/$p/new"
  cp -r "$src" "$scratch/$p/old"
  cp -r "$src" "$scratch/$p/new"
  : >"$scratch/$p/old.ns"
  : >"$scratch/$p/new.ns"
  n=${runs:-5}
  for ((i = 0; i < n; i++)); do
    if [ $((i % 2)) -eq 0 ]; then
      run_once "$old" "$old_args" "$scratch/$p/old" >>"$scratch/$p/old.ns"
      run_once "$new" "$new_args" "$scratch/$p/new" >>"$scratch/$p/new.ns"
    else
      run_once "$new" "$new_args" "$scratch/$p/new" >>"$scratch/$p/new.ns"
      run_once "$old" "$old_args" "$scratch/$p/old" >>"$scratch/$p/old.ns"
    fi
    if [ "$i" -eq 0 ] && [ -z "$runs" ]; then
      first=$(cat "$scratch/$p/old.ns")
      if [ "$first" -gt 2000000000 ]; then
        n=3
      elif [ "$first" -lt 100000000 ]; then
        n=21
      fi
    fi
  done
  old_ms=$(median_ms <"$scratch/$p/old.ns")
  new_ms=$(median_ms <"$scratch/$p/new.ns")
  if cmp -s "$scratch/$p/old/stdout.txt" "$scratch/$p/new/stdout.txt" &&
    cmp -s "$scratch/$p/old/out.tsv" "$scratch/$p/new/out.tsv"; then
    bytes=identical
  else
    bytes=DIFFER
  fi
  printf '%-10s %12s %12s %8s  %-9s %6s %6s\n' "$p" "$old_ms" "$new_ms" \
    "$(awk -v o="$old_ms" -v n="$new_ms" 'BEGIN { printf "%.2f", (n > 0) ? o / n : 0 }')" "$bytes" \
    "$(digits "$scratch/$p/old" "$src/ref.tsv")" "$(digits "$scratch/$p/new" "$src/ref.tsv")"
done
