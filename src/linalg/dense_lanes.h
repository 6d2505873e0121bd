// dense_lanes.h — the solves with dense LU factors for many right-hand sides at once, held in
// lanes: component i of right-hand side c at b[i * stride + c], stride a multiple of 4. Written
// once over the vector operations of dense_blocked.h and compiled for each instruction set
// (dense_simd.cpp: portable and SSE2; dense_avx2.cpp: AVX2). Internal to the dense module.
//
// Every lane receives exactly the operations the solve of that right-hand side on its own
// performs, element by element and in the same order (the plain forward elimination and back
// substitution; contraction is off): a vector register holds the same element of several
// right-hand sides, and each of its lanes is multiplied and added on its own. What changes is
// the order in which different elements are visited:
//
// - The lanes are taken in chunks of up to 16 (a few vector registers per row); each chunk is a
//   solve of its own, reading every factor column once.
// - Forward, the steps go kLaneSteps at a time. The block's own rows receive its steps one after
//   the other; then each row below the block receives all of them, several rows at a time held
//   in registers, the updates of each row in step order. The pivot row t_k of step k is row k
//   of b once step k's exchange is done, and no later forward step changes it.
// - A row exchange of step k that reaches below the block (pivots[k] = l >= the block's end)
//   needs row l as the plain order has it at step k: the steps of the block before k. Such a row
//   is brought up to date just before the exchange; after it, row l holds the former row k, which
//   has received those steps too, so it continues from step k. The rows below the block that
//   took part in an exchange are remembered with the step they have reached and receive the rest
//   of the block's steps from there.
// - Back substitution goes kLaneSteps columns at a time from the last: the block's rows step by
//   step (division, then the updates of the rows above within the block), then every row above
//   the block receives the block's steps, the last column first. b(i) + u(i,k) * (-x(k)) and
//   b(i) - u(i,k) * x(k) are the same IEEE operation (negation is exact and a sum with a negated
//   operand is a difference), so the subtraction form is used for both kinds of factors.
//
// Two kinds of factors are solved: those of DenseColumnsLuFactor (a column-pointer array, the
// negated multipliers added: b(i) = l(i,k) * t + b(i), row exchanges step by step), and those of
// the sparse factorisation's dense block (one column-major block with a leading dimension, unit
// lower factor subtracted: d(i) = d(i) - l(i,k) * t, row exchanges applied by the caller first).
// As in the single solve, which of two NaN operands a result passes on is the compiler's choice.
#ifndef TARVO_DENSE_LANES_H
#define TARVO_DENSE_LANES_H

#include <cstddef>

namespace {

// Steps per block of the lanes solves.
constexpr int kLaneSteps = 8;

// The columns of a factor: one pointer per column, or one block with its leading dimension.
struct PointerColumns {
  double* const* a;
  const double* col(int k) const { return a[k]; }
};

struct BlockColumns {
  const double* a;
  std::size_t ld;
  const double* col(int k) const { return a + static_cast<std::size_t>(k) * ld; }
};

// One chunk of C vectors per row (C * Isa::W lanes), R rows per register block. kSubtract: the
// forward update subtracts (the dense block's unit lower factor) instead of adding (the negated
// multipliers of DenseColumnsLuFactor).
template <class Isa, int C, int R, bool kSubtract, class Columns>
struct LaneSolve {
  using V = typename Isa::V;
  static constexpr int W = Isa::W;

  static double* row(double* b, std::size_t stride, int i) {
    return b + static_cast<std::size_t>(i) * stride;
  }

  template <int Rows>
  __attribute__((always_inline)) static inline void load_rows(V (&acc)[Rows][C], const double* b,
                                                              std::size_t stride, int i0) {
#pragma GCC unroll 16
    for (int r = 0; r < Rows; r++) {
#pragma GCC unroll 16
      for (int v = 0; v < C; v++)
        acc[r][v] = Isa::load(b + static_cast<std::size_t>(i0 + r) * stride + v * W);
    }
  }

