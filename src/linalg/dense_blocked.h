// dense_blocked.h — the blocked LU factorisation and solve behind DenseColumnsLuFactor and
// DenseColumnsLuSolve, written once over a small set of vector operations and compiled for each
// instruction set (dense_simd.cpp: portable and SSE2; dense_avx2.cpp: AVX2). Internal to the
// dense module; include it only from those files, and only after defining the operations.
//
// The order of the floating-point operations is that of the plain column-by-column elimination:
// every element receives exactly the same multiplications and additions, with the same operands,
// in the same order (no fused multiply-add; the build keeps contraction off). What changes is
// only the order in which different elements are visited, which no result depends on:
//
// - In the plain elimination, column j is touched at step k by the row exchange of step k and
//   then, unless its pivot-row element t is exactly 0.0, by a(i,j) = a(i,k)*t + a(i,j) for every
//   i > k. Column k no longer changes after step k, so column j's whole history is a function of
//   column j and of the finished columns left of it, taken step by step. Columns may therefore be
//   brought up to date at any time, as long as each one receives its steps in order.
// - A block of steps k0..k1-1 is first carried out on its own columns (recursively halved, so that
//   most of that work is the same update below); then every column right of the block receives
//   the block's steps at once, a few rows at a time held in registers: for each row, the updates
//   of steps k0, k0+1, ... are applied one after the other to the same register, exactly as the
//   plain loop applies them to memory. Steps whose t is 0.0 are left out, as the plain loop skips
//   them. Two neighbouring columns whose nonzero t belong to the same steps share the loads of
//   the multipliers; each keeps its own registers.
// - Orders up to kSmallOrder are eliminated step by step as in the plain loop (only each column
//   update is vectorised), which is faster at those sizes.
// - The row exchanges of a block are applied to such a column first, all of them, and the
//   updates afterwards. An exchange of step k' > k moves an element between two rows below k, so
//   the element receives the same update of step k either way, provided the multiplier column k
//   is read with the exchanges of the later steps applied to it too. While a block is being
//   worked on, the exchanges of its steps are therefore applied also to its earlier columns (the
//   arrangement of multipliers that blocked factorisations usually keep), and undone in reverse
//   order when the block is finished, which restores the stored arrangement: the multipliers of
//   step k stay where step k left them.
// - A zero pivot at step k stops the factorisation in the state the plain loop leaves: every
//   column right of k has received exactly the steps before k, and pivots[k] is set.
// - The solve applies the forward steps in blocks only where no row exchange of the block reaches
//   below it (otherwise step by step), and the back substitution in blocks, each row's updates
//   again in their plain order. Forward steps are not skipped for t = 0.0, as in the plain loop.
//
// NaNs: where two NaN operands meet, which of them the result passes on (its sign, and so "nan"
// or "-nan" in print) follows the operand order the compiler picks, in the plain loop as here;
// every other result has the plain loop's bits.
//
// An Isa type provides: V (a vector of W doubles), W, load/store (unaligned), broadcast, mul,
// add. With W = 1 and V = double this is the portable version.
#ifndef TARVO_DENSE_BLOCKED_H
#define TARVO_DENSE_BLOCKED_H

#include <algorithm>
#include <cstddef>

