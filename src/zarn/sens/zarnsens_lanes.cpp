// zarnsens_lanes.cpp — the sensitivity correctors of a group of parameters solved together, in
// lanes: the plain iteration with the state's Newton matrix and a GMRES of all lanes together
// where it is not enough, the lanes' kernels (four-wide, in AVX2 where the processor has it), and
// the error weights and norms over the group's blocks.
#include "zarn/sens/zarnsens_lanes.h"

#include <cmath>
#include <initializer_list>

#include "base/cpu.h"
#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn_state.h"

namespace {

// Four doubles as one value of the compiler's vector extension, read and written at any address.
// Each lane is computed on its own with the operations of the plain loop (contraction is off), so
// the lane loops below give each lane the bits of a loop over that lane alone.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long Bits4 __attribute__((vector_size(32), aligned(8), may_alias));

Lanes4* lanes4(double* p) {
  return reinterpret_cast<Lanes4*>(p);
}
const Lanes4* lanes4(const double* p) {
  return reinterpret_cast<const Lanes4*>(p);
}

// ewt_j = 1 / (reltol |s_j| + abstolS_j), from slot 0 of every array, a group at a time.
__attribute__((always_inline)) inline void compute_weights_body(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  const double rtol = *mem->reltol;
  for (int g = 0; g < s->groups; g++) {
    const SensGroup& group = s->group[g];
    const Lanes4* sj = lanes4(group.z[0]->data);
    const Lanes4* atol = lanes4(group.atol->data);
    Lanes4* w = lanes4(group.ewt->data);
    const int total = group.ewt->length / 4;
    // |s| with the sign bit cleared, as std::fabs clears it.
    const Bits4 mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                        0x7fffffffffffffffLL};
    for (int k = 0; k < total; k++) {
      const Lanes4 magnitude = reinterpret_cast<Lanes4>(reinterpret_cast<Bits4>(sj[k]) & mask);
      w[k] = 1.0 / (rtol * magnitude + atol[k]);
    }
  }
}

void compute_weights_sse2(IntegratorState* mem) {
  compute_weights_body(mem);
}

__attribute__((target("avx2"))) void compute_weights_avx2(IntegratorState* mem) {
  compute_weights_body(mem);
}

// Sets the pad (0 to 3) padding lanes of a row to 0.0.
__attribute__((always_inline)) inline void zero_padding(double* lanes, int pad) {
  if (pad > 0)
    lanes[0] = 0.0;
  if (pad > 1)
    lanes[1] = 0.0;
  if (pad > 2)
    lanes[2] = 0.0;
}

// Solves the count lanes of b (stride lanes per component, weights in the lanes of weights) with
// the state's
// Newton matrix M: all at once through the linear solver's lanes, or else lane by lane through its
// solve, scaled as solve_scaled does; with the preconditioner's lanes of an iterative solver, M
// is its preconditioner. 0 when b holds M^-1 b or an approximation of it, 1 when the lanes solve
// could not be made (a preconditioner without factors: recoverable), < 0 for a failure that
// cannot be recovered from.
int solve_lanes(IntegratorState* mem, SensitivityState* s, double* b, int count, int stride,
                const double* weights, Vector* y) {
  if (mem->ls_solve_lanes != nullptr)
    return mem->ls_solve_lanes(mem, b, count, stride, s->lane_work);
  if (mem->ls_precond_lanes != nullptr)
    return mem->ls_precond_lanes(mem, b, count, stride, s->lane_work);
  ensure_fy(mem, s, y);
  for (int c = 0; c < count; c++) {
    lane_to_vector(b, stride, c, s->work);
    lane_to_vector(weights, stride, c, s->one_w);
    const int r = solve_scaled(mem, s, s->work, s->one_w, y);
    if (r < 0)
      return r;
    vector_to_lane(s->work, b, stride, c);
  }
  return 0;
}