  template <int Rows>
  __attribute__((always_inline)) static inline void store_rows(const V (&acc)[Rows][C], double* b,
                                                               std::size_t stride, int i0) {
#pragma GCC unroll 16
    for (int r = 0; r < Rows; r++) {
#pragma GCC unroll 16
      for (int v = 0; v < C; v++)
        Isa::store(b + static_cast<std::size_t>(i0 + r) * stride + v * W, acc[r][v]);
    }
  }

  // Rows i0 .. i0+Rows-1 receive the steps s0 .. s1-1, whose pivot or solution rows t(k) are
  // final: forward (kBack false) in ascending order, b(i) = l(i,k) * t(k) + b(i), or with
  // kSubtract b(i) = b(i) - l(i,k) * t(k); back in descending order, b(i) = b(i) - u(i,k) * t(k).
  template <int Rows, bool kBack>
  __attribute__((always_inline)) static inline void update_rows(double* b, std::size_t stride,
                                                                Columns cols, int s0, int s1,
                                                                int i0) {
    V acc[Rows][C];
    load_rows<Rows>(acc, b, stride, i0);
    for (int step = s0; step < s1; step++) {
      const int k = kBack ? s1 - 1 - (step - s0) : step;
      const double* col = cols.col(k) + i0;
      const double* t_row = row(b, stride, k);
      V t[C];
#pragma GCC unroll 16
      for (int v = 0; v < C; v++)
        t[v] = Isa::load(t_row + v * W);
#pragma GCC unroll 16
      for (int r = 0; r < Rows; r++) {
        const V m = Isa::broadcast(col[r]);
#pragma GCC unroll 16
        for (int v = 0; v < C; v++) {
          acc[r][v] = kBack || kSubtract ? Isa::sub(acc[r][v], Isa::mul(m, t[v]))
                                         : Isa::add(Isa::mul(m, t[v]), acc[r][v]);
        }
      }
    }
    store_rows<Rows>(acc, b, stride, i0);
  }

  template <int Rows>
  __attribute__((always_inline)) static inline void forward_rows(double* b, std::size_t stride,
                                                                 Columns cols, int s0, int s1,
                                                                 int i0) {
    update_rows<Rows, false>(b, stride, cols, s0, s1, i0);
  }

  template <int Rows>
  __attribute__((always_inline)) static inline void back_rows(double* b, std::size_t stride,
                                                              Columns cols, int s0, int s1,
                                                              int i0) {
    update_rows<Rows, true>(b, stride, cols, s0, s1, i0);
  }

  static void swap_rows(double* b, std::size_t stride, int i, int j) {
    double* x = row(b, stride, i);
    double* y = row(b, stride, j);
#pragma GCC unroll 16
    for (int v = 0; v < C; v++) {
      const V t = Isa::load(x + v * W);
      Isa::store(x + v * W, Isa::load(y + v * W));
      Isa::store(y + v * W, t);
    }
  }

