#!/usr/bin/env bash
# run.sh — runs every fuzz target for a bounded time from its committed seed corpus.
# Usage: bash fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
# BUILD_DIR is a build configured with -DTARVO_FUZZ=ON (clang). The corpus grows in a temporary
# copy, so the repository keeps only its small seeds. A crash, leak, undefined behaviour or hang
# (10 s for one input) fails the run and leaves the input under the temporary folder named.
# The random seed is fixed (TARVO_FUZZ_SEED, default 1) so that a run can be repeated.
set -euo pipefail
build=$(realpath "$1")
cd "$(dirname "$0")"
seconds=${2:-30}
scratch=$(mktemp -d /tmp/tarvo-fuzz-run.XXXXXX)
mkdir -p "$scratch/tmp"
export TMPDIR="$scratch/tmp"  # the targets' own scratch folders
status=0
for corpus in corpus/*/; do
  target=$(basename "$corpus")
  binary="$build/fuzz/${target}_fuzz"
  mkdir -p "$scratch/$target"
  cp "$corpus"/* "$scratch/$target/"
  if "$binary" -max_total_time="$seconds" -timeout=10 -seed="${TARVO_FUZZ_SEED:-1}" -max_len=4096 -close_fd_mask=3 \
    -artifact_prefix="$scratch/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    echo "ok   $target: $(grep -o 'Done [0-9]* runs' "$scratch/$target.log")"
  else
    echo "FAIL $target; the log and the failing input are in $scratch"
    tail -n 30 "$scratch/$target.log"
    status=1
  fi
done
[ "$status" -ne 0 ] || rm -rf "$scratch"
exit "$status"
