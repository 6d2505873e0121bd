// sparse_lu.cpp — the numeric factorisation on a sparse analysis. With the symmetric fill-reducing
// permutation P the Newton matrix is factored as P (I - gamma*J) P^T = L U, split after its first
// n1 columns:
//
//   [A11 A12]   [L11  0] [U11 U12]
//   [A21 A22] = [L21  I] [ 0   S ]   with S = A22 - L21 U12 = Pd Ld Ud  (partial pivots)
//
// The first n1 columns are eliminated left-looking, column by column, with diagonal pivots; the
// remaining nd = n - n1 columns receive the same sparse updates and then form the Schur complement
// S, factored as a dense matrix (sparse_dense_block.h).
//
// A diagonal pivot is accepted when it is at least SPARSE_PIVOT_TOLERANCE times the largest
// element below it; otherwise (and for a zero pivot) that factorisation uses KLU on the permuted
// matrix, which pivots by rows, and the solves use those factors. The next factorisation tries
// the diagonal pivots again.
#include "linalg/sparse_lu.h"

#include <klu.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "linalg/sparse_dense_block.h"
#include "linalg/sparse_symbolic.h"

// One numeric factorisation on an analysis, with its work space.
struct SparseFactors {
  const SparseSymbolic* symbolic = nullptr;
  double* l_values = nullptr;
  double* u_values = nullptr;
  double* diag = nullptr;   // pivots of the sparse part
  double* dense = nullptr;  // S, then its LU factors (column-major, order nd)
  int* dense_pivots = nullptr;
  DgetrfFn dgetrf = nullptr;     // for a dense block of at least kBlasMinOrder; else the own kernel
  double* column = nullptr;      // scatter of one column; all 0.0 between columns
  double* work = nullptr;        // the permuted right-hand side during a solve
  double* klu_values = nullptr;  // P A P^T for the partial-pivoting fall-back
  klu_common klu{};
  klu_symbolic* klu_sym = nullptr;
  klu_numeric* klu_num = nullptr;
  bool klu_factors = false;  // the last factorisation used the fall-back
  int fallbacks = 0;
};

