// sparse_analysis.cpp — the symbolic analysis of a sparse pattern: AMD ordering, the structure of
// the Cholesky factor of the symmetrised pattern (which holds every entry the elimination can
// produce), and the split into sparse and dense columns that minimises an estimate of the work:
// the multiply-adds of the sparse columns plus those of the dense factorisation, the latter
// counted cheaper by the speed-up the blocked dense kernel achieves.
#include "linalg/sparse_analysis.h"

#include <amd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "linalg/sparse_symbolic.h"

namespace {

// Work of one dense multiply-add relative to one sparse (indexed, scalar) multiply-add, as the
// blocked dense factorisation achieves it on one core.
constexpr double kDenseWorkRatio = 0.125;
// Solves per setup, as the integrator makes them on stiff kinetics (about ten).
constexpr double kSolvesPerSetup = 10.0;

// Builds the analysis into sym; throws std::bad_alloc when memory runs out.
bool analyse(const SparsePattern* pattern, SparseSymbolic* sym) {
  const int n = pattern->n;
  const int nnz = pattern->col_start[n];
  sym->n = n;
  sym->col_start.assign(pattern->col_start, pattern->col_start + n + 1);
  sym->row_index.assign(pattern->row_index, pattern->row_index + nnz);

  // Fill-reducing order of the pattern plus its transpose.
  sym->perm.assign(static_cast<std::size_t>(n), 0);
  double control[AMD_CONTROL];
  double info[AMD_INFO];
  amd_defaults(control);
  if (nnz == 0) {
    // An empty pattern (a Jacobian that is identically zero): every order is as good, and the
    // ordering routine refuses the empty row array.
    for (int k = 0; k < n; k++)
      sym->perm[static_cast<std::size_t>(k)] = k;
  } else {
    const int amd_status =
        amd_order(n, sym->col_start.data(), sym->row_index.data(), sym->perm.data(), control, info);
    if (amd_status == AMD_OUT_OF_MEMORY)
      throw std::bad_alloc();
    if (amd_status != AMD_OK && amd_status != AMD_OK_BUT_JUMBLED)
      return false;
  }
  std::vector<int> pinv(static_cast<std::size_t>(n));
  for (int k = 0; k < n; k++)
    pinv[static_cast<std::size_t>(sym->perm[static_cast<std::size_t>(k)])] = k;

  // Columns of P A P^T with the diagonal, rows sorted (counting sort over the rows).
  std::vector<std::vector<std::pair<int, int>>> columns(static_cast<std::size_t>(n));
  for (int k = 0; k < n; k++) {
    const int j = sym->perm[static_cast<std::size_t>(k)];
    auto& col = columns[static_cast<std::size_t>(k)];
    bool has_diagonal = false;
    for (int e = pattern->col_start[j]; e < pattern->col_start[j + 1]; e++) {
      const int row = pinv[static_cast<std::size_t>(pattern->row_index[e])];
      col.push_back({row, e});
      has_diagonal = has_diagonal || row == k;
    }
    if (!has_diagonal)
      col.push_back({k, -1});
    std::sort(col.begin(), col.end());
  }
  sym->a_start.assign(1, 0);
  sym->a_diag.assign(static_cast<std::size_t>(n), 0);
  for (int k = 0; k < n; k++) {
    for (const auto& [row, src] : columns[static_cast<std::size_t>(k)]) {
      if (row == k)
        sym->a_diag[static_cast<std::size_t>(k)] = static_cast<int>(sym->a_row.size());
      sym->a_row.push_back(row);
      sym->a_src.push_back(src);
    }
    sym->a_start.push_back(static_cast<int>(sym->a_row.size()));
  }

  // Strictly lower part of the symmetrised pattern, by columns.
  std::vector<std::vector<int>> lower(static_cast<std::size_t>(n));
  for (int k = 0; k < n; k++) {
    for (const auto& entry : columns[static_cast<std::size_t>(k)]) {
      const int row = entry.first;
      if (row > k)
        lower[static_cast<std::size_t>(k)].push_back(row);
      else if (row < k)
        lower[static_cast<std::size_t>(row)].push_back(k);
    }
  }
  columns.clear();

  // Structure of the Cholesky factor of the symmetrised pattern: column j holds its own lower
  // entries and those of its children in the elimination tree, less j itself.
  std::vector<std::vector<int>> lcols(static_cast<std::size_t>(n));
  std::vector<int> mark(static_cast<std::size_t>(n), -1);
  std::vector<int> child_head(static_cast<std::size_t>(n), -1);
  std::vector<int> child_next(static_cast<std::size_t>(n), -1);
  for (int j = 0; j < n; j++) {
    auto& col = lcols[static_cast<std::size_t>(j)];
    mark[static_cast<std::size_t>(j)] = j;
    for (int i : lower[static_cast<std::size_t>(j)]) {
      if (mark[static_cast<std::size_t>(i)] != j) {
        mark[static_cast<std::size_t>(i)] = j;
        col.push_back(i);
      }
    }
    for (int c = child_head[static_cast<std::size_t>(j)]; c != -1;
         c = child_next[static_cast<std::size_t>(c)]) {
      for (int i : lcols[static_cast<std::size_t>(c)]) {
        if (mark[static_cast<std::size_t>(i)] != j) {
          mark[static_cast<std::size_t>(i)] = j;
          col.push_back(i);
        }
      }
    }
    lower[static_cast<std::size_t>(j)] = std::vector<int>();
    if (!col.empty()) {
      int parent = n;
      for (int i : col)
        parent = i < parent ? i : parent;
      child_next[static_cast<std::size_t>(j)] = child_head[static_cast<std::size_t>(parent)];
      child_head[static_cast<std::size_t>(parent)] = j;
    }
  }

  // The split. A factorisation costs about (entries below the diagonal of column j)^2
  // multiply-adds for each sparse column j and m^3/3 for the dense block of order m, the latter at
  // kDenseWorkRatio of the cost; each of the kSolvesPerSetup solves that follow costs one
  // multiply-add per entry of the factors.
  std::vector<double> factor_prefix(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<double> entry_prefix(static_cast<std::size_t>(n) + 1, 0.0);
  for (int j = 0; j < n; j++) {
    const double count = static_cast<double>(lcols[static_cast<std::size_t>(j)].size());
    factor_prefix[static_cast<std::size_t>(j) + 1] =
        factor_prefix[static_cast<std::size_t>(j)] + count * count;
    entry_prefix[static_cast<std::size_t>(j) + 1] =
        entry_prefix[static_cast<std::size_t>(j)] + 2.0 * count + 1.0;
  }
  int best_n1 = n;
  double best_work = -1.0;
  for (int n1 = 0; n1 <= n; n1++) {
    const double m = static_cast<double>(n - n1);
    const double work = factor_prefix[static_cast<std::size_t>(n1)] +
                        kDenseWorkRatio * m * m * m / 3.0 +
                        kSolvesPerSetup * (entry_prefix[static_cast<std::size_t>(n1)] + m * m);
    if (best_work < 0.0 || work < best_work) {
      best_work = work;
      best_n1 = n1;
    }
  }
  sym->n1 = best_n1;
  sym->nd = n - best_n1;
  sym->work = best_work;

  // Positions in the factors are ints: a structure beyond their range counts as memory run out.
  std::size_t entries = 0;
  for (int j = 0; j < best_n1; j++)
    entries += lcols[static_cast<std::size_t>(j)].size();
  if (entries > static_cast<std::size_t>(INT_MAX))
    throw std::bad_alloc();

  // L of the sparse columns, and the row structure of L restricted to them as the columns of U.
  sym->l_start.assign(1, 0);
  std::vector<int> u_count(static_cast<std::size_t>(n), 0);
  sym->l_dense.assign(static_cast<std::size_t>(sym->n1), 0);
  for (int j = 0; j < sym->n1; j++) {
    auto& col = lcols[static_cast<std::size_t>(j)];
    std::sort(col.begin(), col.end());
    sym->l_dense[static_cast<std::size_t>(j)] = static_cast<int>(
        sym->l_row.size() +
        static_cast<std::size_t>(std::lower_bound(col.begin(), col.end(), sym->n1) - col.begin()));
    for (int i : col) {
      sym->l_row.push_back(i);
      u_count[static_cast<std::size_t>(i)]++;
    }
    sym->l_start.push_back(static_cast<int>(sym->l_row.size()));
  }
  sym->a_dense.assign(static_cast<std::size_t>(n), 0);
  for (int k = 0; k < n; k++) {
    int p = sym->a_start[static_cast<std::size_t>(k)];
    while (p < sym->a_start[static_cast<std::size_t>(k) + 1] &&
           sym->a_row[static_cast<std::size_t>(p)] < sym->n1)
      p++;
    sym->a_dense[static_cast<std::size_t>(k)] = p;
  }
  sym->u_start.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; k++)
    sym->u_start[static_cast<std::size_t>(k) + 1] =
        sym->u_start[static_cast<std::size_t>(k)] + u_count[static_cast<std::size_t>(k)];
  sym->u_row.assign(static_cast<std::size_t>(sym->u_start[static_cast<std::size_t>(n)]), 0);
  std::vector<int> fill(sym->u_start.begin(), sym->u_start.end() - 1);
  for (int j = 0; j < sym->n1; j++) {
    for (int i : lcols[static_cast<std::size_t>(j)])
      sym->u_row[static_cast<std::size_t>(fill[static_cast<std::size_t>(i)]++)] = j;
  }
  sym->factor_entries = static_cast<long>(sym->l_row.size() + sym->u_row.size()) + sym->n1 +
                        static_cast<long>(sym->nd) * sym->nd;
  return true;
}

}  // namespace