namespace {

// Steps per block of the factorisation and of the solve; columns brought up to date together;
// block width below which a block's own columns are eliminated step by step.
constexpr int kBlockSteps = 64;
constexpr int kColumnGroup = 16;
constexpr int kLeafSteps = 8;
// Orders up to which the factorisation goes step by step without blocks.
constexpr int kSmallOrder = 128;

double magnitude(double v) {
  return v > 0 ? v : -v;
}

// c[r] = cols[q][row0 + r] * ts[q] + c[r] for q = 0 .. count-1 in this order, r = 0 .. rows-1.
template <class Isa>
inline void combine_rows(double* c, int rows, const double* const* cols, const double* ts,
                         int count, int row0) {
  using V = typename Isa::V;
  constexpr int W = Isa::W;
  int r = 0;
  for (; r + 8 * W <= rows; r += 8 * W) {
    V c0 = Isa::load(c + r), c1 = Isa::load(c + r + W), c2 = Isa::load(c + r + 2 * W),
      c3 = Isa::load(c + r + 3 * W), c4 = Isa::load(c + r + 4 * W), c5 = Isa::load(c + r + 5 * W),
      c6 = Isa::load(c + r + 6 * W), c7 = Isa::load(c + r + 7 * W);
    for (int q = 0; q < count; q++) {
      const V t = Isa::broadcast(ts[q]);
      const double* l = cols[q] + row0 + r;
      c0 = Isa::add(Isa::mul(Isa::load(l), t), c0);
      c1 = Isa::add(Isa::mul(Isa::load(l + W), t), c1);
      c2 = Isa::add(Isa::mul(Isa::load(l + 2 * W), t), c2);
      c3 = Isa::add(Isa::mul(Isa::load(l + 3 * W), t), c3);
      c4 = Isa::add(Isa::mul(Isa::load(l + 4 * W), t), c4);
      c5 = Isa::add(Isa::mul(Isa::load(l + 5 * W), t), c5);
      c6 = Isa::add(Isa::mul(Isa::load(l + 6 * W), t), c6);
      c7 = Isa::add(Isa::mul(Isa::load(l + 7 * W), t), c7);
    }
    Isa::store(c + r, c0);
    Isa::store(c + r + W, c1);
    Isa::store(c + r + 2 * W, c2);
    Isa::store(c + r + 3 * W, c3);
    Isa::store(c + r + 4 * W, c4);
    Isa::store(c + r + 5 * W, c5);
    Isa::store(c + r + 6 * W, c6);
    Isa::store(c + r + 7 * W, c7);
  }
  for (; r + 2 * W <= rows; r += 2 * W) {
    V c0 = Isa::load(c + r), c1 = Isa::load(c + r + W);
    for (int q = 0; q < count; q++) {
      const V t = Isa::broadcast(ts[q]);
      const double* l = cols[q] + row0 + r;
      c0 = Isa::add(Isa::mul(Isa::load(l), t), c0);
      c1 = Isa::add(Isa::mul(Isa::load(l + W), t), c1);
    }
    Isa::store(c + r, c0);
    Isa::store(c + r + W, c1);
  }
  for (; r < rows; r++) {
    double v = c[r];
    for (int q = 0; q < count; q++)
      v = cols[q][row0 + r] * ts[q] + v;
    c[r] = v;
  }
}

// combine_rows for two columns c and d whose lists of multiplier columns are the same (only
// the factors differ): each multiplier is loaded once for both. Returns the number of rows done
// (a multiple of 4*W); the caller finishes the others with combine_rows.
template <class Isa>
inline int combine_rows_pair(double* c, double* d, int rows, const double* const* cols,
                             const double* ts, const double* us, int count, int row0) {
  using V = typename Isa::V;
  constexpr int W = Isa::W;
  int r = 0;
  for (; r + 4 * W <= rows; r += 4 * W) {
    V c0 = Isa::load(c + r), c1 = Isa::load(c + r + W), c2 = Isa::load(c + r + 2 * W),
      c3 = Isa::load(c + r + 3 * W);
    V d0 = Isa::load(d + r), d1 = Isa::load(d + r + W), d2 = Isa::load(d + r + 2 * W),
      d3 = Isa::load(d + r + 3 * W);
    for (int q = 0; q < count; q++) {
      const V t = Isa::broadcast(ts[q]);
      const V u = Isa::broadcast(us[q]);
      const double* l = cols[q] + row0 + r;
      const V l0 = Isa::load(l), l1 = Isa::load(l + W), l2 = Isa::load(l + 2 * W),
              l3 = Isa::load(l + 3 * W);
      c0 = Isa::add(Isa::mul(l0, t), c0);
      d0 = Isa::add(Isa::mul(l0, u), d0);
      c1 = Isa::add(Isa::mul(l1, t), c1);
      d1 = Isa::add(Isa::mul(l1, u), d1);
      c2 = Isa::add(Isa::mul(l2, t), c2);
      d2 = Isa::add(Isa::mul(l2, u), d2);
      c3 = Isa::add(Isa::mul(l3, t), c3);
      d3 = Isa::add(Isa::mul(l3, u), d3);
    }
    Isa::store(c + r, c0);
    Isa::store(c + r + W, c1);
    Isa::store(c + r + 2 * W, c2);
    Isa::store(c + r + 3 * W, c3);
    Isa::store(d + r, d0);
    Isa::store(d + r + W, d1);
    Isa::store(d + r + 2 * W, d2);
    Isa::store(d + r + 3 * W, d3);
  }
  return r;
}

// c[r] = l[r] * t + c[r] for r = 0 .. rows-1.
template <class Isa>
inline void axpy_rows(double* c, const double* l, double t, int rows) {
  constexpr int W = Isa::W;
  const typename Isa::V tv = Isa::broadcast(t);
  int r = 0;
  for (; r + 2 * W <= rows; r += 2 * W) {
    Isa::store(c + r, Isa::add(Isa::mul(Isa::load(l + r), tv), Isa::load(c + r)));
    Isa::store(c + r + W, Isa::add(Isa::mul(Isa::load(l + r + W), tv), Isa::load(c + r + W)));
  }
  if (r + W <= rows) {
    Isa::store(c + r, Isa::add(Isa::mul(Isa::load(l + r), tv), Isa::load(c + r)));
    r += W;
  }
  for (; r < rows; r++)
    c[r] = l[r] * t + c[r];
}

// b(i,j) = c*a(i,j) for every element, then b(j,j) = 1.0 + b(j,j): I + c*A from A.
template <class Isa>
inline void unit_plus_scaled(double c, double** a, double** b, int n) {
  constexpr int W = Isa::W;
  const typename Isa::V cv = Isa::broadcast(c);
  for (int j = 0; j < n; j++) {
    const double* from = a[j];
    double* to = b[j];
    int i = 0;
    for (; i + W <= n; i += W)
      Isa::store(to + i, Isa::mul(cv, Isa::load(from + i)));
    for (; i < n; i++)
      to[i] = c * from[i];
    to[j] = 1.0 + to[j];
  }
}

// c[r] = c[r] * m for r = 0 .. rows-1.
template <class Isa>
inline void scale_rows(double* c, double m, int rows) {
  constexpr int W = Isa::W;
  const typename Isa::V mv = Isa::broadcast(m);
  int r = 0;
  for (; r + W <= rows; r += W)
    Isa::store(c + r, Isa::mul(Isa::load(c + r), mv));
  for (; r < rows; r++)
    c[r] = c[r] * m;
}

template <class Isa>
struct BlockedLu {
  // Brings columns jb .. je-1 up to date with steps s0 .. s1-1 (at most kBlockSteps of them):
  // their row exchanges, then the updates. The multiplier columns s0 .. s1-1 must hold the row
  // exchanges of the later steps of the range (see the top of this file).
  static void update_columns(double** a, int n, const int* pivots, int s0, int s1, int jb, int je) {
    if (s1 <= s0)
      return;
    double ts[kColumnGroup][kBlockSteps];
    const double* cols[kColumnGroup][kBlockSteps];
    int counts[kColumnGroup];
    for (int g = jb; g < je; g += kColumnGroup) {
      const int group = je - g < kColumnGroup ? je - g : kColumnGroup;
      for (int jj = 0; jj < group; jj++) {
        double* col = a[g + jj];
        for (int k = s0; k < s1; k++) {
          const int l = pivots[k];
          if (l != k) {
            const double t = col[l];
            col[l] = col[k];
            col[k] = t;
          }
        }
        // The rows of the block itself, step by step; the nonzero pivot-row elements are kept
        // for the rows below the block.
        int count = 0;
        for (int k = s0; k < s1; k++) {
          const double t = col[k];
          if (t != 0.0) {
            axpy_rows<Isa>(col + k + 1, a[k] + k + 1, t, s1 - k - 1);
            ts[jj][count] = t;
            cols[jj][count] = a[k];
            count++;
          }
        }
        counts[jj] = count;
      }
      // The rows below the block, in pieces that stay in the first-level cache across the group.
      constexpr int kRowPiece = 64;
      for (int i = s1; i < n; i += kRowPiece) {
        const int rows = n - i < kRowPiece ? n - i : kRowPiece;
        for (int jj = 0; jj < group; jj++) {
          double* c = a[g + jj] + i;
          const int count = counts[jj];
          if (jj + 1 < group && counts[jj + 1] == count &&
              std::equal(cols[jj], cols[jj] + count, cols[jj + 1])) {
            double* d = a[g + jj + 1] + i;
            const int done =
                combine_rows_pair<Isa>(c, d, rows, cols[jj], ts[jj], ts[jj + 1], count, i);
            combine_rows<Isa>(c + done, rows - done, cols[jj], ts[jj], count, i + done);
            combine_rows<Isa>(d + done, rows - done, cols[jj], ts[jj + 1], count, i + done);
            jj++;
          } else {
            combine_rows<Isa>(c, rows, cols[jj], ts[jj], count, i);
          }
        }
      }
    }
  }