  // The forward elimination; pivots null when the exchanges were applied beforehand. Steps
  // 0 .. n-2 (the last row has none below it).
  static void forward(double* b, std::size_t stride, Columns cols, int n, const int* pivots) {
    // Rows below the current block that took part in one of its exchanges, with the step up to
    // which they have been brought; sorted by row before the rows below are updated.
    int special[kLaneSteps];
    int reached[kLaneSteps];
    for (int k0 = 0; k0 < n - 1; k0 += kLaneSteps) {
      const int k1 = n - 1 - k0 < kLaneSteps ? n - 1 : k0 + kLaneSteps;
      int specials = 0;
      for (int k = k0; k < k1; k++) {
        if (pivots != nullptr) {
          const int l = pivots[k];
          int s = -1;
          if (l >= k1) {
            for (int q = 0; q < specials; q++)
              s = special[q] == l ? q : s;
            if (s < 0) {
              s = specials++;
              special[s] = l;
              reached[s] = k0;
            }
            forward_rows<1>(b, stride, cols, reached[s], k, l);
          }
          if (l != k)
            swap_rows(b, stride, l, k);
          if (s >= 0)
            reached[s] = k;
        }
        for (int i = k + 1; i < k1; i++)
          forward_rows<1>(b, stride, cols, k, k + 1, i);
      }
      // Insertion sort of the few remembered rows.
      for (int q = 1; q < specials; q++) {
        const int l = special[q];
        const int at = reached[q];
        int p = q;
        for (; p > 0 && special[p - 1] > l; p--) {
          special[p] = special[p - 1];
          reached[p] = reached[p - 1];
        }
        special[p] = l;
        reached[p] = at;
      }
      int i = k1;
      for (int q = 0; q <= specials; q++) {
        const int end = q < specials ? special[q] : n;
        for (; i + R <= end; i += R)
          forward_rows<R>(b, stride, cols, k0, k1, i);
        for (; i < end; i++)
          forward_rows<1>(b, stride, cols, k0, k1, i);
        if (q < specials) {
          forward_rows<1>(b, stride, cols, reached[q], k1, i);
          i++;
        }
      }
    }
  }

  // The back substitution: x(k) = b(k) / u(k,k) from the last row up, each solved row taken
  // from the rows above it.
  static void back(double* b, std::size_t stride, Columns cols, int n) {
    for (int k1 = n; k1 > 0; k1 -= kLaneSteps) {
      const int k0 = k1 < kLaneSteps ? 0 : k1 - kLaneSteps;
      for (int k = k1 - 1; k >= k0; k--) {
        double* x = row(b, stride, k);
        const V d = Isa::broadcast(cols.col(k)[k]);
#pragma GCC unroll 16
        for (int v = 0; v < C; v++)
          Isa::store(x + v * W, Isa::div(Isa::load(x + v * W), d));
        for (int i = k0; i < k; i++)
          back_rows<1>(b, stride, cols, k, k + 1, i);
      }
      int i = 0;
      for (; i + R <= k0; i += R)
        back_rows<R>(b, stride, cols, k0, k1, i);
      for (; i < k0; i++)
        back_rows<1>(b, stride, cols, k0, k1, i);
    }
  }

  static void solve(double* b, std::size_t stride, Columns cols, int n, const int* pivots) {
    forward(b, stride, cols, n, pivots);
    back(b, stride, cols, n);
  }
};

// The whole solve for every lane of b (stride lanes, a multiple of 4): chunks of 16, 12, 8 and 4
// lanes, each with its register blocking (Plan<lanes>::C vectors per row, ::R rows).
template <class Isa, bool kSubtract, class Columns>
inline void lanes_solve(double* b, int stride, Columns cols, int n, const int* pivots) {
  constexpr int W = Isa::W;
  const std::size_t s = static_cast<std::size_t>(stride);
  int lane = 0;
  // With W = 4 (AVX2) chunks of up to 16 lanes; narrower vectors take 4 lanes a chunk, as there
  // are not enough registers for more.
  if constexpr (W == 4) {
    for (; lane + 16 <= stride; lane += 16)
      LaneSolve<Isa, 4, 2, kSubtract, Columns>::solve(b + lane, s, cols, n, pivots);
    if (lane + 12 <= stride) {
      LaneSolve<Isa, 3, 3, kSubtract, Columns>::solve(b + lane, s, cols, n, pivots);
      lane += 12;
    }
    if (lane + 8 <= stride) {
      LaneSolve<Isa, 2, 5, kSubtract, Columns>::solve(b + lane, s, cols, n, pivots);
      lane += 8;
    }
  }
  for (; lane + 4 <= stride; lane += 4)
    LaneSolve<Isa, 4 / W, 8 / (4 / W), kSubtract, Columns>::solve(b + lane, s, cols, n, pivots);
}

}  // namespace

#endif