namespace {

template <typename T>
T* obtain(std::size_t count) {
  return new (std::nothrow) T[count == 0 ? 1 : count];
}

// The entries of P (I - gamma*J) P^T, in the layout of the analysis, for the fall-back.
void form_permuted_matrix(const SparseSymbolic* sym, const double* jac, double gamma,
                          double* values) {
  const int total = sym->a_start[static_cast<std::size_t>(sym->n)];
  for (int p = 0; p < total; p++) {
    const int src = sym->a_src[static_cast<std::size_t>(p)];
    values[p] = src >= 0 ? -gamma * jac[src] : 0.0;
  }
  for (int k = 0; k < sym->n; k++)
    values[sym->a_diag[static_cast<std::size_t>(k)]] += 1.0;
}

// Left-looking elimination with diagonal pivots, then dgetrf of the Schur complement.
// Returns 0 on success, 1 for a pivot that fails the quality test, 2 for a singular dense block.
int factor_hybrid(SparseFactors* s, const double* jac_values, double gamma) {
  const SparseSymbolic* sym = s->symbolic;
  const int n = sym->n;
  const int n1 = sym->n1;
  const int nd = sym->nd;
  const int* a_start = sym->a_start.data();
  const int* a_row = sym->a_row.data();
  const int* a_src = sym->a_src.data();
  const int* u_start = sym->u_start.data();
  const int* u_row = sym->u_row.data();
  const int* l_start = sym->l_start.data();
  const int* l_row = sym->l_row.data();
  const int* a_dense = sym->a_dense.data();
  const int* l_dense = sym->l_dense.data();
  const double* jac = jac_values;
  double* x = s->column;
  double* l_values = s->l_values;
  double* u_values = s->u_values;
  const std::size_t ld = static_cast<std::size_t>(nd);
  // The sparse columns: rows of the dense block live in x like the others.
  for (int k = 0; k < n1; k++) {
    for (int p = a_start[k]; p < a_start[k + 1]; p++)
      x[a_row[p]] = a_src[p] >= 0 ? -gamma * jac[a_src[p]] : 0.0;
    x[k] = x[k] + 1.0;
    for (int p = u_start[k]; p < u_start[k + 1]; p++) {
      const int j = u_row[p];
      const double xj = x[j];
      u_values[p] = xj;
      x[j] = 0.0;
      if (xj != 0.0) {
        for (int q = l_start[j]; q < l_start[j + 1]; q++)
          x[l_row[q]] -= l_values[q] * xj;
      }
    }
    const double pivot = x[k];
    x[k] = 0.0;
    double largest = 0.0;
    for (int q = l_start[k]; q < l_start[k + 1]; q++) {
      const double a = std::fabs(x[l_row[q]]);
      largest = a > largest ? a : largest;
    }
    if (!(std::fabs(pivot) >= SPARSE_PIVOT_TOLERANCE * largest) || pivot == 0.0) {
      for (int q = l_start[k]; q < l_start[k + 1]; q++)
        x[l_row[q]] = 0.0;
      return 1;
    }
    s->diag[k] = pivot;
    for (int q = l_start[k]; q < l_start[k + 1]; q++) {
      l_values[q] = x[l_row[q]] / pivot;
      x[l_row[q]] = 0.0;
    }
  }
  // The dense columns: their rows of the dense block go straight into S (column k - n1, indexed
  // by the row less n1), their rows above it into x.
  for (int k = n1; k < n; k++) {
    double* out = s->dense + static_cast<std::size_t>(k - n1) * ld;
    double* xd = out - n1;
    std::fill(out, out + nd, 0.0);
    for (int p = a_start[k]; p < a_dense[k]; p++)
      x[a_row[p]] = a_src[p] >= 0 ? -gamma * jac[a_src[p]] : 0.0;
    for (int p = a_dense[k]; p < a_start[k + 1]; p++)
      xd[a_row[p]] = a_src[p] >= 0 ? -gamma * jac[a_src[p]] : 0.0;
    xd[k] = xd[k] + 1.0;
    for (int p = u_start[k]; p < u_start[k + 1]; p++) {
      const int j = u_row[p];
      const double xj = x[j];
      u_values[p] = xj;
      x[j] = 0.0;
      if (xj != 0.0) {
        for (int q = l_start[j]; q < l_dense[j]; q++)
          x[l_row[q]] -= l_values[q] * xj;
        _Pragma("GCC unroll 4") for (int q = l_dense[j]; q < l_start[j + 1]; q++) xd[l_row[q]] -=
            l_values[q] * xj;
      }
    }
  }
  if (nd > 0) {
    int info = 0;
    if (s->dgetrf != nullptr)
      s->dgetrf(&nd, &nd, s->dense, &nd, s->dense_pivots, &info);
    else
      info = dense_block_factor(s->dense, nd, s->dense_pivots);
    if (info != 0)
      return 2;
  }
  return 0;
}

// The partial-pivoting factorisation of P (I - gamma*J) P^T. 0 on success, 1 when it is singular
// or memory runs out (the step is retried smaller, with a new setup).
int factor_fallback(SparseFactors* s, const double* jac_values, double gamma) {
  const SparseSymbolic* sym = s->symbolic;
  form_permuted_matrix(sym, jac_values, gamma, s->klu_values);
  int* a_start = const_cast<int*>(sym->a_start.data());
  int* a_row = const_cast<int*>(sym->a_row.data());
  if (s->klu_sym == nullptr) {
    s->klu_sym = klu_analyze_given(sym->n, a_start, a_row, nullptr, nullptr, &s->klu);
    if (s->klu_sym == nullptr)
      return 1;
  }
  if (s->klu_num != nullptr)
    klu_free_numeric(&s->klu_num, &s->klu);
  s->klu_num = klu_factor(a_start, a_row, s->klu_values, s->klu_sym, &s->klu);
  return s->klu_num != nullptr && s->klu.status == KLU_OK ? 0 : 1;
}

void solve_hybrid(const SparseFactors* s, double* c) {
  const SparseSymbolic* sym = s->symbolic;
  const int n = sym->n;
  const int n1 = sym->n1;
  const int nd = sym->nd;
  const int* l_start = sym->l_start.data();
  const int* l_row = sym->l_row.data();
  const int* u_start = sym->u_start.data();
  const int* u_row = sym->u_row.data();
  const double* l_values = s->l_values;
  const double* u_values = s->u_values;
  for (int j = 0; j < n1; j++) {
    const double cj = c[j];
    if (cj != 0.0) {
      _Pragma("GCC unroll 4") for (int q = l_start[j]; q < l_start[j + 1]; q++) c[l_row[q]] -=
          l_values[q] * cj;
    }
  }
  if (nd > 0) {
    double* d = c + n1;
    const double* a = s->dense;
    for (int i = 0; i < nd; i++) {
      const int swap = s->dense_pivots[i] - 1;
      if (swap != i) {
        const double t = d[i];
        d[i] = d[swap];
        d[swap] = t;
      }
    }
    dense_block_solve(a, nd, d);
  }
  for (int k = n - 1; k >= 0; k--) {
    if (k < n1)
      c[k] = c[k] / s->diag[k];
    const double ck = c[k];
    if (ck != 0.0) {
      _Pragma("GCC unroll 4") for (int p = u_start[k]; p < u_start[k + 1]; p++) c[u_row[p]] -=
          u_values[p] * ck;
    }
  }
}

// Four lanes of right-hand sides as one value of the compiler's vector extension, read and
// written at any address (in an AVX2 function one register, elsewhere two SSE2 registers); Mask4
// holds the result of a comparison of each lane (all bits set where it holds).
typedef double Lanes4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long Mask4 __attribute__((vector_size(32)));

// The update of one column of the sparse factors for the C * 4 lanes of a chunk of c (row r of
// the chunk at c + r * stride): c(row) = c(row) - value * t for the entries begin .. end-1 of the
// column, t the lanes of row t_row. As the single solve leaves a column out when its t is 0.0,
// a lane whose t is 0.0 keeps c(row) exactly: its product is replaced by +0.0, and
// x - (+0.0) is x for every x (-0.0 and NaN included). The whole column is left out when that
// holds for every lane. Each entry's row and value are read once for all lanes.
template <int C>
__attribute__((always_inline)) inline void update_column_lanes(double* c, std::size_t stride,
                                                               const double* t_row, const int* rows,
                                                               const double* values, int begin,
                                                               int end) {
  Lanes4 t[C];
  Mask4 keep[C];
  Mask4 any = {0, 0, 0, 0};
  const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 4
  for (int v = 0; v < C; v++) {
    t[v] = *reinterpret_cast<const Lanes4*>(t_row + 4 * v);
    keep[v] = t[v] != zero;
    any |= keep[v];
  }
  if ((any[0] | any[1] | any[2] | any[3]) == 0)
    return;
#pragma GCC unroll 4
  for (int q = begin; q < end; q++) {
    double* r = c + static_cast<std::size_t>(rows[q]) * stride;
    const double value = values[q];
#pragma GCC unroll 4
    for (int v = 0; v < C; v++) {
      Lanes4* x = reinterpret_cast<Lanes4*>(r + 4 * v);
      const Lanes4 product =
          reinterpret_cast<Lanes4>(reinterpret_cast<Mask4>(value * t[v]) & keep[v]);
      *x = *x - product;
    }
  }
}

// The forward pass of solve_hybrid with the sparse part of L, for the C * 4 lanes of a chunk.
template <int C>
__attribute__((always_inline)) inline void forward_lanes(const SparseFactors* s, double* c,
                                                         std::size_t stride) {
  const SparseSymbolic* sym = s->symbolic;
  const int* l_start = sym->l_start.data();
  const int* l_row = sym->l_row.data();
  for (int j = 0; j < sym->n1; j++) {
    update_column_lanes<C>(c, stride, c + static_cast<std::size_t>(j) * stride, l_row, s->l_values,
                           l_start[j], l_start[j + 1]);
  }
}

// The back pass of solve_hybrid with U (the dense block's rows already solved), for the C * 4
// lanes of a chunk.
template <int C>
__attribute__((always_inline)) inline void back_lanes(const SparseFactors* s, double* c,
                                                      std::size_t stride) {
  const SparseSymbolic* sym = s->symbolic;
  const int* u_start = sym->u_start.data();
  const int* u_row = sym->u_row.data();
  for (int k = sym->n - 1; k >= 0; k--) {
    double* x = c + static_cast<std::size_t>(k) * stride;
    if (k < sym->n1) {
      const double d = s->diag[k];
#pragma GCC unroll 4
      for (int v = 0; v < C; v++) {
        Lanes4* xv = reinterpret_cast<Lanes4*>(x + 4 * v);
        *xv = *xv / d;
      }
    }
    update_column_lanes<C>(c, stride, x, u_row, s->u_values, u_start[k], u_start[k + 1]);
  }
}

// One pass (forward or back) over every lane of c, in chunks of 16, 12, 8 and 4 lanes.
template <bool kForward>
__attribute__((always_inline)) inline void sparse_pass_lanes(const SparseFactors* s, double* c,
                                                             int stride) {
  const std::size_t st = static_cast<std::size_t>(stride);
  int lane = 0;
  for (; lane + 16 <= stride; lane += 16)
    kForward ? forward_lanes<4>(s, c + lane, st) : back_lanes<4>(s, c + lane, st);
  if (lane + 12 <= stride) {
    kForward ? forward_lanes<3>(s, c + lane, st) : back_lanes<3>(s, c + lane, st);
    lane += 12;
  }
  if (lane + 8 <= stride) {
    kForward ? forward_lanes<2>(s, c + lane, st) : back_lanes<2>(s, c + lane, st);
    lane += 8;
  }
  if (lane + 4 <= stride)
    kForward ? forward_lanes<1>(s, c + lane, st) : back_lanes<1>(s, c + lane, st);
}

void forward_lanes_sse2(const SparseFactors* s, double* c, int stride) {
  sparse_pass_lanes<true>(s, c, stride);
}

void back_lanes_sse2(const SparseFactors* s, double* c, int stride) {
  sparse_pass_lanes<false>(s, c, stride);
}

__attribute__((target("avx2"))) void forward_lanes_avx2(const SparseFactors* s, double* c,
                                                        int stride) {
  sparse_pass_lanes<true>(s, c, stride);
}

__attribute__((target("avx2"))) void back_lanes_avx2(const SparseFactors* s, double* c,
                                                     int stride) {
  sparse_pass_lanes<false>(s, c, stride);
}

// solve_hybrid for the lanes of c (row k at c + k * stride): each lane the bits solve_hybrid
// gives it alone.
void solve_hybrid_lanes(const SparseFactors* s, double* c, int stride) {
  const bool use_avx2 = CpuHasAvx2();
  const SparseSymbolic* sym = s->symbolic;
  const std::size_t st = static_cast<std::size_t>(stride);
  if (use_avx2)
    forward_lanes_avx2(s, c, stride);
  else
    forward_lanes_sse2(s, c, stride);
  if (sym->nd > 0) {
    double* d = c + static_cast<std::size_t>(sym->n1) * st;
    for (int i = 0; i < sym->nd; i++) {
      const int swap = s->dense_pivots[i] - 1;
      if (swap != i)
        std::swap_ranges(d + static_cast<std::size_t>(i) * st,
                         d + static_cast<std::size_t>(i + 1) * st,
                         d + static_cast<std::size_t>(swap) * st);
    }
    dense_block_solve_in_lanes(s->dense, sym->nd, d, stride);
  }
  if (use_avx2)
    back_lanes_avx2(s, c, stride);
  else
    back_lanes_sse2(s, c, stride);
}

}  // namespace

