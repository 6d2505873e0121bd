#!/usr/bin/env bash
# install_test.sh — installs the build into a temporary prefix inside the build folder and uses
# what was installed: the tarvo binary on a small problem, its manual page (every option of
# --help in it), the bash completion, the README, and a program built against the integrator
# package with find_package(Zarn).
# Usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CMAKE CXX_COMPILER
set -u
if [ $# -ne 4 ]; then
  echo "usage: bash $(basename "$0") BUILD_DIR CONSUMER_SOURCE_DIR CMAKE CXX_COMPILER" >&2
  exit 2
fi
build=$(realpath "$1")
consumer=$(realpath "$2")
cmake=$3
cxx=$4
work="$build/install_test"
prefix="$work/prefix"
rm -rf "$work"
mkdir -p "$work"
. "$(dirname "$(realpath "$0")")/../cli/lib.sh"  # pass, fail, cli_finish
passed=0
failed=0

if "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  pass "cmake --install into $prefix"
else
  fail "cmake --install" "$(tail -5 "$work/install.log")"
  echo "$passed passed, $failed failed"
  exit 1
fi

missing=""
for f in bin/tarvo share/man/man1/tarvo.1 share/doc/tarvo/README.md \
  share/bash-completion/completions/tarvo include/zarn/zarn/zarn.h \
  include/zarn/zarn/linear/zarndense.h include/zarn/base/vector.h include/zarn/linalg/dense.h; do
  [ -e "$prefix/$f" ] || missing="$missing $f"
done
config=$(find "$prefix" -name ZarnConfig.cmake)
[ -n "$config" ] || missing="$missing ZarnConfig.cmake"
[ -z "$missing" ] && pass "installed files in their places" || fail "installed files" "missing:$missing"
cmp -s "$prefix/share/doc/tarvo/README.md" "$consumer/../../../README.md" ||
  fail "the installed README" "differs from the source's"

# The installed binary runs a problem where it is called: A --> B at k = 1 on the grid 0, 1.
tarvo="$prefix/bin/tarvo"
run="$work/run"
mkdir -p "$run"
printf '1.0 A --> B\n' >"$run/mech.txt"
printf '0 1 1 10\n' >"$run/params.txt"
printf 'A 1.0 1e-10\n' >"$run/init.txt"
printf 'mech.txt params.txt init.txt out.csv SIM\n' >"$run/problem.txt"
(cd "$run" && "$tarvo" --output-format=csv problem.txt >stdout.txt 2>stderr.txt)
status=$?
# [A](1) = exp(-1) = 0.3678794, [B](1) = 0.6321206.
if [ "$status" = 0 ] && [ "$(tail -1 "$run/stdout.txt")" = finished ] &&
  [ "$(head -1 "$run/out.csv")" = "time,B,A" ] &&
  awk -F, 'NR == 3 { exit !($1 == 1 && ($3 - 0.3678794)^2 < 1e-12 && ($2 - 0.6321206)^2 < 1e-12) }' "$run/out.csv"; then
  pass "the installed tarvo runs a problem"
else
  fail "the installed tarvo" "status $status; $(cat "$run/out.csv" "$run/stderr.txt" 2>&1 | head -5)"
fi
[ "$("$tarvo" --version)" = "Tarvo 3.21" ] && pass "installed tarvo --version" || fail "installed tarvo --version"

# The manual page reads with man, without complaints from the formatter, and names every option
# and argument that --help lists.
page="$prefix/share/man/man1/tarvo.1"
rendered=$(LC_ALL=C MANWIDTH=100 MANPAGER=cat PAGER=cat man -l "$page" 2>"$work/man.err")
warnings=$(LC_ALL=C groff -man -ww -z "$page" 2>&1)
absent=""
while read -r word; do
  grep -qF -- "$word" <<<"$rendered" || absent="$absent $word"
done < <("$tarvo" --help | sed -n 's/^  \([-A-Z][^ ,]*\).*/\1/p')
if [ -n "$rendered" ] && [ ! -s "$work/man.err" ] && [ -z "$warnings" ] && [ -z "$absent" ] &&
  grep -q '^NAME' <<<"$rendered"; then
  pass "man -l tarvo.1 shows every entry of --help"
else
  fail "the manual page" "missing:$absent; man: $(head -3 "$work/man.err"); groff: $warnings"
fi

# The completion offers the options (the same set as --help's) and their values.
completion="$prefix/share/bash-completion/completions/tarvo"
complete_words() {  # the replies for the words "$@" (the last one being completed)
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarvo; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@" | sort | tr '\n' ' '
}
problems=""
got=$(complete_words tarvo --output-fo)
[ "$got" = "--output-format= " ] || problems="$problems --output-fo gives '$got';"
got=$(complete_words tarvo --output-format = "")
[ "$got" = "csv table tsv " ] || problems="$problems --output-format= gives '$got';"
got=$(complete_words tarvo --linear-solver = s)
[ "$got" = "sparse " ] || problems="$problems --linear-solver=s gives '$got';"
help_options=$("$tarvo" --help | sed -n 's/^  \(--[^ ,=]*=\{0,1\}\).*/\1/p' | sort | tr '\n' ' ')
got=$(complete_words tarvo --)
[ "$got" = "$help_options" ] || problems="$problems -- gives '$got', --help lists '$help_options';"
[ -z "$problems" ] && pass "bash completion of options and values" || fail "bash completion" "$problems"

# A program of its own built against the installed package.
if "$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer.log" 2>&1 &&
  "$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1; then
  if "$work/consumer/zarn_consumer" >"$work/consumer.out" 2>&1; then
    pass "a program built with find_package(Zarn) integrates with dense, band, diag and sparse solvers"
  else
    fail "the program built against the package" "$(cat "$work/consumer.out")"
  fi
else
  fail "building against the installed package" "$(tail -15 "$work/consumer.log")"
fi

cli_finish
