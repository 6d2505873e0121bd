// zarnsparse.cpp — the sparse direct linear solver for Zarn's Newton iteration.
//
// With the symmetric fill-reducing permutation P (AMD on the pattern of J plus the diagonal) the
// Newton matrix is factored as P (I - gamma*J) P^T = L U, split after its first n1 columns:
//
//   [A11 A12]   [L11  0] [U11 U12]
//   [A21 A22] = [L21  I] [ 0   S ]   with S = A22 - L21 U12 = Pd Ld Ud  (dgetrf, partial pivots)
//
// The first n1 columns are eliminated left-looking, column by column, with diagonal pivots on
// the structure of the Cholesky factor of the symmetrised pattern (which holds every entry the
// elimination can produce); the remaining nd = n - n1 columns receive the same sparse updates
// and then form the Schur complement S, which the elimination fills almost completely and which
// is factored as a dense matrix. The split minimises an estimate of the work: the multiply-adds
// of the sparse columns plus those of the dense factorisation, the latter counted cheaper by the
// speed-up the blocked dense kernel achieves.
//
// A diagonal pivot is accepted when it is at least SPARSE_PIVOT_TOLERANCE times the largest
// element below it; otherwise (and for a zero pivot) that setup factors the permuted matrix with
// KLU, which pivots by rows, and the solves of that setup use those factors. The next setup tries
// the diagonal pivots again.
#include "zarnsparse.h"

#include <amd.h>
#include <dlfcn.h>
#include <immintrin.h>
#include <klu.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>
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

namespace {

// Work of one dense multiply-add relative to one sparse (indexed, scalar) multiply-add, as the
// blocked dense factorisation achieves it on one core.
constexpr double kDenseWorkRatio = 0.125;
// Solves per setup, as the integrator makes them on stiff kinetics (about ten).
constexpr double kSolvesPerSetup = 10.0;
// Dense blocks from this order on are factored by LAPACK (OpenBLAS); smaller ones by the own
// kernel, whose lower speed costs less there than loading the library (about 5 ms).
constexpr int kBlasMinOrder = 128;

// LAPACK's LU factorisation with partial pivoting.
using DgetrfFn = void (*)(const int* m, const int* n, double* a, const int* lda, int* ipiv,
                          int* info);

// OpenBLAS's dgetrf, loaded at the first need: linked in, the library would start its thread pool
// in every run of the program, dense or sparse, costing milliseconds at start-up. It is set to one
// thread and its pool is stopped (more threads are far slower on a shared machine). Null when
// the library cannot be loaded; the own kernel then factors every dense block.
DgetrfFn blas_dgetrf() {
  static std::once_flag once;
  static DgetrfFn dgetrf = nullptr;
  std::call_once(once, [] {
    void* library = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
      return;
    auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(library, "openblas_set_num_threads"));
    auto stop_pool = reinterpret_cast<int (*)()>(dlsym(library, "blas_thread_shutdown_"));
    auto factor = reinterpret_cast<DgetrfFn>(dlsym(library, "dgetrf_"));
    if (set_threads == nullptr || factor == nullptr)
      return;
    set_threads(1);
    if (stop_pool != nullptr)
      stop_pool();
    dgetrf = factor;
  });
  return dgetrf;
}

}  // namespace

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

struct SparseSolverState {
  SparseJacobianFn jac_fn = nullptr;
  void* jacobian_data = nullptr;
  SparsePattern pattern{};
  bool pattern_given = false;
  const SparseSymbolic* symbolic = nullptr;
  SparseSymbolic* own_symbolic = nullptr;  // made by ls_init when the pattern brings none
  double* jac_values = nullptr;            // J as last evaluated (pattern order), kept for reuse
  SparseFactors* factors = nullptr;
  int jac_step = 0;
  int jac_evals = 0;
  int factorizations = 0;
};

SparseSolverState* sparse_state(IntegratorState* mem) {
  return static_cast<SparseSolverState*>(mem->ls_mem);
}