// Lanes of a group that are corrected together (at most SENS_LANES, in lanes of stride lanes per
// component): each lane's parameter and its lane in its group, and the lanes' slots 0 and 1 and
// weights (the group's blocks, or those lanes kept in blocks of the module; padding lanes 0.0).
struct LaneSet {
  int count = 0;
  int stride = 0;
  int param[SENS_LANES];
  int lane[SENS_LANES];
  // Whether the lane is still being corrected: a lane done is either compacted away or, where
  // that would not narrow the lanes, left in place and passed over.
  bool active[SENS_LANES];
  const double* Z0 = nullptr;
  const double* Z1 = nullptr;
  const double* Wt = nullptr;
};

// Keeps the lanes c of block `from` with keep[c] (count lanes of stride from_stride), in their
// order, in block `to` in lanes of stride to_stride (no wider), the padding lanes 0.0. `to` may
// be `from`: every element then moves to a place no later than its own, in increasing order.
void compact_lanes(const double* from, double* to, int n, int from_stride, int to_stride, int count,
                   const bool* keep) {
  int index[SENS_LANES];
  int kept = 0;
  for (int c = 0; c < count; c++) {
    if (keep[c])
      index[kept++] = c;
  }
  for (int i = 0; i < n; i++) {
    const double* row = from + static_cast<long>(i) * from_stride;
    double* out = to + static_cast<long>(i) * to_stride;
    for (int t = 0; t < kept; t++)
      out[t] = row[index[t]];
    zero_padding(out + kept, to_stride - kept);
  }
}

// The lanes with keep[c] of the set and of the given blocks of the module, compacted in place;
// the set's slots and weights into the module's blocks lane_z0, lane_z1 and lane_wt.
void compact_set(SensitivityState* s, LaneSet* set, int n, const bool* keep,
                 std::initializer_list<double*> blocks) {
  const int from = set->stride;
  const int count = set->count;
  int to = 0;
  for (int c = 0; c < count; c++) {
    if (keep[c]) {
      set->param[to] = set->param[c];
      set->lane[to] = set->lane[c];
      set->active[to] = true;
      to += 1;
    }
  }
  set->count = to;
  set->stride = (to + 3) / 4 * 4;
  for (double* b : blocks)
    compact_lanes(b, b, n, from, set->stride, count, keep);
  compact_lanes(set->Z0, s->lane_z0, n, from, set->stride, count, keep);
  compact_lanes(set->Z1, s->lane_z1, n, from, set->stride, count, keep);
  compact_lanes(set->Wt, s->lane_wt, n, from, set->stride, count, keep);
  set->Z0 = s->lane_z0;
  set->Z1 = s->lane_z1;
  set->Wt = s->lane_wt;
}

// sums[c] = sum over i of (x * wt)(y * wt) in lane c, i ascending (weighted_dot's sum and
// VecWeightedRms's, lane by lane), for the stride / 4 = Q groups of four lanes.
template <int Q>
__attribute__((always_inline)) inline void lane_sums(const double* x, const double* y,
                                                     const double* wt, int n, double* sums) {
  Lanes4 acc[Q];
  for (int q = 0; q < Q; q++)
    acc[q] = Lanes4{0.0, 0.0, 0.0, 0.0};
  const Lanes4* xv = lanes4(x);
  const Lanes4* yv = lanes4(y);
  const Lanes4* wv = lanes4(wt);
  if (x == y) {
    for (long i = 0; i < n; i++) {
      for (int q = 0; q < Q; q++) {
        const long k = i * Q + q;
        const Lanes4 p = xv[k] * wv[k];
        acc[q] = acc[q] + p * p;
      }
    }
  } else {
    for (long i = 0; i < n; i++) {
      for (int q = 0; q < Q; q++) {
        const long k = i * Q + q;
        acc[q] = acc[q] + (xv[k] * wv[k]) * (yv[k] * wv[k]);
      }
    }
  }
  for (int q = 0; q < Q; q++) {
    for (int l = 0; l < 4; l++)
      sums[4 * q + l] = acc[q][l];
  }
}