int SparsePatternCheck(const SparsePattern* pattern, int* bad_column) {
  int column = 0;
  int result = SPARSE_PATTERN_OK;
  if (pattern == nullptr || pattern->n < 1 || pattern->col_start == nullptr ||
      (pattern->row_index == nullptr && pattern->col_start[pattern->n] != 0)) {
    result = SPARSE_PATTERN_BAD_ORDER;
  } else if (pattern->col_start[0] != 0) {
    result = SPARSE_PATTERN_BAD_STARTS;
  } else {
    for (column = 0; column < pattern->n; column++) {
      const int begin = pattern->col_start[column];
      const int end = pattern->col_start[column + 1];
      if (end < begin) {
        result = SPARSE_PATTERN_BAD_STARTS;
        break;
      }
      int previous = -1;
      for (int e = begin; e < end && result == SPARSE_PATTERN_OK; e++) {
        const int row = pattern->row_index[e];
        if (row <= previous || row >= pattern->n)
          result = SPARSE_PATTERN_BAD_ROWS;
        previous = row;
      }
      if (result != SPARSE_PATTERN_OK)
        break;
    }
  }
  if (bad_column != nullptr)
    *bad_column = column;
  return result;
}

SparseSymbolic* SparseAnalyse(const SparsePattern* pattern, int* status) {
  int result = SparsePatternCheck(pattern, nullptr);
  SparseSymbolic* sym = nullptr;
  if (result == SPARSE_PATTERN_OK) {
    sym = new (std::nothrow) SparseSymbolic;
    if (sym == nullptr) {
      result = SPARSE_PATTERN_NO_MEMORY;
    } else {
      try {
        if (!analyse(pattern, sym))
          result = SPARSE_PATTERN_BAD_ROWS;
      } catch (const std::bad_alloc&) {
        result = SPARSE_PATTERN_NO_MEMORY;
      }
      if (result != SPARSE_PATTERN_OK) {
        delete sym;
        sym = nullptr;
      }
    }
  }
  if (status != nullptr)
    *status = result;
  return sym;
}

void SparseSymbolicDestroy(SparseSymbolic* symbolic) {
  delete symbolic;
}

int SparseSymbolicDenseOrder(const SparseSymbolic* symbolic) {
  return symbolic->nd;
}

long SparseSymbolicFactorEntries(const SparseSymbolic* symbolic) {
  return symbolic->factor_entries;
}

double SparseSymbolicFactorWork(const SparseSymbolic* symbolic) {
  return symbolic->work;
}