  // Carries out steps k0 .. k1-1 step by step on columns k0 .. je-1 (je >= k1), which have
  // received every step before k0: the plain elimination restricted to those columns. The
  // exchange of step k is also applied to columns b0 .. k-1 when b0 >= 0. Returns the step with a
  // zero pivot, or -1; at a zero pivot at step k the columns k+1 .. je-1 have received exactly the
  // steps before k.
  static int factor_steps(double** a, int n, int* pivots, int k0, int k1, int je, int b0) {
    for (int k = k0; k < k1; k++) {
      double* col_k = a[k];
      int l = k;
      for (int i = k + 1; i < n; i++) {
        if (magnitude(col_k[i]) > magnitude(col_k[l]))
          l = i;
      }
      pivots[k] = l;
      if (col_k[l] == 0.0)
        return k;
      if (l != k) {
        for (int c = b0 < 0 ? k : b0; c <= k; c++) {
          const double t = a[c][l];
          a[c][l] = a[c][k];
          a[c][k] = t;
        }
      }
      const double mult = -1.0 / col_k[k];
      scale_rows<Isa>(col_k + k + 1, mult, n - k - 1);
      for (int j = k + 1; j < je; j++) {
        double* col_j = a[j];
        const double t = col_j[l];
        if (l != k) {
          col_j[l] = col_j[k];
          col_j[k] = t;
        }
        if (t != 0.0)
          axpy_rows<Isa>(col_j + k + 1, col_k + k + 1, t, n - k - 1);
      }
    }
    return -1;
  }