__attribute__((always_inline)) inline void lane_sums(const LaneSet& set, int n, const double* x,
                                                     const double* y, double* sums) {
  switch (set.stride) {
    case 4:
      lane_sums<1>(x, y, set.Wt, n, sums);
      break;
    case 8:
      lane_sums<2>(x, y, set.Wt, n, sums);
      break;
    case 12:
      lane_sums<3>(x, y, set.Wt, n, sums);
      break;
    default:
      lane_sums<4>(x, y, set.Wt, n, sums);
      break;
  }
}

// The weighted inner products <x_c, y_c> of every lane, scaled as weighted_dot's.
__attribute__((always_inline)) inline void lane_dots(const LaneSet& set, int n, const double* x,
                                                     const double* y, double* dots) {
  lane_sums(set, n, x, y, dots);
  for (int c = 0; c < set.stride; c++)
    dots[c] = dots[c] / n;
}

// out = a * x + y lane by lane (a[c] the factor of lane c, stride lanes of them), for every row.
__attribute__((always_inline)) inline void lanes_axpy(const double* a, const double* x,
                                                      const double* y, double* out, int n,
                                                      int stride) {
  const int groups = stride / 4;
  const Lanes4* av = lanes4(a);
  const Lanes4* xv = lanes4(x);
  const Lanes4* yv = lanes4(y);
  Lanes4* ov = lanes4(out);
  for (long i = 0; i < n; i++) {
    for (int q = 0; q < groups; q++) {
      const long k = i * groups + q;
      ov[k] = av[q] * xv[k] + yv[k];
    }
  }
}

// out = a * x lane by lane (a[c] the factor of lane c), for every row.
__attribute__((always_inline)) inline void lanes_times(const double* a, const double* x,
                                                       double* out, int n, int stride) {
  const int groups = stride / 4;
  const Lanes4* av = lanes4(a);
  const Lanes4* xv = lanes4(x);
  Lanes4* ov = lanes4(out);
  for (long i = 0; i < n; i++) {
    for (int q = 0; q < groups; q++) {
      const long k = i * groups + q;
      ov[k] = av[q] * xv[k];
    }
  }
}

// x = a * x lane by lane (a[c] the factor of lane c), for every row.
__attribute__((always_inline)) inline void lanes_scale(const double* a, double* x, int n,
                                                       int stride) {
  const int groups = stride / 4;
  const Lanes4* av = lanes4(a);
  Lanes4* xv = lanes4(x);
  for (long i = 0; i < n; i++) {
    for (int q = 0; q < groups; q++) {
      const long k = i * groups + q;
      xv[k] = av[q] * xv[k];
    }
  }
}

