// sparse_analysis.h — the symbolic analysis of a sparse matrix pattern for the factorisation of
// I - gamma*J: a fill-reducing symmetric ordering (AMD on the pattern plus the diagonal), the split
// into a part eliminated sparsely and a dense trailing block, and the structure of the factors.
// It depends on the pattern alone: made once, it can be shared by any number of factorisations.
#ifndef TARVO_SPARSE_ANALYSIS_H
#define TARVO_SPARSE_ANALYSIS_H

struct SparseSymbolic;

// A fixed compressed-column pattern of J (order n): the rows of column j are
// row_index[col_start[j] .. col_start[j+1]), strictly increasing, each in 0..n-1; col_start[0] is
// 0 and col_start does not decrease. The diagonal need not be present (the Newton matrix always
// has it). symbolic, when not null, is an analysis SparseAnalyse made of this same pattern; it is
// shared, not owned. Pattern arrays and analysis must outlive every integrator given them.
struct SparsePattern {
  int n;
  const int* col_start;
  const int* row_index;
  const SparseSymbolic* symbolic;
};

// Results of the pattern check.
constexpr int SPARSE_PATTERN_OK = 0;
constexpr int SPARSE_PATTERN_BAD_ORDER = 1;   // n < 1 or arrays missing
constexpr int SPARSE_PATTERN_BAD_STARTS = 2;  // col_start[0] != 0 or col_start decreases
constexpr int SPARSE_PATTERN_BAD_ROWS = 3;    // a row index out of range or out of order
constexpr int SPARSE_PATTERN_NO_MEMORY = 4;   // (SparseAnalyse only) memory ran out

// Checks pattern; on a fault *bad_column (when given) is the first column at fault.
int SparsePatternCheck(const SparsePattern* pattern, int* bad_column);
// Symbolic analysis of pattern (its symbolic field is ignored): null when the pattern fails the
// check or memory runs out, with the reason in *status (when given). Prints nothing.
SparseSymbolic* SparseAnalyse(const SparsePattern* pattern, int* status);
void SparseSymbolicDestroy(SparseSymbolic* symbolic);
// Figures of an analysis: the order of the dense trailing block, the entries of the factors, and
// the multiply-add count of one numeric factorisation as the analysis estimates it.
int SparseSymbolicDenseOrder(const SparseSymbolic* symbolic);
long SparseSymbolicFactorEntries(const SparseSymbolic* symbolic);
double SparseSymbolicFactorWork(const SparseSymbolic* symbolic);

#endif