  // The same for a block of steps b0 <= k0 .. k1-1, halved recursively so that most of the work
  // is done by update_columns; the exchanges are applied to columns b0 .. k-1 too.
  static int factor_block(double** a, int n, int* pivots, int k0, int k1, int b0) {
    if (k1 - k0 <= kLeafSteps)
      return factor_steps(a, n, pivots, k0, k1, k1, b0);
    const int mid = k0 + (k1 - k0) / 2;
    const int bad = factor_block(a, n, pivots, k0, mid, b0);
    update_columns(a, n, pivots, k0, bad < 0 ? mid : bad, mid, k1);
    if (bad >= 0)
      return bad;
    return factor_block(a, n, pivots, mid, k1, b0);
  }

  // Undoes the exchanges that factor_block applied to the block's earlier columns, the last
  // step first.
  static void restore_multipliers(double** a, const int* pivots, int b0, int done) {
    for (int k = done - 1; k > b0; k--) {
      const int l = pivots[k];
      if (l == k)
        continue;
      for (int c = b0; c < k; c++) {
        const double t = a[c][l];
        a[c][l] = a[c][k];
        a[c][k] = t;
      }
    }
  }

  static int factor(double** a, int n, int* pivots) {
    if (n <= kSmallOrder) {
      const int bad = factor_steps(a, n, pivots, 0, n - 1, n, -1);
      if (bad >= 0)
        return bad + 1;
    }
    for (int b0 = n <= kSmallOrder ? n : 0; b0 < n - 1; b0 += kBlockSteps) {
      const int b1 = n - 1 - b0 < kBlockSteps ? n - 1 : b0 + kBlockSteps;
      const int bad = factor_block(a, n, pivots, b0, b1, b0);
      const int done = bad < 0 ? b1 : bad;
      update_columns(a, n, pivots, b0, done, b1, n);
      restore_multipliers(a, pivots, b0, done);
      if (bad >= 0)
        return bad + 1;
    }
    pivots[n - 1] = n - 1;
    return a[n - 1][n - 1] == 0.0 ? n : 0;
  }

  static void solve(double** a, int n, const int* pivots, double* b) {
    double ts[kBlockSteps];
    const double* cols[kBlockSteps];
    // Forward elimination.
    for (int k0 = 0; k0 < n - 1; k0 += kBlockSteps) {
      const int k1 = n - 1 - k0 < kBlockSteps ? n - 1 : k0 + kBlockSteps;
      bool contained = true;
      for (int k = k0; k < k1; k++)
        contained = contained && pivots[k] < k1;
      for (int k = k0; k < k1; k++) {
        const int l = pivots[k];
        const double t = b[l];
        if (l != k) {
          b[l] = b[k];
          b[k] = t;
        }
        const double* col_k = a[k];
        axpy_rows<Isa>(b + k + 1, col_k + k + 1, t, (contained ? k1 : n) - k - 1);
        ts[k - k0] = t;
        cols[k - k0] = col_k;
      }
      if (contained)
        combine_rows<Isa>(b + k1, n - k1, cols, ts, k1 - k0, k1);
    }
    // Back substitution, the last column first.
    for (int k1 = n; k1 > 0; k1 -= kBlockSteps) {
      const int k0 = k1 < kBlockSteps ? 0 : k1 - kBlockSteps;
      for (int k = k1 - 1; k >= k0; k--) {
        const double* col_k = a[k];
        b[k] = b[k] / col_k[k];
        const double t = -b[k];
        axpy_rows<Isa>(b + k0, col_k + k0, t, k - k0);
        ts[k1 - 1 - k] = t;
        cols[k1 - 1 - k] = col_k;
      }
      combine_rows<Isa>(b, k0, cols, ts, k1 - k0, 0);
    }
  }
};

}  // namespace

#endif