// GMRES for the lanes of set together, as correct_one's, from their iterates e (in E): the
// correction d of the equation A d = r, r = b - A e the residual of e (in B), whose plain step
// M^-1 r is in D; fS0 holds fS(z[0]). Each iteration makes one solve through the Newton
// matrix's lanes and one call of fS_lanes for all of them; a lane that has converged takes no
// further part (its vectors stay 0). The corrections e + d go to the parameters' corr arrays,
// *largest receives the largest of their weighted rms norms.
__attribute__((always_inline)) inline int gmres_lanes(IntegratorState* mem, SensitivityState* s,
                                                      const SensGroup& group, const LaneSet& set,
                                                      const double* fS0, const double* B,
                                                      const double* D, const double* E, Vector* y,
                                                      double* largest) {
  const int n = mem->N;
  const int st = set.stride;
  const int m = set.count;
  const int maxl = kMaxSensIters;
  const double tol = corrector_bound(mem, s);
  const double gamma = mem->gamma;
  const long block = static_cast<long>(n) * st;
  double* V[kMaxSensIters + 1];
  double* Z[kMaxSensIters];
  for (int k = 0; k <= maxl; k++)
    V[k] = s->lane_krylov + k * block;
  for (int k = 0; k < maxl; k++)
    Z[k] = s->lane_krylov + (maxl + 1 + k) * block;
  double* X = s->lane_x;
  double* W = s->lane_r;
  double H[SENS_LANES][(kMaxSensIters + 1) * kMaxSensIters];
  double g[SENS_LANES][kMaxSensIters + 1];
  double cs[SENS_LANES][kMaxSensIters];
  double sn[SENS_LANES][kMaxSensIters];
  // Per-lane factors, stride of them (0.0 in the padding lanes and in the lanes done).
  double dots[SENS_LANES];
  double factor[SENS_LANES] = {};
  double other[SENS_LANES] = {};
  double snorm[SENS_LANES];
  int columns[SENS_LANES];  // of a converged lane's solution
  bool done[SENS_LANES];
  int open = m;
  // V[0] = r / |r|, Z[0] = M^-1 V[0] (the plain step made, scaled); a lane whose residual is 0
  // is done at once, with d = 0.
  lane_dots(set, n, B, B, dots);
  for (int c = 0; c < m; c++) {
    const double beta = std::sqrt(dots[c]);
    if (!std::isfinite(beta))
      return NLS_CONV_FAILURE;
    g[c][0] = beta;
    factor[c] = beta > 0.0 ? 1.0 / beta : 0.0;
    columns[c] = 0;
    done[c] = beta == 0.0;
    open -= done[c] ? 1 : 0;
  }
  lanes_times(factor, B, V[0], n, st);
  lanes_times(factor, D, Z[0], n, st);
  // The sizes of the sensitivities, for the stretch of the products with J.
  lane_dots(set, n, set.Z0, set.Z0, snorm);
  for (int c = 0; c < m; c++)
    snorm[c] = SqrtOrZero(snorm[c]);
  int k = 0;
  for (; k < maxl && open > 0; k++) {
    if (k > 0) {
      for (long e = 0; e < block; e++)
        Z[k][e] = V[k][e];
      const int r = solve_lanes(mem, s, Z[k], m, st, set.Wt, y);
      s->counters.solves += open;
      if (r != 0)
        return r < 0 ? NLS_SOLVE_FAILED : NLS_CONV_FAILURE;
    }
    // J Z[k] = (fS(z[0] + sigma Z[k]) - fS(z[0])) / sigma, as in correct_one.
    lane_dots(set, n, Z[k], Z[k], dots);
    for (int c = 0; c < m; c++) {
      const double znorm = SqrtOrZero(dots[c]);
      factor[c] = znorm > 0.0 ? kJtimesScale * (snorm[c] > 1.0 ? snorm[c] : 1.0) / znorm : 1.0;
    }
    lanes_axpy(factor, Z[k], set.Z0, X, n, st);
    s->fS_lanes(n, mem->tcur, y, s->fy, m, set.param, st, X, W, s->data);
    s->counters.rhs_evals += open;
    // V[k+1] = Z[k] - gamma J Z[k], J Z[k] = (1/sigma) fS + (-1/sigma) fS(z[0]). In the lanes
    // done Z[k] is 0.0 and so is J Z[k]: fS is taken at z[0] itself there. fS's padding lanes
    // are set to 0.0 first.
    for (int i = 0; i < n && m < st; i++)
      zero_padding(W + static_cast<long>(i) * st + m, st - m);
    for (int c = 0; c < st; c++) {
      other[c] = c < m ? -1.0 / factor[c] : 0.0;
      factor[c] = c < m ? 1.0 / factor[c] : 0.0;
    }
    double* next = V[k + 1];
    {
      const int groups = st / 4;
      const Lanes4* fv = lanes4(factor);
      const Lanes4* ov = lanes4(other);
      const Lanes4* wv = lanes4(W);
      const Lanes4* f0v = lanes4(fS0);
      const Lanes4* zv = lanes4(Z[k]);
      Lanes4* nv = lanes4(next);
      const double minus_gamma = -gamma;
      for (long i = 0; i < n; i++) {
        for (int q = 0; q < groups; q++) {
          const long e = i * groups + q;
          const Lanes4 jz = fv[q] * wv[e] + ov[q] * f0v[e];
          nv[e] = zv[e] + minus_gamma * jz;
        }
      }
    }
    // Modified Gram-Schmidt, then the Givens rotations of each open lane's Hessenberg column.
    for (int i = 0; i <= k; i++) {
      lane_dots(set, n, next, V[i], dots);
      for (int c = 0; c < st; c++) {
        if (c < m)
          H[c][k * (maxl + 1) + i] = dots[c];
        other[c] = c < m ? -dots[c] : 0.0;
      }
      lanes_axpy(other, V[i], next, next, n, st);
    }
    lane_dots(set, n, next, next, dots);
    for (int c = 0; c < st; c++)
      factor[c] = 0.0;
    for (int c = 0; c < m; c++) {
      if (done[c])
        continue;
      double* h = H[c] + k * (maxl + 1);
      h[k + 1] = std::sqrt(dots[c]);
      if (!std::isfinite(h[k + 1]))
        return NLS_CONV_FAILURE;
      if (h[k + 1] > 0.0)
        factor[c] = 1.0 / h[k + 1];
      for (int i = 0; i < k; i++) {
        const double a = cs[c][i] * h[i] + sn[c][i] * h[i + 1];
        h[i + 1] = -sn[c][i] * h[i] + cs[c][i] * h[i + 1];
        h[i] = a;
      }
      const double d = std::hypot(h[k], h[k + 1]);
      if (!(d > 0.0))
        return NLS_CONV_FAILURE;
      cs[c][k] = h[k] / d;
      sn[c][k] = h[k + 1] / d;
      h[k] = d;
      h[k + 1] = 0.0;
      g[c][k + 1] = -sn[c][k] * g[c][k];
      g[c][k] = cs[c][k] * g[c][k];
      if (std::fabs(g[c][k + 1]) <= tol) {
        columns[c] = k + 1;
        done[c] = true;
        factor[c] = 0.0;  // its later vectors stay 0
        open -= 1;
      }
    }
    lanes_scale(factor, next, n, st);
  }
  if (open > 0)
    return NLS_CONV_FAILURE;
  // e = sum_i c_i Z[i] with H c = g (upper triangular, columns[c] columns), lane by lane.
  for (int c = 0; c < m; c++) {
    if (!set.active[c])
      continue;
    const int kc = columns[c];
    for (int i = kc - 1; i >= 0; i--) {
      double sum = g[c][i];
      for (int q = i + 1; q < kc; q++)
        sum -= H[c][q * (maxl + 1) + i] * g[c][q];
      g[c][i] = sum / H[c][i * (maxl + 1) + i];
    }
    double* e = group.corr->data + set.lane[c];
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
      const long r = static_cast<long>(i) * st + c;
      double v = E[r];
      for (int q = 0; q < kc; q++)
        v = v + g[c][q] * Z[q][r];
      e[static_cast<long>(i) * group.stride] = v;
      const double p = v * set.Wt[r];
      sum = sum + p * p;
    }
    const double norm = SqrtOrZero(sum / n);
    if (!std::isfinite(norm))
      return NLS_CONV_FAILURE;
    *largest = norm > *largest ? norm : *largest;
  }
  return NLS_CONVERGED;
}

