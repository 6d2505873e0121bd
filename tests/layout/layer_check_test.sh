#!/usr/bin/env bash
# The build's layer check: it passes on the tree as it is, and fails (naming the file) on a copy
# in which a lower layer includes a higher one, a header is included by a bare name, or a folder
# belongs to no layer.
# Usage: layer_check_test.sh CMAKE CHECK_SCRIPT SRC_DIR WORK_DIR
set -u
cmake=$1 script=$2 src=$3 work=$4
passed=0 failed=0
verdict() {  # name, expected status (0 pass, 1 fail), output
  local name=$1 expected=$2 status=$3 output=$4 needle=${5:-}
  if { [ "$expected" = 0 ] && [ "$status" = 0 ]; } ||
     { [ "$expected" = 1 ] && [ "$status" != 0 ] && grep -qF -- "$needle" <<<"$output"; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name (status $status)"
    echo "$output"
  fi
}
out=$("$cmake" -DSOURCE_DIR="$src" -P "$script" 2>&1); verdict "the tree as it is" 0 $? "$out"
rm -rf "$work" && mkdir -p "$work"
case_tree() {  # name, file, text, expected needle
  rm -rf "$work/src" && cp -r "$src" "$work/src"
  mkdir -p "$(dirname "$work/src/$2")"
  printf '%s\n' "$3" >>"$work/src/$2"
  out=$("$cmake" -DSOURCE_DIR="$work/src" -P "$script" 2>&1)
  verdict "$1" 1 $? "$out" "$4"
}
case_tree "base includes the program" base/vector.cpp '#include "solver/input/problem.h"' \
  'base/vector.cpp: includes "solver/input/problem.h"'
case_tree "linalg includes the integrator" linalg/band.cpp '#include "zarn/zarn.h"' \
  'linalg/band.cpp: includes "zarn/zarn.h"'
case_tree "the integrator core includes a linear solver" zarn/step.cpp \
  '#include "zarn/linear/zarndense.h"' 'zarn/step.cpp: includes "zarn/linear/zarndense.h"'
case_tree "the readers include the fit" solver/input/mechanism.cpp '#include "solver/fit/fit.h"' \
  'solver/input/mechanism.cpp: includes "solver/fit/fit.h"'
case_tree "a bare header name" solver/run/simulation.cpp '#include "kinetics.h"' \
  'includes "kinetics.h" by a bare name'
case_tree "a folder in no layer" solver/extra/thing.cpp '// nothing' 'solver/extra is in no layer'
rm -rf "$work/src"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
