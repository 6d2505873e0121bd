// sparse_dense_block.cpp — the dense trailing block of the sparse factorisation: LU with partial
// pivoting by the own kernel (step by step or by panels, in SSE2 or AVX2 lanes, the same bits every
// way) or by LAPACK's dgetrf from OpenBLAS, loaded at run time, and the triangular solves.
#include "linalg/sparse_dense_block.h"

#include <dlfcn.h>
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <mutex>

#include "base/cpu.h"
#include "linalg/dense_kernels.h"

namespace {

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
__attribute__((always_inline)) inline bool choose_pivot(double* a, int n, int k, int exchange_end,
                                                        int* pivots) {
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
__attribute__((always_inline)) inline void dense_block_solve_lanes(const double* a, int nd,
                                                                   double* d) {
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
  dense_block_solve_lanes(a, nd, d);
}

__attribute__((target("avx2"))) void dense_block_solve_avx2(const double* a, int nd, double* d) {
  dense_block_solve_lanes(a, nd, d);
}

using DenseBlockSolveFn = void (*)(const double* a, int nd, double* d);

}  // namespace

void dense_block_solve(const double* a, int nd, double* d) {
  static const DenseBlockSolveFn solve =
      CpuHasAvx2() ? dense_block_solve_avx2 : dense_block_solve_sse2;
  solve(a, nd, d);
}

// The lanes solve of the dense module's kernels (dense_lanes.h), in the widest form the processor
// has; the same bits every way.
void dense_block_solve_in_lanes(const double* a, int nd, double* d, int stride) {
  DenseUnitLowerUpperSolveLanesWith(DenseKernelInUse(), a, nd, d, stride);
}

namespace {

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

}  // namespace

// Orders from which the panels are faster than the steps one at a time (measured: 26 steps
// faster, 40 panels).
constexpr int kPanelMinOrder = 32;

// LU factorisation with partial pivoting of the column-major matrix a of order n (leading
// dimension n), in the layout dgetrf gives: unit lower and upper factors in a, pivots[k] the
// 1-based row exchanged with row k. Returns 0, or k + 1 for an exactly zero pivot in column k.
// In the widest form the processor has, by panels or step by step: the same bits every way.
int dense_block_factor(double* a, int n, int* pivots) {
  const bool use_avx2 = CpuHasAvx2();
  if (n < kPanelMinOrder)
    return dense_block_factor_steps(a, n, pivots, use_avx2);
  return use_avx2 ? dense_block_factor_avx2(a, n, pivots) : dense_block_factor_sse2(a, n, pivots);
}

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