// The correctors of parameters first .. first + count - 1 (count <= SENS_LANES) together, in
// lanes: the plain iteration e += M^-1 (gamma fS(z[0] + e) - z[1] / l[1] - e) from e = 0, whose
// first step is correct_one's, for all of them with one call of fS_lanes and one solve per step.
// A lane is done when its change times the contraction is within test_coef[4]: after the first
// step the contraction measured with this Newton matrix before (as in correct_one), after the
// second its own ratio of changes, which becomes the measured one. The lanes still open after
// two steps go on together in GMRES from where they are (gmres_lanes). *largest receives the
// largest weighted rms norm of the corrections.
__attribute__((always_inline)) inline int correct_lanes_body(IntegratorState* mem,
                                                             SensitivityState* s,
                                                             const SensGroup& group, Vector* y,
                                                             double* largest) {
  const int n = mem->N;
  const double tol = corrector_bound(mem, s);
  const double gamma = mem->gamma;
  const double growth = s->rate_gamma > 0.0 ? std::fabs(gamma / s->rate_gamma) : 1.0;
  LaneSet set;
  set.count = group.count;
  set.stride = group.stride;
  for (int c = 0; c < group.count; c++) {
    set.param[c] = group.first + c;
    set.lane[c] = c;
    set.active[c] = true;
  }
  set.Z0 = group.z[0]->data;
  set.Z1 = group.z[1]->data;
  set.Wt = group.ewt->data;
  double* X = s->lane_x;
  double* W = s->lane_r;  // fS at the iterate
  double* F = s->lane_f;  // fS(z[0])
  double* B = s->lane_b;  // the residual of the iterate
  double* D = s->lane_d;  // M^-1 times it
  double* E = s->lane_e;  // the iterate
  double ones[SENS_LANES];
  for (int c = 0; c < SENS_LANES; c++)
    ones[c] = 1.0;
  double del_prev[SENS_LANES];
  // With an iterative linear solver M is its preconditioner, which may be far from I - gamma J
  // (kept while the solver's own iterations converge fast): the plain iteration's estimate of its
  // error is then too unsure to stop it, and every lane goes on in GMRES from the start.
  const bool krylov = mem->ls_solve_lanes == nullptr && mem->ls_precond_lanes != nullptr;
  for (int iter = 0; iter < 2; iter++) {
    const int m = set.count;
    const int st = set.stride;
    const long block = static_cast<long>(n) * st;
    double* out = iter == 0 ? F : W;
    if (iter == 0) {
      s->fS_lanes(n, mem->tcur, y, s->fy, m, set.param, st, set.Z0, out, s->data);
    } else {
      lanes_axpy(ones, set.Z0, E, X, n, st);  // z[0] + e, as 1.0 * z[0] + e
      s->fS_lanes(n, mem->tcur, y, s->fy, m, set.param, st, X, out, s->data);
    }
    s->counters.rhs_evals += m;
    // The residual gamma fS + (-1/l[1]) z[1] (- e), also in D for its solve; the padding lanes
    // 0.0 (those of z[1] and e are, and fS's are set so).
    for (int i = 0; i < n && m < st; i++)
      zero_padding(out + static_cast<long>(i) * st + m, st - m);
    {
      const double a = -mem->inv_coef1;
      const Lanes4* wv = lanes4(out);
      const Lanes4* z1v = lanes4(set.Z1);
      const Lanes4* ev = lanes4(E);
      Lanes4* bv = lanes4(B);
      Lanes4* dv = lanes4(D);
      for (long k = 0; k < block / 4; k++) {
        Lanes4 b = gamma * wv[k] + a * z1v[k];
        if (iter > 0)
          b = b - ev[k];
        bv[k] = b;
        dv[k] = b;
      }
    }
    const int result = solve_lanes(mem, s, D, m, st, set.Wt, y);
    s->counters.solves += m;
    if (result != 0)
      return result < 0 ? NLS_SOLVE_FAILED : NLS_CONV_FAILURE;
    if (krylov) {
      for (long e = 0; e < block; e++)
        E[e] = 0.0;
      break;
    }
    // The sizes of the changes and of the iterates they lead to (VecWeightedRms's sums).
    double sum_change[SENS_LANES];
    double sum_next[SENS_LANES];
    lane_sums(set, n, D, D, sum_change);
    if (iter == 0) {
      for (int c = 0; c < m; c++)
        sum_next[c] = sum_change[c];
    } else {
      lanes_axpy(ones, E, D, X, n, st);  // e + change, as 1.0 * e + change
      lane_sums(set, n, X, X, sum_next);
    }
    bool keep[SENS_LANES];
    int kept = 0;
    double measured = 0.0;
    // Whether the lanes are still the group's own (nothing compacted yet).
    const bool own = set.Z0 == group.z[0]->data;
    for (int c = 0; c < m; c++) {
      keep[c] = false;
      if (!set.active[c])
        continue;
      const double del = SqrtOrZero(sum_change[c] / n);
      if (!std::isfinite(del))
        return NLS_CONV_FAILURE;
      bool accepted = false;
      if (iter == 0) {
        accepted = del * s->conv_rate * (growth > 1.0 ? growth : 1.0) <= tol;
      } else {
        const double rate = del_prev[c] > 0.0 ? del / del_prev[c] : 0.0;
        measured = rate > measured ? rate : measured;
        accepted = del * rate <= tol;
      }
      keep[c] = !accepted;
      if (!accepted) {
        del_prev[c] = del;
        kept += 1;
        continue;
      }
      const double norm = SqrtOrZero(sum_next[c] / n);
      if (!std::isfinite(norm))
        return NLS_CONV_FAILURE;
      *largest = norm > *largest ? norm : *largest;
      if (own && iter == 0)
        continue;  // the whole block is taken below once all lanes are known
      const double* from = iter == 0 ? D : X;
      double* e = group.corr->data + set.lane[c];
      for (int i = 0; i < n; i++)
        e[static_cast<long>(i) * group.stride] = from[static_cast<long>(i) * st + c];
    }
    if (own && iter == 0) {
      // The first steps of the lanes accepted (those still open are overwritten later).
      double* corr = group.corr->data;
      for (long e = 0; e < block; e++)
        corr[e] = D[e];
    }
    if (iter == 1) {
      s->conv_rate = measured;
      s->rate_gamma = gamma;
    }
    if (kept == 0)
      return NLS_CONVERGED;
    if (iter == 0) {
      // The lanes still open take their first step as their iterate.
      for (long e = 0; e < block; e++)
        E[e] = D[e];
    }
    const int next_st = (kept + 3) / 4 * 4;
    if (next_st < st) {
      int to = 0;
      for (int c = 0; c < m; c++) {
        if (keep[c])
          del_prev[to++] = del_prev[c];
      }
      // The residual and its solve are made afresh after the first step.
      if (iter == 0)
        compact_set(s, &set, n, keep, {F, E});
      else
        compact_set(s, &set, n, keep, {F, B, D, E});
    } else {
      for (int c = 0; c < m; c++)
        set.active[c] = keep[c];
    }
  }
  // The lanes passed over take no part in GMRES: with a residual of 0 they are done at once.
  for (int c = 0; c < set.count; c++) {
    if (set.active[c])
      continue;
    for (int i = 0; i < n; i++) {
      B[static_cast<long>(i) * set.stride + c] = 0.0;
      D[static_cast<long>(i) * set.stride + c] = 0.0;
    }
  }
  return gmres_lanes(mem, s, group, set, F, B, D, E, y, largest);
}