SparseFactors* SparseFactorsCreate(const SparseSymbolic* symbolic) {
  SparseFactors* f = new (std::nothrow) SparseFactors;
  if (f == nullptr)
    return nullptr;
  const SparseSymbolic* sym = symbolic;
  f->symbolic = sym;
  const std::size_t n = static_cast<std::size_t>(sym->n);
  const std::size_t nd = static_cast<std::size_t>(sym->nd);
  f->l_values = obtain<double>(sym->l_row.size());
  f->u_values = obtain<double>(sym->u_row.size());
  f->diag = obtain<double>(static_cast<std::size_t>(sym->n1));
  f->dense = obtain<double>(nd * nd);
  f->dense_pivots = obtain<int>(nd);
  f->column = obtain<double>(n);
  f->work = obtain<double>(n);
  f->klu_values = obtain<double>(sym->a_row.size());
  if (f->l_values == nullptr || f->u_values == nullptr || f->diag == nullptr ||
      f->dense == nullptr || f->dense_pivots == nullptr || f->column == nullptr ||
      f->work == nullptr || f->klu_values == nullptr) {
    SparseFactorsDestroy(f);
    return nullptr;
  }
  for (std::size_t i = 0; i < n; i++)
    f->column[i] = 0.0;
  klu_defaults(&f->klu);
  f->dgetrf = sym->nd >= kBlasMinOrder ? blas_dgetrf() : nullptr;
  return f;
}

