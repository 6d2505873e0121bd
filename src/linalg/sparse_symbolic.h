// sparse_symbolic.h — the record of a sparse analysis (ordering, split, structure of the factors),
// shared by the analysis that makes it and the factorisations that read it. Users outside the
// sparse factorisation treat it as opaque (sparse_analysis.h).
#ifndef TARVO_SPARSE_SYMBOLIC_H
#define TARVO_SPARSE_SYMBOLIC_H

#include <vector>

// The analysis of one pattern: ordering, split, and the structure of the factors. Read only once
// made, so any number of integrators may use it at once.
struct SparseSymbolic {
  int n = 0;
  // The pattern it was made of, for the check that an integrator's pattern is the same.
  std::vector<int> col_start;
  std::vector<int> row_index;
  std::vector<int> perm;  // permuted index k is original index perm[k]
  int n1 = 0;             // columns eliminated sparsely
  int nd = 0;             // order of the dense trailing block
  // Column k of P A P^T, rows ascending, the diagonal always present: entry p has the permuted
  // row a_row[p] and takes J's value number a_src[p] (-1: a diagonal that J's pattern lacks);
  // a_diag[k] is the position of the diagonal.
  std::vector<int> a_start, a_row, a_src, a_diag;
  // Rows j < min(k, n1) of column k of U, ascending (a topological order of the updates).
  std::vector<int> u_start, u_row;
  // Rows below the diagonal of column k < n1 of L (those of the dense block included), ascending;
  // l_dense[k] is the position of the first row of the dense block (l_start[k + 1] if none).
  std::vector<int> l_start, l_row, l_dense;
  // a_dense[k]: the position of the first row >= n1 in column k of P A P^T.
  std::vector<int> a_dense;
  long factor_entries = 0;
  double work = 0.0;
};

#endif