// correct_lanes_body in the widest form the processor has (the same bits either way).
int correct_lanes_sse2(IntegratorState* mem, SensitivityState* s, const SensGroup& group, Vector* y,
                       double* largest) {
  return correct_lanes_body(mem, s, group, y, largest);
}

__attribute__((target("avx2"))) int correct_lanes_avx2(IntegratorState* mem, SensitivityState* s,
                                                       const SensGroup& group, Vector* y,
                                                       double* largest) {
  return correct_lanes_body(mem, s, group, y, largest);
}

}  // namespace

// compute_weights_body in the widest form the processor has (the same bits either way).
void compute_weights(IntegratorState* mem) {
  const bool avx2 = CpuHasAvx2();
  if (avx2)
    compute_weights_avx2(mem);
  else
    compute_weights_sse2(mem);
}

int correct_lanes(IntegratorState* mem, SensitivityState* s, const SensGroup& group, Vector* y,
                  double* largest) {
  const bool avx2 = CpuHasAvx2();
  return avx2 ? correct_lanes_avx2(mem, s, group, y, largest)
              : correct_lanes_sse2(mem, s, group, y, largest);
}

// The largest weighted rms norm over a group's lanes of the block x (its own weights).
double largest_lane_norm(const SensGroup& group, int n, const double* x) {
  LaneSet set;
  set.count = group.count;
  set.stride = group.stride;
  set.Wt = group.ewt->data;
  double sums[SENS_LANES];
  lane_sums(set, n, x, x, sums);
  double largest = 0.0;
  for (int c = 0; c < group.count; c++) {
    const double norm = SqrtOrZero(sums[c] / static_cast<double>(n));
    if (norm > largest)
      largest = norm;
  }
  return largest;
}