void SparseFactorsDestroy(SparseFactors* factors) {
  if (factors == nullptr)
    return;
  delete[] factors->l_values;
  delete[] factors->u_values;
  delete[] factors->diag;
  delete[] factors->dense;
  delete[] factors->dense_pivots;
  delete[] factors->column;
  delete[] factors->work;
  delete[] factors->klu_values;
  if (factors->klu_num != nullptr)
    klu_free_numeric(&factors->klu_num, &factors->klu);
  if (factors->klu_sym != nullptr)
    klu_free_symbolic(&factors->klu_sym, &factors->klu);
  delete factors;
}

int SparseFactorsFactor(SparseFactors* factors, const double* jac_values, double gamma) {
  int result = factor_hybrid(factors, jac_values, gamma);
  factors->klu_factors = false;
  if (result == 1) {
    factors->fallbacks += 1;
    result = factor_fallback(factors, jac_values, gamma);
    factors->klu_factors = result == 0;
  }
  return result == 0 ? 0 : 1;
}

void SparseFactorsSolve(SparseFactors* factors, double* b) {
  const SparseSymbolic* sym = factors->symbolic;
  const int n = sym->n;
  const int* perm = sym->perm.data();
  double* c = factors->work;
  for (int k = 0; k < n; k++)
    c[k] = b[perm[k]];
  if (factors->klu_factors)
    klu_solve(factors->klu_sym, factors->klu_num, n, 1, c, &factors->klu);
  else
    solve_hybrid(factors, c);
  for (int k = 0; k < n; k++)
    b[perm[k]] = c[k];
}

