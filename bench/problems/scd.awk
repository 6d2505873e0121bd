# scd.awk — significant correct digits of a run's output file against a reference solution:
# -log10 of the largest relative error over all species and output times, the denominator
# floored at each species' absolute tolerance (max(|ref|, atol_i)); see README.md here.
# Usage: awk -v init=INIT_VALUES_FILE -f scd.awk REF.tsv OUT.tsv
# Prints the digits with two decimals, 99 for an exact match, or "none" without value lines.
BEGIN { while ((getline line < init) > 0) { split(line, f, /[ \t]+/); atol[f[1]] = f[3] } }
FNR == 1 { n = split($0, names, "\t"); file++; next }
file == 1 { for (i = 2; i <= NF; i++) ref[FNR, i] = $i; next }
{
  for (i = 2; i <= NF; i++) {
    r = ref[FNR, i]; m = r < 0 ? -r : r
    a = (names[i] in atol) ? atol[names[i]] : 1e-8; if (m < a) m = a
    e = ($i - r) / m; if (e < 0) e = -e; if (e > worst) worst = e
  }
  rows++
}
END { if (rows == 0) print "none"; else if (worst == 0) print 99; else printf "%.2f\n", -log(worst) / log(10) }