int report(IntegratorState* mem, const char* text) {
  std::fprintf(mem->err_stream, "ZarnSparseInit-- %s\n\n", text);
  return -1;
}

int saturate(long long value) {
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

template <typename T>
T* obtain(std::size_t count) {
  return new (std::nothrow) T[count == 0 ? 1 : count];
}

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
  const int amd_status =
      amd_order(n, sym->col_start.data(), sym->row_index.data(), sym->perm.data(), control, info);
  if (amd_status == AMD_OUT_OF_MEMORY)
    throw std::bad_alloc();
  if (amd_status != AMD_OK && amd_status != AMD_OK_BUT_JUMBLED)
    return false;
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

// y[i] -= x[i] * a for i in [0, len): two elements at a time (SSE2, which every x86-64 processor
// has; a multiplication and a subtraction, never fused, so the bits are those of the plain loop).
inline void subtract_scaled(double* y, const double* x, double a, int len) {
  const __m128d av = _mm_set1_pd(a);
  int i = 0;
  for (; i + 3 < len; i += 4) {
    const __m128d y0 = _mm_sub_pd(_mm_loadu_pd(y + i), _mm_mul_pd(_mm_loadu_pd(x + i), av));
    const __m128d y1 = _mm_sub_pd(_mm_loadu_pd(y + i + 2), _mm_mul_pd(_mm_loadu_pd(x + i + 2), av));
    _mm_storeu_pd(y + i, y0);
    _mm_storeu_pd(y + i + 2, y1);
  }
  for (; i < len; i++)
    y[i] -= x[i] * a;
}

// Four doubles as one value of the compiler's vector extension, read and written at any
// address: in an AVX2 function one register, elsewhere two SSE2 registers. Each lane is
// multiplied and subtracted on its own (contraction is off), so both give the same bits.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8), may_alias));

// Brings column y (of a, leading dimension ld, order n) through the steps k0 .. k0 + W - 1 of
// dense_block_factor, whose multipliers stand in columns k0 .. of a: the row exchanges of those
// steps first, then each step's update, the rows of the panel one step after the other and every
// row below it receiving the W updates in step order in a register. Every element gets the
// operations of the step-by-step elimination, in its order: an exchange of a later step moves
// elements between rows that the earlier steps update alike, with multipliers exchanged the same.
template <int W>
__attribute__((always_inline)) inline void apply_panel(const double* a, std::size_t ld, int n,
                                                       int k0, const int* pivots, double* y) {
#pragma GCC unroll 4
  for (int t = 0; t < W; t++) {
    const int p = pivots[k0 + t] - 1;
    const double swap = y[k0 + t];
    y[k0 + t] = y[p];
    y[p] = swap;
  }
  const double* l[W];
  double u[W];
#pragma GCC unroll 4
  for (int t = 0; t < W; t++) {
    l[t] = a + static_cast<std::size_t>(k0 + t) * ld;
    u[t] = y[k0 + t];
    for (int r = k0 + t + 1; r < k0 + W; r++)
      y[r] -= l[t][r] * u[t];
  }
  int i = k0 + W;
  for (; i + 3 < n; i += 4) {
    Lanes4 v = *reinterpret_cast<const Lanes4*>(y + i);
#pragma GCC unroll 4
    for (int t = 0; t < W; t++)
      v = v - *reinterpret_cast<const Lanes4*>(l[t] + i) * u[t];
    *reinterpret_cast<Lanes4*>(y + i) = v;
  }
  for (; i < n; i++) {
    double v = y[i];
#pragma GCC unroll 4
    for (int t = 0; t < W; t++)
      v = v - l[t][i] * u[t];
    y[i] = v;
  }
}

// apply_panel<4> for the neighbouring columns y and z together, each load of the multipliers
// serving both (the same bits as two calls).
__attribute__((always_inline)) inline void apply_panel4_pair(const double* a, std::size_t ld, int n,
                                                             int k0, const int* pivots, double* y,
                                                             double* z) {
  for (int t = 0; t < 4; t++) {
    const int p = pivots[k0 + t] - 1;
    const double swap_y = y[k0 + t];
    y[k0 + t] = y[p];
    y[p] = swap_y;
    const double swap_z = z[k0 + t];
    z[k0 + t] = z[p];
    z[p] = swap_z;
  }
  const double* l = a + static_cast<std::size_t>(k0) * ld;
  double u[4];
  double w[4];
#pragma GCC unroll 4
  for (int t = 0; t < 4; t++) {
    const double* lt = l + static_cast<std::size_t>(t) * ld;
    u[t] = y[k0 + t];
    w[t] = z[k0 + t];
    for (int r = k0 + t + 1; r < k0 + 4; r++) {
      y[r] -= lt[r] * u[t];
      z[r] -= lt[r] * w[t];
    }
  }
  const double* l0 = l;
  const double* l1 = l0 + ld;
  const double* l2 = l1 + ld;
  const double* l3 = l2 + ld;
  int i = k0 + 4;
  for (; i + 3 < n; i += 4) {
    const Lanes4 m0 = *reinterpret_cast<const Lanes4*>(l0 + i);
    const Lanes4 m1 = *reinterpret_cast<const Lanes4*>(l1 + i);
    const Lanes4 m2 = *reinterpret_cast<const Lanes4*>(l2 + i);
    const Lanes4 m3 = *reinterpret_cast<const Lanes4*>(l3 + i);
    Lanes4 v = *reinterpret_cast<const Lanes4*>(y + i);
    Lanes4 x = *reinterpret_cast<const Lanes4*>(z + i);
    v = v - m0 * u[0];
    x = x - m0 * w[0];
    v = v - m1 * u[1];
    x = x - m1 * w[1];
    v = v - m2 * u[2];
    x = x - m2 * w[2];
    v = v - m3 * u[3];
    x = x - m3 * w[3];
    *reinterpret_cast<Lanes4*>(y + i) = v;
    *reinterpret_cast<Lanes4*>(z + i) = x;
  }
  for (; i < n; i++) {
    double v = y[i];
    double x = z[i];
    v = v - l0[i] * u[0];
    x = x - l0[i] * w[0];
    v = v - l1[i] * u[1];
    x = x - l1[i] * w[1];
    v = v - l2[i] * u[2];
    x = x - l2[i] * w[2];
    v = v - l3[i] * u[3];
    x = x - l3[i] * w[3];
    y[i] = v;
    z[i] = x;
  }
}

// Steps per panel of dense_block_factor.
constexpr int kPanel = 4;

// Partial pivoting at step k of the dense block's elimination: the first row at or below k with
// the largest magnitude in column k becomes the pivot row (pivots[k], 1-based) and is exchanged
// with row k in columns 0 .. exchange_end - 1. False, with nothing exchanged, when that pivot is
// exactly zero.
__attribute__((always_inline)) inline bool choose_pivot(double* a, int n, int k,
                                                         int exchange_end, int* pivots) {
  const std::size_t ld = static_cast<std::size_t>(n);
  const double* ck = a + static_cast<std::size_t>(k) * ld;
  int p = k;
  double largest = std::fabs(ck[k]);
  for (int i = k + 1; i < n; i++) {
    const double v = std::fabs(ck[i]);
    if (v > largest) {
      largest = v;
      p = i;
    }
  }
  pivots[k] = p + 1;
  if (ck[p] == 0.0)
    return false;
  if (p != k) {
    for (int j = 0; j < exchange_end; j++) {
      double* cj = a + static_cast<std::size_t>(j) * ld;
      const double t = cj[k];
      cj[k] = cj[p];
      cj[p] = t;
    }
  }
  return true;
}

// dense_block_factor by panels. The arithmetic is that of the step-by-step right-looking
// elimination (each element gets the same operations in the same order) but the steps go kPanel at
// a time: the panel's own columns step by step, then each column right of it through all the
// panel's steps at once (apply_panel), which reads and writes it once instead of once per step.

__attribute__((always_inline)) inline int dense_block_factor_panels(double* a, int n, int* pivots) {
  const std::size_t ld = static_cast<std::size_t>(n);
  for (int k0 = 0; k0 < n; k0 += kPanel) {
    const int end = k0 + kPanel < n ? k0 + kPanel : n;
    for (int k = k0; k < end; k++) {
      double* ck = a + static_cast<std::size_t>(k) * ld;
      if (!choose_pivot(a, n, k, end, pivots))
        return k + 1;
      const double inv = 1.0 / ck[k];
      int i = k + 1;
      for (; i + 3 < n; i += 4)
        *reinterpret_cast<Lanes4*>(ck + i) = *reinterpret_cast<const Lanes4*>(ck + i) * inv;
      for (; i < n; i++)
        ck[i] *= inv;
      for (int j = k + 1; j < end; j++) {
        double* cj = a + static_cast<std::size_t>(j) * ld;
        const double u = cj[k];
        i = k + 1;
        for (; i + 3 < n; i += 4)
          *reinterpret_cast<Lanes4*>(cj + i) = *reinterpret_cast<const Lanes4*>(cj + i) -
                                               *reinterpret_cast<const Lanes4*>(ck + i) * u;
        for (; i < n; i++)
          cj[i] -= ck[i] * u;
      }
    }
    int j = end;
    if (end - k0 == 4) {
      for (; j + 1 < n; j += 2) {
        double* y = a + static_cast<std::size_t>(j) * ld;
        apply_panel4_pair(a, ld, n, k0, pivots, y, y + ld);
      }
    }
    for (; j < n; j++) {
      double* y = a + static_cast<std::size_t>(j) * ld;
      switch (end - k0) {
        case 4:
          apply_panel<4>(a, ld, n, k0, pivots, y);
          break;
        case 3:
          apply_panel<3>(a, ld, n, k0, pivots, y);
          break;
        case 2:
          apply_panel<2>(a, ld, n, k0, pivots, y);
          break;
        default:
          apply_panel<1>(a, ld, n, k0, pivots, y);
          break;
      }
    }
  }
  return 0;
}

int dense_block_factor_sse2(double* a, int n, int* pivots) {
  return dense_block_factor_panels(a, n, pivots);
}

__attribute__((target("avx2"))) int dense_block_factor_avx2(double* a, int n, int* pivots) {
  return dense_block_factor_panels(a, n, pivots);
}

// y[i] -= x[i] * a for i in [0, len), four lanes at a time (AVX2 or SSE2 by the function it is
// inlined into; a multiplication and a subtraction, never fused: the bits of the plain loop).
__attribute__((always_inline)) inline void subtract_scaled_lanes(double* y, const double* x,
                                                                 double a, int len) {
  int i = 0;
  for (; i + 3 < len; i += 4)
    *reinterpret_cast<Lanes4*>(y + i) =
        *reinterpret_cast<const Lanes4*>(y + i) - *reinterpret_cast<const Lanes4*>(x + i) * a;
  for (; i < len; i++)
    y[i] -= x[i] * a;
}

// The rank-one update after pivot k of dense_block_factor_steps: below row k, column j > k loses
// l * a(k, j), l being the scaled column k. Four columns share each load of l. Inlined into one
// version with SSE2 (every x86-64 processor) and one with AVX2 (chosen at run time where the
// processor has it); both multiply and then subtract, never fused, so each element gets the same
// bits.
__attribute__((always_inline)) inline void update_trailing_lanes(double* a, int n, int k) {
  const std::size_t ld = static_cast<std::size_t>(n);
  const int len = n - k - 1;
  const double* l = a + static_cast<std::size_t>(k) * ld + k + 1;
  int j = k + 1;
  for (; j + 3 < n; j += 4) {
    double* c0 = a + static_cast<std::size_t>(j) * ld + k + 1;
    double* c1 = c0 + ld;
    double* c2 = c1 + ld;
    double* c3 = c2 + ld;
    const double u0 = c0[-1];
    const double u1 = c1[-1];
    const double u2 = c2[-1];
    const double u3 = c3[-1];
    int i = 0;
    for (; i + 3 < len; i += 4) {
      const Lanes4 lv = *reinterpret_cast<const Lanes4*>(l + i);
      *reinterpret_cast<Lanes4*>(c0 + i) = *reinterpret_cast<const Lanes4*>(c0 + i) - lv * u0;
      *reinterpret_cast<Lanes4*>(c1 + i) = *reinterpret_cast<const Lanes4*>(c1 + i) - lv * u1;
      *reinterpret_cast<Lanes4*>(c2 + i) = *reinterpret_cast<const Lanes4*>(c2 + i) - lv * u2;
      *reinterpret_cast<Lanes4*>(c3 + i) = *reinterpret_cast<const Lanes4*>(c3 + i) - lv * u3;
    }
    for (; i < len; i++) {
      c0[i] -= l[i] * u0;
      c1[i] -= l[i] * u1;
      c2[i] -= l[i] * u2;
      c3[i] -= l[i] * u3;
    }
  }
  for (; j < n; j++) {
    double* cj = a + static_cast<std::size_t>(j) * ld + k + 1;
    subtract_scaled_lanes(cj, l, cj[-1], len);
  }
}

void update_trailing_sse2(double* a, int n, int k) {
  update_trailing_lanes(a, n, k);
}

__attribute__((target("avx2"))) void update_trailing_avx2(double* a, int n, int k) {
  update_trailing_lanes(a, n, k);
}


// The triangular solves with the dense block's factors (row exchanges already applied to d):
// forward with the unit lower factor, then back with the upper one, column by column. Each
// element receives its updates in the plain column order; only the element the next step needs
// is updated first, in a register, so that each step waits for one multiplication, subtraction
// and division rather than for the stores of a whole column. SSE2 and AVX2 give the same bits.
__attribute__((always_inline)) inline void dense_block_solve(const double* a, int nd, double* d) {
  const std::size_t ld = static_cast<std::size_t>(nd);
  double next = d[0];
  for (int j = 0; j < nd; j++) {
    const double* col = a + static_cast<std::size_t>(j) * ld;
    const double dj = next;
    d[j] = dj;
    if (j + 1 < nd) {
      next = d[j + 1] - col[j + 1] * dj;
      subtract_scaled_lanes(d + j + 2, col + j + 2, dj, nd - j - 2);
    }
  }
  next = d[nd - 1];
  for (int j = nd - 1; j >= 0; j--) {
    const double* col = a + static_cast<std::size_t>(j) * ld;
    const double dj = next / col[j];
    d[j] = dj;
    if (j > 0) {
      next = d[j - 1] - col[j - 1] * dj;
      subtract_scaled_lanes(d, col, dj, j - 1);
    }
  }
}

void dense_block_solve_sse2(const double* a, int nd, double* d) {
  dense_block_solve(a, nd, d);
}

__attribute__((target("avx2"))) void dense_block_solve_avx2(const double* a, int nd, double* d) {
  dense_block_solve(a, nd, d);
}

using DenseBlockSolveFn = void (*)(const double* a, int nd, double* d);

// dense_block_factor step by step, right-looking (faster below kPanelMinOrder), in the layout
// dgetrf gives: unit lower and upper factors in a, pivots[k] the 1-based row exchanged with row k.
// Returns 0, or k + 1 for an exactly zero pivot in column k.
int dense_block_factor_steps(double* a, int n, int* pivots, bool use_avx2) {
  const std::size_t ld = static_cast<std::size_t>(n);
  for (int k = 0; k < n; k++) {
    double* ck = a + static_cast<std::size_t>(k) * ld;
    if (!choose_pivot(a, n, k, n, pivots))
      return k + 1;
    const double inv = 1.0 / ck[k];
    for (int i = k + 1; i < n; i++)
      ck[i] *= inv;
    if (use_avx2)
      update_trailing_avx2(a, n, k);
    else
      update_trailing_sse2(a, n, k);
  }
  return 0;
}

// Orders from which the panels are faster than the steps one at a time (measured: 26 steps
// faster, 40 panels).
constexpr int kPanelMinOrder = 32;

// LU factorisation with partial pivoting of the column-major matrix a of order n (leading
// dimension n), in the layout dgetrf gives: unit lower and upper factors in a, pivots[k] the
// 1-based row exchanged with row k. Returns 0, or k + 1 for an exactly zero pivot in column k.
// In the widest form the processor has, by panels or step by step: the same bits every way.
int dense_block_factor(double* a, int n, int* pivots) {
  static const bool use_avx2 = __builtin_cpu_supports("avx2") != 0;
  if (n < kPanelMinOrder)
    return dense_block_factor_steps(a, n, pivots, use_avx2);
  return use_avx2 ? dense_block_factor_avx2(a, n, pivots) : dense_block_factor_sse2(a, n, pivots);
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
    static const DenseBlockSolveFn dense_solve =
        __builtin_cpu_supports("avx2") != 0 ? dense_block_solve_avx2 : dense_block_solve_sse2;
    dense_solve(a, nd, d);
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

void release_solver_storage(SparseSolverState* s) {
  delete[] s->jac_values;
  s->jac_values = nullptr;
  SparseFactorsDestroy(s->factors);
  s->factors = nullptr;
  SparseSymbolicDestroy(s->own_symbolic);
  s->own_symbolic = nullptr;
  s->symbolic = nullptr;
}

bool same_pattern(const SparsePattern* pattern, const SparseSymbolic* sym) {
  if (sym->n != pattern->n)
    return false;
  for (int j = 0; j <= pattern->n; j++) {
    if (sym->col_start[static_cast<std::size_t>(j)] != pattern->col_start[j])
      return false;
  }
  for (int e = 0; e < pattern->col_start[pattern->n]; e++) {
    if (sym->row_index[static_cast<std::size_t>(e)] != pattern->row_index[e])
      return false;
  }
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

int SparseFactorsFallbacks(const SparseFactors* factors) {
  return factors->fallbacks;
}

struct SparsePreconditioner {
  SparsePattern pattern{};
  SparseJacobianFn jac_fn = nullptr;
  void* jacobian_data = nullptr;
  double* jac_values = nullptr;
  SparseFactors* factors = nullptr;
  bool factored = false;  // the factors are usable
  int jac_evals = 0;
  int factorizations = 0;
};

SparsePreconditioner* SparsePreconditionerCreate(const SparsePattern* pattern, SparseJacobianFn jac,
                                                 void* jacobian_data) {
  SparsePreconditioner* p = new (std::nothrow) SparsePreconditioner;
  if (p == nullptr)
    return nullptr;
  p->pattern = *pattern;
  p->jac_fn = jac;
  p->jacobian_data = jacobian_data;
  p->jac_values = obtain<double>(static_cast<std::size_t>(pattern->col_start[pattern->n]));
  p->factors = p->jac_values != nullptr ? SparseFactorsCreate(pattern->symbolic) : nullptr;
  if (p->factors == nullptr) {
    SparsePreconditionerDestroy(p);
    return nullptr;
  }
  return p;
}

void SparsePreconditionerDestroy(SparsePreconditioner* preconditioner) {
  if (preconditioner == nullptr)
    return;
  delete[] preconditioner->jac_values;
  SparseFactorsDestroy(preconditioner->factors);
  delete preconditioner;
}

int sparse_precond_setup(const PrecondSetupInput* in, int* jcur, void* precond_data) {
  SparsePreconditioner* p = static_cast<SparsePreconditioner*>(precond_data);
  *jcur = 0;
  if (p == nullptr)
    return -1;
  if (in->jok == 1 && p->factored)
    return 0;
  const int nnz = p->pattern.col_start[p->pattern.n];
  for (int e = 0; e < nnz; e++)
    p->jac_values[e] = 0.0;
  p->jac_fn(in->N, &p->pattern, p->jac_values, in->t, in->y, in->fy, p->jacobian_data);
  p->jac_evals += 1;
  *jcur = 1;
  p->factorizations += 1;
  p->factored = SparseFactorsFactor(p->factors, p->jac_values, in->gamma) == 0;
  return p->factored ? 0 : 1;
}

int sparse_precond_solve(const PrecondSolveInput* /*in*/, const Vector* r, Vector* z,
                         void* precond_data) {
  SparsePreconditioner* p = static_cast<SparsePreconditioner*>(precond_data);
  if (p == nullptr)
    return -1;
  if (!p->factored)
    return 1;
  VecMulScalar(1.0, r, z);
  SparseFactorsSolve(p->factors, z->data);
  return 0;
}

void SparsePreconditionerCounts(const SparsePreconditioner* preconditioner, int* jac_evals,
                                int* factorizations) {
  *jac_evals = preconditioner->jac_evals;
  *factorizations = preconditioner->factorizations;
}

void ZarnAttachSparse(void* zarn_mem, const SparsePattern* pattern, SparseJacobianFn jac,
                      void* jacobian_data) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  mem->ls_init = sparse_ls_init;
  mem->ls_setup = sparse_ls_setup;
  mem->ls_solve = sparse_ls_solve;
  mem->ls_free = sparse_ls_free;
  SparseSolverState* s = new (std::nothrow) SparseSolverState;
  mem->ls_mem = s;
  if (s == nullptr)
    return;
  s->jac_fn = jac;
  s->jacobian_data = jacobian_data;
  if (pattern != nullptr) {
    s->pattern = *pattern;
    s->pattern_given = true;
  }
}

int sparse_ls_init(IntegratorState* mem, int* setup_flag) {
  SparseSolverState* s = sparse_state(mem);
  if (s == nullptr)
    return report(mem, "A memory request failed.");
  if (!s->pattern_given)
    return report(mem, "pattern=NULL illegal.");
  if (s->jac_fn == nullptr)
    return report(mem, "jac=NULL illegal.");
  const SparsePattern* pattern = &s->pattern;
  int bad_column = 0;
  const int check = SparsePatternCheck(pattern, &bad_column);
  char text[160];
  if (check == SPARSE_PATTERN_BAD_ORDER) {
    std::snprintf(text, sizeof text, "The pattern has order %d or lacks its arrays.", pattern->n);
    return report(mem, text);
  }
  if (pattern->n != mem->N) {
    std::snprintf(text, sizeof text, "The pattern has order %d, the problem N=%d.", pattern->n,
                  mem->N);
    return report(mem, text);
  }
  if (check == SPARSE_PATTERN_BAD_STARTS) {
    std::snprintf(text, sizeof text,
                  "The pattern's column starts must begin at 0 and not decrease (column %d).",
                  bad_column);
    return report(mem, text);
  }
  if (check == SPARSE_PATTERN_BAD_ROWS) {
    std::snprintf(text, sizeof text,
                  "Column %d of the pattern has a row index out of range or out of order.",
                  bad_column);
    return report(mem, text);
  }
  if (pattern->symbolic != nullptr && !same_pattern(pattern, pattern->symbolic))
    return report(mem, "The symbolic analysis given belongs to another pattern.");

  // From here on every failure is a failed allocation.
  *setup_flag = 1;
  if (pattern->symbolic != nullptr) {
    s->symbolic = pattern->symbolic;
  } else {
    int status = SPARSE_PATTERN_OK;
    s->own_symbolic = SparseAnalyse(pattern, &status);
    if (s->own_symbolic == nullptr)
      return report(mem, "A memory request failed.");
    s->symbolic = s->own_symbolic;
  }
  const SparseSymbolic* sym = s->symbolic;
  const std::size_t nd = static_cast<std::size_t>(sym->nd);
  const std::size_t nnz_j = static_cast<std::size_t>(pattern->col_start[pattern->n]);
  s->jac_values = obtain<double>(nnz_j);
  s->factors = s->jac_values != nullptr ? SparseFactorsCreate(sym) : nullptr;
  if (s->factors == nullptr) {
    release_solver_storage(s);
    return report(mem, "A memory request failed.");
  }
  s->jac_evals = 0;
  s->factorizations = 0;
  s->jac_step = 0;
  if (mem->iopt != nullptr) {
    const long long reals = static_cast<long long>(nnz_j) +
                            static_cast<long long>(sym->l_row.size() + sym->u_row.size()) +
                            sym->n1 + static_cast<long long>(nd * nd) + 2LL * sym->n +
                            static_cast<long long>(sym->a_row.size());
    const long long ints = static_cast<long long>(nd) +
                           static_cast<long long>(sym->l_row.size() + sym->u_row.size()) +
                           2LL * static_cast<long long>(sym->a_row.size()) + 5LL * sym->n + sym->n1;
    mem->iopt[SPARSE_JAC_EVALS] = 0;
    mem->iopt[SPARSE_LS_REAL_WORKSPACE] = saturate(reals);
    mem->iopt[SPARSE_LS_INT_WORKSPACE] = saturate(ints);
    mem->iopt[SPARSE_FACTORIZATIONS] = 0;
    mem->iopt[SPARSE_PIVOT_FALLBACKS] = 0;
    mem->iopt[SPARSE_FACTOR_ENTRIES] = saturate(sym->factor_entries);
    mem->iopt[SPARSE_DENSE_ORDER] = sym->nd;
  }
  return 0;
}

int sparse_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                    int* jac_current, Vector* /*tmp1*/, Vector* /*tmp2*/, Vector* /*tmp3*/) {
  SparseSolverState* s = sparse_state(mem);
  const double dgamma = std::fabs(mem->gamma / mem->gamma_prev - 1.0);
  const bool fresh = mem->step_count == 0 || mem->step_count > s->jac_step + SPARSE_JAC_MAX_AGE ||
                     (convfail == CONVFAIL_BAD_JACOBIAN && dgamma < SPARSE_GAMMA_CHANGE_MAX) ||
                     convfail == CONVFAIL_OTHER;
  if (fresh) {
    s->jac_evals += 1;
    if (mem->iopt != nullptr)
      mem->iopt[SPARSE_JAC_EVALS] = s->jac_evals;
    s->jac_step = mem->step_count;
    *jac_current = 1;
    const int nnz = s->pattern.col_start[s->pattern.n];
    for (int e = 0; e < nnz; e++)
      s->jac_values[e] = 0.0;
    s->jac_fn(mem->N, &s->pattern, s->jac_values, mem->tcur, ypred, fpred, s->jacobian_data);
  } else {
    *jac_current = 0;
  }
  s->factorizations += 1;
  const int result = SparseFactorsFactor(s->factors, s->jac_values, mem->gamma);
  if (mem->iopt != nullptr) {
    mem->iopt[SPARSE_FACTORIZATIONS] = s->factorizations;
    mem->iopt[SPARSE_PIVOT_FALLBACKS] = SparseFactorsFallbacks(s->factors);
  }
  return result;
}

int sparse_ls_solve(IntegratorState* mem, Vector* b, Vector* /*ycur*/, Vector* /*fcur*/) {
  SparseSolverState* s = sparse_state(mem);
  SparseFactorsSolve(s->factors, b->data);
  // The factors belong to the gamma of the last setup; for BDF the solution is corrected for the
  // change of gamma since then.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0) {
    VecMulScalar(2.0 / (1.0 + mem->gamma_ratio), b, b);
  }
  return 0;
}

void sparse_ls_free(IntegratorState* mem) {
  SparseSolverState* s = sparse_state(mem);
  if (s == nullptr)
    return;
  release_solver_storage(s);
  delete s;
  mem->ls_mem = nullptr;
}