void SparseFactorsSolveLanes(SparseFactors* factors, double* b, int count, int stride,
                             double* work) {
  if (count <= 0)
    return;
  const SparseSymbolic* sym = factors->symbolic;
  const int n = sym->n;
  const int* perm = sym->perm.data();
  const std::size_t st = static_cast<std::size_t>(stride);
  if (factors->klu_factors) {
    // KLU solves right-hand sides held one after the other: the count lanes are taken apart
    // into work (permuted), solved together and put back.
    const std::size_t order = static_cast<std::size_t>(n);
    for (std::size_t c = 0; c < static_cast<std::size_t>(count); c++) {
      for (int k = 0; k < n; k++)
        work[c * order + static_cast<std::size_t>(k)] =
            b[static_cast<std::size_t>(perm[k]) * st + c];
    }
    klu_solve(factors->klu_sym, factors->klu_num, n, count, work, &factors->klu);
    for (std::size_t c = 0; c < static_cast<std::size_t>(count); c++) {
      for (int k = 0; k < n; k++)
        b[static_cast<std::size_t>(perm[k]) * st + c] =
            work[c * order + static_cast<std::size_t>(k)];
    }
    return;
  }
  for (int k = 0; k < n; k++) {
    const double* from = b + static_cast<std::size_t>(perm[k]) * st;
    std::copy(from, from + st, work + static_cast<std::size_t>(k) * st);
  }
  solve_hybrid_lanes(factors, work, stride);
  for (int k = 0; k < n; k++) {
    const double* from = work + static_cast<std::size_t>(k) * st;
    std::copy(from, from + st, b + static_cast<std::size_t>(perm[k]) * st);
  }
}

int SparseFactorsFallbacks(const SparseFactors* factors) {
  return factors->fallbacks;
}
