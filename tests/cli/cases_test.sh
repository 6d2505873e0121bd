#!/usr/bin/env bash
# cases_test.sh — runs the tarvo binary on every fixture folder that holds an expected_stdout.
# Usage: bash cases_test.sh TARVO_BINARY FIXTURES_DIR WORK_DIR
#
# A fixture folder holds the input files of a run and:
#   args                      the arguments, one per line (default: problem.txt)
#   expected_stdout           standard output, byte for byte
#   expected_status           the exit status (default 0)
#   expected_stderr_contains  text that must occur in standard error (optional)
#   expected_file.NAME        the file NAME the run must produce, byte for byte (optional)
# The folder is copied into WORK_DIR and the binary runs inside the copy.
set -u
. "$(dirname "$(realpath "$0")")/lib.sh"
cli_start "$@"

for fixture in "$fixtures"/*/; do
  fixture=${fixture%/}
  [ -f "$fixture/expected_stdout" ] || continue
  name=$(basename "$fixture")
  run_dir="$work/$name"
  cp -r "$fixture" "$run_dir"

  args=(problem.txt)
  if [ -f "$fixture/args" ]; then
    mapfile -t args <"$fixture/args"
  fi
  expected_status=0
  if [ -f "$fixture/expected_status" ]; then
    expected_status=$(tr -d '[:space:]' <"$fixture/expected_status")
  fi

  (cd "$run_dir" && "$tarvo" "${args[@]}" >"$work/$name.stdout" 2>"$work/$name.stderr")
  status=$?

  problems=()
  if ! cmp -s "$fixture/expected_stdout" "$work/$name.stdout"; then
    problems+=("standard output differs (expected vs actual):
$(diff "$fixture/expected_stdout" "$work/$name.stdout" | head -40)")
  fi
  if [ "$status" != "$expected_status" ]; then
    problems+=("exit status $status, expected $expected_status")
  fi
  if [ -f "$fixture/expected_stderr_contains" ]; then
    needle=$(cat "$fixture/expected_stderr_contains")
    haystack=$(cat "$work/$name.stderr")
    if [[ "$haystack" != *"$needle"* ]]; then
      problems+=("standard error lacks \"$needle\"; it was:
$haystack")
    fi
  fi
  for expected_file in "$fixture"/expected_file.*; do
    [ -e "$expected_file" ] || continue
    produced=${expected_file##*/expected_file.}
    if [ ! -f "$run_dir/$produced" ]; then
      problems+=("file $produced was not produced")
    elif ! cmp -s "$expected_file" "$run_dir/$produced"; then
      problems+=("file $produced differs (expected vs actual):
$(diff "$expected_file" "$run_dir/$produced" | head -40)")
    fi
  done

  case_verdict "$name" "${problems[@]}"
done

cli_finish
