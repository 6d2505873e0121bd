#!/usr/bin/env bash
# reference_traces_test.sh — the reference problems give, step for step, the trace, standard
# output and output file stored in tests/reference_traces (made by an earlier build), so that
# faster linear algebra and number formatting are seen to keep every bit.
# Usage: reference_traces_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"
problems="$fixtures/../../bench/problems"
stored="$fixtures/../reference_traces"

for folder in "$stored"/*/; do
  p=$(basename "$folder")
  d="$work/$p"
  mkdir -p "$d"
  cp "$problems/$p/"*.txt "$d/"
  (cd "$d" && "$tarvo" --trace=trace.txt problem.txt >stdout.txt 2>stderr.txt)
  status=$?
  problems_seen=()
  [ "$status" -eq 0 ] || problems_seen+=("exit status $status")
  if ! cmp -s "$folder/trace.txt" "$d/trace.txt"; then
    problems_seen+=("the trace differs from step $(cmp "$folder/trace.txt" "$d/trace.txt" |
      awk '{ print $NF }'):
$(diff "$folder/trace.txt" "$d/trace.txt" | head -6)")
  fi
  if ! sums=$(cd "$d" && sha256sum --check --quiet "$folder/outputs.sha256" 2>&1); then
    problems_seen+=("$sums")
  fi
  if [ ${#problems_seen[@]} -eq 0 ]; then
    pass "$p ($(wc -l <"$d/trace.txt") steps)"
  else
    case_verdict "$p" "${problems_seen[@]}"
  fi
done

cli_finish
