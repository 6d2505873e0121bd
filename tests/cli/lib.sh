# lib.sh — what the end-to-end test scripts share. A script sources it and calls cli_start "$@"
# first; it is run as: bash SCRIPT TARVO_BINARY FIXTURES_DIR WORK_DIR.

# Reads the arguments: tarvo and fixtures, absolute; work, the work folder, emptied and absolute.
# The counts of passed and failed checks start at 0.
cli_start() {
  if [ $# -ne 3 ]; then
    echo "usage: bash $(basename "$0") TARVO_BINARY FIXTURES_DIR WORK_DIR" >&2
    exit 2
  fi
  tarvo=$(realpath "$1")
  fixtures=$(realpath "$2")
  work=$3
  rm -rf "$work"
  mkdir -p "$work"
  work=$(realpath "$work")
  passed=0
  failed=0
}

# One check: pass NAME; fail NAME [WHY].
pass() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }

# One case and what went wrong in it: case_verdict NAME [PROBLEM...]. No problem: it passed;
# else it failed, and each problem is printed below its name, indented.
case_verdict() {
  local name=$1
  shift
  if [ $# -eq 0 ]; then
    pass "$name"
    return
  fi
  echo "FAIL $name"
  local p
  for p in "$@"; do
    printf '%s\n' "$p" | sed 's/^/     /'
  done
  failed=$((failed + 1))
}

# The counts; the status is 0 only when something passed and nothing failed. A script ends with it.
cli_finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}

# Writes a simulation problem folder: $1 folder, $2 mechanism text, $3 parameters, $4 initial
# values; the output file is out.txt.
make_problem() {
  mkdir -p "$1"
  printf '%s\n' "$2" >"$1/mech.txt"
  printf '%s\n' "$3" >"$1/params.txt"
  printf '%s\n' "$4" >"$1/init.txt"
  printf 'mech.txt params.txt init.txt out.txt SIM\n' >"$1/problem.txt"
}

# Runs the binary in folder $1 with the arguments after it; stdout.txt, stderr.txt and status.txt
# in that folder keep what it gave.
run_in() { (cd "$1" && "$tarvo" "${@:2}" >stdout.txt 2>stderr.txt; echo $? >status.txt); }

# The small problem of the tables of cases, in folder $1: A --> B at k = 1 (adjustable) on the
# grid 0, 1, 2, with fit settings and observations of A. No problem file: the problem texts are
# sim_problem and fit_problem.
sim_problem='mech.txt params.txt init.txt out.txt SIM'
fit_problem='mech.txt params.txt init.txt out.txt FIT obs.txt'
make_base_problem() {
  mkdir -p "$1"
  printf '1.0 A --> B *\n' >"$1/mech.txt"
  printf '0 1 2 100\n0.5 1e-3 2\n' >"$1/params.txt"
  printf 'A 1.0 1e-8\n' >"$1/init.txt"
  printf 'TIME A\n1 1\n1 0.37\n2 0.14\n' >"$1/obs.txt"
}

# The kind and size of a picture from its header: "png WxH", "pdf WxH" (the first page's
# MediaBox, with " dated" when the file carries a date), "svg WxH" (the root's width and height).
size_of() {
  python3 - "$1" <<'PY'
import re, struct, sys
data = open(sys.argv[1], "rb").read()
if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
    print("png %dx%d" % struct.unpack(">II", data[16:24]))
elif data[:5] == b"%PDF-":
    box = re.search(rb"/MediaBox \[ 0 0 (\d+) (\d+) \]", data)
    dated = b"CreationDate" in data or b"ModDate" in data
    print("pdf %sx%s%s" % (box.group(1).decode(), box.group(2).decode(), " dated" if dated else "")
          if box else "pdf without a page size")
elif re.search(rb"<svg [^>]*>", data[:300]):
    svg = re.search(rb"<svg [^>]*>", data[:300]).group(0)
    size = re.search(rb'width="([0-9.]+)" height="([0-9.]+)"', svg)
    print("svg %sx%s" % (size.group(1).decode(), size.group(2).decode()) if size else "svg without a size")
else:
    print("neither PNG, PDF nor SVG")
PY
}
