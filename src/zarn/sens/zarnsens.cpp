// zarnsens.cpp — forward sensitivities attached to Zarn through its module hooks: one Nordsieck
// array per parameter moved with the state's history, the staggered corrector with the state's
// Newton matrix, the sensitivities' error weights, and their interpolation. The arrays of up to
// SENS_LANES parameters are held together in lanes (component i of lane c at [i * stride + c]),
// so that the operations on them are a few passes over long vectors, and the correctors of a
// group work on its blocks directly.
#include "zarn/sens/zarnsens.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <new>

#include "base/cpu.h"
#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kDkyFuzzScale = 100.0;
// GMRES iterations of one sensitivity corrector at most (each one solve with the state's factors
// and one sensitivity right-hand side).
constexpr int kMaxSensIters = 10;
// The bound on the sensitivity correctors relative to the state corrector's own (test_coef[4]).
// Under full error control the corrections take part in the error test and the order selection,
// so their linear systems are solved a decade further (as a Krylov solver solves the state's
// Newton systems well below what the Newton iteration accepts): their residual error would
// otherwise reach the error estimates, fail error tests and keep the steps small. Under state
// error control they ride on the state's steps, and the state corrector's bound is enough.
constexpr double kFullControlTolerance = 0.1;
// How far a Krylov vector is stretched beyond the sensitivity's size for its product with J.
constexpr double kJtimesScale = 1e8;

// The arrays of parameters first .. first + count - 1 in lanes of stride (count rounded up to a
// multiple of 4): the Nordsieck slots, the error weights, the absolute tolerances and the
// corrections, Vectors of N * stride elements. The padding lanes hold 0.0, and 1.0 in the
// tolerances (so that their weights are finite).
struct SensGroup {
  int first = 0;
  int count = 0;
  int stride = 0;
  Vector** z = nullptr;  // the slots
  Vector* ewt = nullptr;
  Vector* atol = nullptr;
  Vector* corr = nullptr;
};

struct SensitivityState {
  int ns = 0;
  int slots = 0;  // max_order + 1 history slots per parameter
  int groups = 0;
  SensGroup* group = nullptr;
  SensRhsFn fS = nullptr;
  SensRhsLanesFn fS_lanes = nullptr;
  void* data = nullptr;
  bool rhs_uses_ydot = true;
  bool fy_current = false;  // fy holds f at this step's corrected solution
  int error_control = SENS_ERRCON_FULL;
  bool scale_solves = true;
  // One parameter's slots 0 and 1, weights and correction, taken out of its group for
  // correct_one.
  Vector* one_z0 = nullptr;
  Vector* one_z1 = nullptr;
  Vector* one_w = nullptr;
  Vector* one_e = nullptr;
  Vector* fy = nullptr;       // f at the state's corrected solution
  Vector* current = nullptr;  // the sensitivity iterate
  Vector* rhs = nullptr;      // the sensitivity right-hand side there
  Vector* work = nullptr;
  Vector** krylov = nullptr;     // GMRES: 2 * kMaxSensIters + 1 (the basis, then the
                                 // preconditioned vectors)
  double* hessenberg = nullptr;  // (kMaxSensIters + 1) * kMaxSensIters
  double* residuals = nullptr;   // kMaxSensIters + 1
  double* givens = nullptr;      // 2 * kMaxSensIters
  // Blocks of N * stride (the widest group's) for the correctors in lanes (with fS_lanes) and as
  // work space: the iterate's sensitivities, fS there, the iterate, the linear solver's work.
  int stride = 0;
  double* lane_x = nullptr;
  double* lane_r = nullptr;
  double* lane_e = nullptr;
  double* lane_work = nullptr;
  double* lane_f = nullptr;       // with fS_lanes: fS(z[0]) of the correctors' lanes
  double* lane_b = nullptr;       //   the residuals of their iterates
  double* lane_d = nullptr;       //   M^-1 times them
  double* lane_krylov = nullptr;  //   their GMRES vectors: 2 * kMaxSensIters + 1 blocks
  double* lane_z0 = nullptr;      //   the slots 0 and 1 and the weights of the lanes kept
  double* lane_z1 = nullptr;
  double* lane_wt = nullptr;
  // The contraction of the plain iteration with the current Newton matrix, measured by earlier
  // correctors (correct_one's first GMRES step, or the ratio of the first two plain steps in
  // lanes; 1 until measured after each setup), and the setup it belongs to.
  double conv_rate = 1.0;
  int rate_setup = -1;
  double rate_gamma = 0.0;  // gamma when conv_rate was measured
  SensCounters counters;
};

SensitivityState* sens_state(const IntegratorState* mem) {
  return static_cast<SensitivityState*>(mem->sens_mem);
}

// The bound of the sensitivity correctors: on their change (the plain iteration) or their
// residual (GMRES), in their weighted rms norm.
double corrector_bound(const IntegratorState* mem, const SensitivityState* s) {
  const double bound = mem->test_coef[4];
  return s->error_control == SENS_ERRCON_FULL ? kFullControlTolerance * bound : bound;
}

SensGroup& group_of(const SensitivityState* s, int j) {
  return s->group[j / SENS_LANES];
}

// Lane `lane` of a block of stride lanes into v, and back.
void lane_to_vector(const double* block, int stride, int lane, Vector* v) {
  for (int i = 0; i < v->length; i++)
    v->data[i] = block[static_cast<long>(i) * stride + lane];
}

void vector_to_lane(const Vector* v, double* block, int stride, int lane) {
  for (int i = 0; i < v->length; i++)
    block[static_cast<long>(i) * stride + lane] = v->data[i];
}

void release_vector_array(Vector** v, long count) {
  if (v == nullptr)
    return;
  for (long i = 0; i < count; i++) {
    if (v[i] != nullptr)
      VecDestroy(v[i]);
  }
  delete[] v;
}

void release_state(SensitivityState* s) {
  for (int g = 0; s->group != nullptr && g < s->groups; g++) {
    SensGroup& group = s->group[g];
    release_vector_array(group.z, s->slots);
    for (Vector* v : {group.ewt, group.atol, group.corr}) {
      if (v != nullptr)
        VecDestroy(v);
    }
  }
  delete[] s->group;
  release_vector_array(s->krylov, 2 * kMaxSensIters + 1);
  delete[] s->hessenberg;
  delete[] s->residuals;
  delete[] s->givens;
  delete[] s->lane_x;
  delete[] s->lane_r;
  delete[] s->lane_e;
  delete[] s->lane_work;
  delete[] s->lane_f;
  delete[] s->lane_b;
  delete[] s->lane_d;
  delete[] s->lane_krylov;
  delete[] s->lane_z0;
  delete[] s->lane_z1;
  delete[] s->lane_wt;
  for (Vector* v : {s->fy, s->current, s->rhs, s->work, s->one_z0, s->one_z1, s->one_w, s->one_e}) {
    if (v != nullptr)
      VecDestroy(v);
  }
  delete s;
}

// An array of count Vectors of length n, all made, or null (nothing left allocated).
Vector** make_vector_array(long count, int n, void* context) {
  Vector** v = new (std::nothrow) Vector*[static_cast<std::size_t>(count)];
  if (v == nullptr)
    return nullptr;
  for (long i = 0; i < count; i++)
    v[i] = nullptr;
  for (long i = 0; i < count; i++) {
    v[i] = VecCreate(n, context);
    if (v[i] == nullptr) {
      release_vector_array(v, count);
      return nullptr;
    }
  }
  return v;
}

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

// compute_weights_body in the widest form the processor has (the same bits either way).
void compute_weights(IntegratorState* mem) {
  const bool avx2 = CpuHasAvx2();
  if (avx2)
    compute_weights_avx2(mem);
  else
    compute_weights_sse2(mem);
}

void hook_first_step(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    VecMulScalar(mem->h, s->group[g].z[1], s->group[g].z[1]);
}

void hook_predict(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    zarn_history_predict(mem->order, s->group[g].z);
}

void hook_restore(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    zarn_history_restore(mem->order, s->group[g].z);
}

void hook_rescale(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    zarn_history_rescale(mem->order, mem->step_ratio, s->group[g].z);
}

void hook_adjust_order(IntegratorState* mem, int change, double a2) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    zarn_history_adjust_order(mem, change, a2, s->group[g].z);
}

// Solves (I - gamma J) x = b in place with the state's linear solver, b measured in the
// sensitivity's weights w: b is scaled so that its norm in the state's weights equals its norm in
// w, which makes a solver's tolerance (the Krylov solver's, in the state's weights) hold
// relative to the sensitivity's size, then scaled back. J*v products are taken at y with fy.
int solve_scaled(IntegratorState* mem, SensitivityState* s, Vector* b, const Vector* w, Vector* y) {
  if (!s->scale_solves)
    return mem->ls_solve(mem, b, y, s->fy);
  const double in_state = VecWeightedRms(b, mem->ewt);
  const double in_sens = VecWeightedRms(b, w);
  double scale = 1.0;
  if (in_state > 0.0 && in_sens > 0.0 && std::isfinite(in_state) && std::isfinite(in_sens))
    scale = in_sens / in_state;
  if (scale != 1.0)
    VecMulScalar(scale, b, b);
  const int r = mem->ls_solve(mem, b, y, s->fy);
  if (scale != 1.0)
    VecMulScalar(1.0 / scale, b, b);
  return r;
}

// M^-1 b in place through the linear solver's solve (solve_scaled). Returns 0 when b holds M^-1 b
// or an approximation of it (a recoverable result of the solver's own solve, such as the Krylov
// solver's slow convergence, still leaves one, which is all that the correctors need), < 0 for a
// failure that cannot be recovered from.
int approximate_solve(IntegratorState* mem, SensitivityState* s, Vector* b, const Vector* w,
                      Vector* y) {
  const int r = solve_scaled(mem, s, b, w, y);
  return r < 0 ? r : 0;
}

// <x, y> in the weights w, scaled so that <x, x> is the square of the weighted rms norm.
double weighted_dot(const Vector* x, const Vector* y, const Vector* w) {
  double sum = 0.0;
  for (int i = 0; i < x->length; i++)
    sum += (x->data[i] * w->data[i]) * (y->data[i] * w->data[i]);
  return sum / x->length;
}

// The staggered corrector of parameter j at the state's corrected solution y. The corrector
// equation is linear in the correction e:
//   (I - gamma J) e = b,  b = gamma fS(z[0]) - z[1] / l[1],
// with J = J(y_n) applied through fS (J v from fS(z[0] + sigma v) - fS(z[0])). It is solved by
// GMRES preconditioned on the right with the state's Newton matrix M (its factors, or the Krylov
// solver; the identity under functional iteration), in the sensitivity's weights, until the
// weighted rms residual is at most corrector_bound (test_coef[4], the state corrector's own bound
// on its last change, a decade less under full error control). Its first iteration is the plain
// iteration e = M^-1 b; the further ones converge also where the iteration with M alone would not
// (a Jacobian several steps old). The preconditioner may vary between iterations (the Krylov
// solver), so the preconditioned vectors are kept (flexible GMRES). On convergence *norm is the
// weighted rms norm of e. z holds slots 0 and 1, w the weights, e receives the correction.
int correct_vectors(IntegratorState* mem, SensitivityState* s, int j, const Vector* const* z,
                    const Vector* w, Vector* e, Vector* y, double* norm) {
  const int maxl = kMaxSensIters;
  double* H = s->hessenberg;  // (maxl + 1) x maxl, column k at k * (maxl + 1)
  double* g = s->residuals;
  double* cs = s->givens;
  double* sn = s->givens + maxl;
  const double tol = corrector_bound(mem, s);

  // fS(z[0]) in s->rhs, then b.
  s->fS(mem->N, mem->tcur, y, s->fy, j, z[0], s->rhs, s->data);
  s->counters.rhs_evals += 1;
  Vector** V = s->krylov;
  Vector** Z = s->krylov + maxl + 1;

  // The first step is the plain iteration e = M^-1 b: taken at once when its size, times the
  // contraction of further steps (not capped at 1, as a fixed-point iteration with a large
  // gamma J can spread), is within the bound, which saves the product with J that GMRES would
  // need to go on. At least this one step is always made, however small b is.
  VecCombine(mem->gamma, s->rhs, -mem->inv_coef1, z[1], e);
  if (mem->iter == NEWTON) {
    const int r = approximate_solve(mem, s, e, w, y);
    s->counters.solves += 1;
    if (r < 0)
      return NLS_SOLVE_FAILED;
  }
  const double del = VecWeightedRms(e, w);
  if (!std::isfinite(del))
    return NLS_CONV_FAILURE;
  // The contraction grows with gamma (it is that of gamma times a Jacobian difference).
  const double growth = s->rate_gamma > 0.0 ? std::fabs(mem->gamma / s->rate_gamma) : 1.0;
  if (del * s->conv_rate * (growth > 1.0 ? growth : 1.0) <= tol) {
    *norm = del;
    return NLS_CONVERGED;
  }

  // GMRES from e = 0: V[0] = b / |b|, and Z[0] = M^-1 V[0] is the step just made, scaled.
  VecCombine(mem->gamma, s->rhs, -mem->inv_coef1, z[1], V[0]);
  const double beta = std::sqrt(weighted_dot(V[0], V[0], w));
  if (!std::isfinite(beta) || beta == 0.0)
    return NLS_CONV_FAILURE;
  VecMulScalar(1.0 / beta, V[0], V[0]);
  VecMulScalar(1.0 / beta, e, Z[0]);
  VecFill(0.0, e);
  g[0] = beta;
  int k = 0;
  bool converged = false;
  for (; k < maxl && !converged; k++) {
    // Z[k] = M^-1 V[k] (Z[0] is made above); V[k+1] = A Z[k] = Z[k] - gamma J Z[k].
    if (k > 0) {
      VecMulScalar(1.0, V[k], Z[k]);
      if (mem->iter == NEWTON) {
        const int r = approximate_solve(mem, s, Z[k], w, y);
        s->counters.solves += 1;
        if (r < 0)
          return NLS_SOLVE_FAILED;
      }
    }
    // J Z[k] = (fS(z[0] + sigma Z[k]) - fS(z[0])) / sigma, exact for the affine fS. Z[k] is of
    // the size of a tolerance, many orders below the sensitivity and below df/dp, so sigma makes
    // sigma Z[k] far larger than z[0]: the difference then loses no digits to the terms that
    // cancel (J z[0] + df/dp), whose rounding error is divided by sigma.
    const double znorm = VecWeightedRms(Z[k], w);
    const double snorm = VecWeightedRms(z[0], w);
    const double sigma = znorm > 0.0 ? kJtimesScale * (snorm > 1.0 ? snorm : 1.0) / znorm : 1.0;
    VecCombine(1.0, z[0], sigma, Z[k], s->current);
    s->fS(mem->N, mem->tcur, y, s->fy, j, s->current, s->work, s->data);
    s->counters.rhs_evals += 1;
    VecCombine(1.0 / sigma, s->work, -1.0 / sigma, s->rhs, s->work);
    VecCombine(1.0, Z[k], -mem->gamma, s->work, V[k + 1]);
    if (k == 0) {
      // The contraction of the plain iteration: the residual b - A M^-1 b that its first step
      // leaves, relative to b (V[0] has norm 1).
      VecCombine(1.0, V[0], -1.0, V[1], s->work);
      s->conv_rate = VecWeightedRms(s->work, w);
      s->rate_gamma = mem->gamma;
    }
    // Modified Gram-Schmidt, then the Givens rotations of the Hessenberg column.
    double* h = H + static_cast<long>(k) * (maxl + 1);
    for (int i = 0; i <= k; i++) {
      h[i] = weighted_dot(V[k + 1], V[i], w);
      VecCombine(1.0, V[k + 1], -h[i], V[i], V[k + 1]);
    }
    h[k + 1] = std::sqrt(weighted_dot(V[k + 1], V[k + 1], w));
    if (!std::isfinite(h[k + 1]))
      return NLS_CONV_FAILURE;
    if (h[k + 1] > 0.0)
      VecMulScalar(1.0 / h[k + 1], V[k + 1], V[k + 1]);
    for (int i = 0; i < k; i++) {
      const double a = cs[i] * h[i] + sn[i] * h[i + 1];
      h[i + 1] = -sn[i] * h[i] + cs[i] * h[i + 1];
      h[i] = a;
    }
    const double d = std::hypot(h[k], h[k + 1]);
    if (!(d > 0.0))
      return NLS_CONV_FAILURE;
    cs[k] = h[k] / d;
    sn[k] = h[k + 1] / d;
    h[k] = d;
    h[k + 1] = 0.0;
    g[k + 1] = -sn[k] * g[k];
    g[k] = cs[k] * g[k];

    converged = std::fabs(g[k + 1]) <= tol;
  }
  if (!converged)
    return NLS_CONV_FAILURE;
  // e = sum_i c_i Z[i] with H c = g (upper triangular, k columns).
  for (int i = k - 1; i >= 0; i--) {
    double sum = g[i];
    for (int m = i + 1; m < k; m++)
      sum -= H[static_cast<long>(m) * (maxl + 1) + i] * g[m];
    g[i] = sum / H[static_cast<long>(i) * (maxl + 1) + i];
  }
  for (int i = 0; i < k; i++)
    VecCombine(1.0, e, g[i], Z[i], e);
  *norm = VecWeightedRms(e, w);
  return std::isfinite(*norm) ? NLS_CONVERGED : NLS_CONV_FAILURE;
}

// correct_vectors for parameter j, its vectors taken out of its group and its correction put back.
int correct_one(IntegratorState* mem, SensitivityState* s, int j, Vector* y, double* norm) {
  const SensGroup& group = group_of(s, j);
  const int lane = j - group.first;
  lane_to_vector(group.z[0]->data, group.stride, lane, s->one_z0);
  lane_to_vector(group.z[1]->data, group.stride, lane, s->one_z1);
  lane_to_vector(group.ewt->data, group.stride, lane, s->one_w);
  const Vector* z[2] = {s->one_z0, s->one_z1};
  const int r = correct_vectors(mem, s, j, z, s->one_w, s->one_e, y, norm);
  if (r == NLS_CONVERGED)
    vector_to_lane(s->one_e, group.corr->data, group.stride, lane);
  return r;
}

// f at the state's corrected solution in fy, once per step's correctors.
void ensure_fy(IntegratorState* mem, SensitivityState* s, Vector* y) {
  if (s->fy_current)
    return;
  mem->f(mem->N, mem->tcur, y, s->fy, mem->rhs_data);
  mem->rhs_evals += 1;
  s->fy_current = true;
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

int correct_lanes(IntegratorState* mem, SensitivityState* s, const SensGroup& group, Vector* y,
                  double* largest) {
  const bool avx2 = CpuHasAvx2();
  return avx2 ? correct_lanes_avx2(mem, s, group, y, largest)
              : correct_lanes_sse2(mem, s, group, y, largest);
}

int hook_correct(IntegratorState* mem, double* dsm) {
  SensitivityState* s = sens_state(mem);
  if (mem->setup_count != s->rate_setup) {
    // A new Newton matrix: its contraction is not known yet.
    s->conv_rate = 1.0;
    s->rate_gamma = 0.0;
    s->rate_setup = mem->setup_count;
  }
  Vector* y = mem->yout;  // the state's corrected solution
  s->fy_current = false;
  const bool in_lanes = s->fS_lanes != nullptr && mem->iter == NEWTON;
  if (!in_lanes || s->rhs_uses_ydot)
    ensure_fy(mem, s, y);
  double largest = 0.0;
  for (int j = 0; j < s->ns;) {
    int r = NLS_CONVERGED;
    if (in_lanes) {
      const SensGroup& group = group_of(s, j);
      r = correct_lanes(mem, s, group, y, &largest);
      j += group.count;
    } else {
      double norm = 0.0;
      r = correct_one(mem, s, j, y, &norm);
      if (norm > largest)
        largest = norm;
      j += 1;
    }
    if (r != NLS_CONVERGED) {
      if (r == NLS_CONV_FAILURE)
        s->counters.conv_failures += 1;
      *dsm = 0.0;
      return r;
    }
  }
  *dsm = 0.0;
  if (s->error_control == SENS_ERRCON_FULL) {
    *dsm = largest / mem->test_coef[2];
    if (*dsm > 1 && mem->corr_norm / mem->test_coef[2] <= 1)
      s->counters.error_failures += 1;
  }
  return NLS_CONVERGED;
}

void hook_complete(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  const bool save = mem->order_wait == 1 && mem->order != mem->max_order;
  for (int g = 0; g < s->groups; g++) {
    const SensGroup& group = s->group[g];
    zarn_history_correct(mem->order, mem->method_coef, group.corr, group.z);
    if (save)
      VecMulScalar(1.0, group.corr, group.z[mem->max_order]);
  }
}

void hook_restart(IntegratorState* mem, const Vector* fy) {
  SensitivityState* s = sens_state(mem);
  for (int j = 0; j < s->ns; j++) {
    const SensGroup& group = group_of(s, j);
    const int lane = j - group.first;
    lane_to_vector(group.z[0]->data, group.stride, lane, s->one_z0);
    s->fS(mem->N, mem->tcur, mem->history[0], fy, j, s->one_z0, s->rhs, s->data);
    s->counters.rhs_evals += 1;
    VecMulScalar(mem->h, s->rhs, s->rhs);
    vector_to_lane(s->rhs, group.z[1]->data, group.stride, lane);
  }
}

void hook_weights(IntegratorState* mem) {
  compute_weights(mem);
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

double hook_top_norm(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  double largest = 0.0;
  for (int g = 0; g < s->groups; g++) {
    const SensGroup& group = s->group[g];
    const double norm = largest_lane_norm(group, mem->N, group.z[mem->order]->data);
    if (norm > largest)
      largest = norm;
  }
  return largest;
}

double hook_raise_norm(IntegratorState* mem, double cquot) {
  SensitivityState* s = sens_state(mem);
  double largest = 0.0;
  for (int g = 0; g < s->groups; g++) {
    const SensGroup& group = s->group[g];
    Vector difference{group.corr->length, s->lane_x};
    VecCombine(1.0, group.corr, -cquot, group.z[mem->max_order], &difference);
    const double norm = largest_lane_norm(group, mem->N, s->lane_x);
    if (norm > largest)
      largest = norm;
  }
  return largest;
}

void hook_save_raise(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  for (int g = 0; g < s->groups; g++)
    VecMulScalar(1.0, s->group[g].corr, s->group[g].z[mem->max_order]);
}

void hook_release(IntegratorState* mem) {
  SensitivityState* s = sens_state(mem);
  if (s != nullptr)
    release_state(s);
  mem->sens_mem = nullptr;
  mem->sens_hooks = nullptr;
}

constexpr ZarnSensHooks kHooksFull = {
    hook_first_step, hook_predict,    hook_restore, hook_rescale, hook_adjust_order,
    hook_correct,    hook_complete,   hook_restart, hook_weights, hook_top_norm,
    hook_raise_norm, hook_save_raise, hook_release};
// With state error control the sensitivities take no part in the order selection either.
constexpr ZarnSensHooks kHooksState = {
    hook_first_step, hook_predict,    hook_restore, hook_rescale, hook_adjust_order,
    hook_correct,    hook_complete,   hook_restart, hook_weights, nullptr,
    nullptr,         hook_save_raise, hook_release};

int init_failure(FILE* fp, int result, const char* text) {
  std::fprintf(fp, "ZarnSensInit-- %s\n\n", text);
  return result;
}

// Whether t lies within the last step (with ZarnDky's fuzz).
bool within_last_step(const IntegratorState* mem, double t) {
  const double tfuzz = kDkyFuzzScale * mem->unit_roundoff * (mem->tcur + mem->hu);
  const double tp = mem->tcur - mem->hu - tfuzz;
  const double tn1 = mem->tcur + tfuzz;
  return !((t - tp) * (t - tn1) > 0);
}

}  // namespace

int ZarnSensInit(void* zarn_mem, int Ns, SensRhsFn fS, void* sens_data, Vector* const* yS0,
                 const SensOptions* options) {
  if (zarn_mem == nullptr) {
    std::fprintf(stdout, "ZarnSensInit-- zarn_mem=NULL illegal.\n\n");
    return SENS_NULL_HANDLE;
  }
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  FILE* fp = mem->err_stream;
  const SensOptions defaults;
  const SensOptions& o = options != nullptr ? *options : defaults;
  if (mem->sens_hooks != nullptr)
    return init_failure(fp, SENS_ILLEGAL_INPUT, "Sensitivities are already attached.");
  if (mem->step_count > 0 || mem->first_step_chosen)
    return init_failure(fp, SENS_ILLEGAL_INPUT,
                        "The integrator has been advanced; attach before the first Zarn call.");
  if (Ns < 1) {
    std::fprintf(fp, "ZarnSensInit-- Ns=%d < 1 illegal.\n\n", Ns);
    return SENS_ILLEGAL_INPUT;
  }
  if (fS == nullptr)
    return init_failure(fp, SENS_ILLEGAL_INPUT, "fS=NULL illegal.");
  if (yS0 == nullptr)
    return init_failure(fp, SENS_ILLEGAL_INPUT, "yS0=NULL illegal.");
  for (int j = 0; j < Ns; j++) {
    if (yS0[j] == nullptr || yS0[j]->length != mem->N) {
      std::fprintf(fp, "ZarnSensInit-- yS0[%d] is missing or not of length N=%d.\n\n", j, mem->N);
      return SENS_ILLEGAL_INPUT;
    }
  }
  if (o.error_control != SENS_ERRCON_STATE && o.error_control != SENS_ERRCON_FULL) {
    std::fprintf(fp,
                 "ZarnSensInit-- error_control=%d illegal.\nThe legal values are "
                 "SENS_ERRCON_STATE=%d and SENS_ERRCON_FULL=%d.\n\n",
                 o.error_control, SENS_ERRCON_STATE, SENS_ERRCON_FULL);
    return SENS_ILLEGAL_INPUT;
  }
  for (int j = 0; o.pbar != nullptr && j < Ns; j++) {
    if (o.pbar[j] == 0.0 || !std::isfinite(o.pbar[j])) {
      std::fprintf(fp, "ZarnSensInit-- pbar[%d]=%g illegal: it must be finite and not 0.\n\n", j,
                   o.pbar[j]);
      return SENS_ILLEGAL_INPUT;
    }
  }
  for (int j = 0; o.abstol != nullptr && j < Ns; j++) {
    if (o.abstol[j] == nullptr || o.abstol[j]->length != mem->N) {
      std::fprintf(fp, "ZarnSensInit-- abstol[%d] is missing or not of length N=%d.\n\n", j,
                   mem->N);
      return SENS_ILLEGAL_INPUT;
    }
  }

  SensitivityState* s = new (std::nothrow) SensitivityState{};
  if (s == nullptr)
    return init_failure(fp, SENS_MEMORY_FAILED, "A memory request failed.");
  s->ns = Ns;
  s->slots = mem->max_order + 1;
  s->fS = fS;
  s->fS_lanes = o.fS_lanes;
  s->rhs_uses_ydot = o.rhs_uses_ydot != 0;
  s->data = sens_data;
  s->error_control = o.error_control;
  s->scale_solves = o.scale_solves != 0;
  void* context = mem->vector_context;
  const int n = mem->N;
  s->stride = ((Ns < SENS_LANES ? Ns : SENS_LANES) + 3) / 4 * 4;
  const long widest = static_cast<long>(n) * s->stride;
  if (widest > INT_MAX) {
    delete s;
    return init_failure(fp, SENS_MEMORY_FAILED, "A memory request failed.");
  }
  const int group_count = (Ns + SENS_LANES - 1) / SENS_LANES;
  s->group = new (std::nothrow) SensGroup[static_cast<std::size_t>(group_count)];
  bool groups_made = s->group != nullptr;
  if (groups_made)
    s->groups = group_count;
  for (int g = 0; groups_made && g < group_count; g++) {
    SensGroup& group = s->group[g];
    group.first = g * SENS_LANES;
    group.count = Ns - group.first < SENS_LANES ? Ns - group.first : SENS_LANES;
    group.stride = (group.count + 3) / 4 * 4;
    const int length = n * group.stride;
    group.z = make_vector_array(s->slots, length, context);
    group.ewt = VecCreate(length, context);
    group.atol = VecCreate(length, context);
    group.corr = VecCreate(length, context);
    groups_made = group.z != nullptr && group.ewt != nullptr && group.atol != nullptr &&
                  group.corr != nullptr;
    if (groups_made) {
      for (int k = 0; k < s->slots; k++)
        VecFill(0.0, group.z[k]);
      VecFill(1.0, group.atol);
      VecFill(0.0, group.corr);
    }
  }
  if (groups_made) {
    s->one_z0 = VecCreate(n, context);
    s->one_z1 = VecCreate(n, context);
    s->one_w = VecCreate(n, context);
    s->one_e = VecCreate(n, context);
  }
  if (s->one_e != nullptr && s->one_w != nullptr && s->one_z1 != nullptr && s->one_z0 != nullptr)
    s->krylov = make_vector_array(2 * kMaxSensIters + 1, n, context);
  if (s->krylov != nullptr) {
    s->hessenberg = new (std::nothrow) double[(kMaxSensIters + 1) * kMaxSensIters];
    s->residuals = new (std::nothrow) double[kMaxSensIters + 1];
    s->givens = new (std::nothrow) double[2 * kMaxSensIters];
  }
  if (s->givens != nullptr) {
    s->fy = VecCreate(n, context);
    s->current = VecCreate(n, context);
    s->rhs = VecCreate(n, context);
    s->work = VecCreate(n, context);
  }
  if (s->work != nullptr) {
    const std::size_t block = static_cast<std::size_t>(n) * static_cast<std::size_t>(s->stride);
    for (double** b : {&s->lane_x, &s->lane_r, &s->lane_e, &s->lane_work}) {
      *b = new (std::nothrow) double[block];
      if (*b != nullptr)
        std::fill(*b, *b + block, 0.0);
    }
    if (o.fS_lanes != nullptr) {
      s->lane_f = new (std::nothrow) double[block];
      s->lane_b = new (std::nothrow) double[block];
      s->lane_d = new (std::nothrow) double[block];
      s->lane_z0 = new (std::nothrow) double[block];
      s->lane_z1 = new (std::nothrow) double[block];
      s->lane_wt = new (std::nothrow) double[block];
      s->lane_krylov = new (std::nothrow) double[block * (2 * kMaxSensIters + 1)];
    }
  }
  const bool lanes_made = s->lane_x != nullptr && s->lane_r != nullptr && s->lane_e != nullptr &&
                          s->lane_work != nullptr &&
                          (o.fS_lanes == nullptr ||
                           (s->lane_f != nullptr && s->lane_b != nullptr && s->lane_d != nullptr &&
                            s->lane_krylov != nullptr && s->lane_z0 != nullptr &&
                            s->lane_z1 != nullptr && s->lane_wt != nullptr));
  if (!lanes_made || s->krylov == nullptr || s->hessenberg == nullptr || s->residuals == nullptr ||
      s->givens == nullptr || s->fy == nullptr || s->current == nullptr || s->rhs == nullptr ||
      s->work == nullptr) {
    release_state(s);
    return init_failure(fp, SENS_MEMORY_FAILED, "A memory request failed.");
  }

  // Absolute tolerances: given, or the state's divided by the parameter's magnitude.
  for (int j = 0; j < Ns; j++) {
    Vector* atol = s->one_w;
    if (o.abstol != nullptr) {
      VecMulScalar(1.0, o.abstol[j], atol);
    } else {
      const double p = o.pbar != nullptr ? std::fabs(o.pbar[j]) : 1.0;
      if (mem->itol == SS)
        VecFill(*static_cast<double*>(mem->abstol) / p, atol);
      else
        VecMulScalar(1.0 / p, static_cast<Vector*>(mem->abstol), atol);
    }
    const SensGroup& group = group_of(s, j);
    vector_to_lane(atol, group.atol->data, group.stride, j - group.first);
    if (!(VecMinimum(atol) > 0.0)) {
      release_state(s);
      std::fprintf(fp,
                   "ZarnSensInit-- Some sensitivity abstol component of parameter %d is not "
                   "above 0.0 (give positive absolute tolerances).\n\n",
                   j);
      return SENS_ILLEGAL_INPUT;
    }
  }

  // Slot 0 the initial sensitivities, slot 1 their derivative (scaled by h with the state's in
  // the first Zarn call): history[1] still holds f(t0, y0) unscaled.
  for (int j = 0; j < Ns; j++) {
    const SensGroup& group = group_of(s, j);
    const int lane = j - group.first;
    vector_to_lane(yS0[j], group.z[0]->data, group.stride, lane);
    fS(n, mem->tcur, mem->history[0], mem->history[1], j, yS0[j], s->rhs, sens_data);
    s->counters.rhs_evals += 1;
    vector_to_lane(s->rhs, group.z[1]->data, group.stride, lane);
  }
  mem->sens_mem = s;
  mem->sens_hooks = o.error_control == SENS_ERRCON_FULL ? &kHooksFull : &kHooksState;
  compute_weights(mem);
  return SENS_OK;
}

int ZarnSensDky(void* zarn_mem, double t, int k, int j, Vector* dky) {
  if (zarn_mem == nullptr) {
    std::fprintf(stdout, "ZarnSensDky-- zarn_mem=NULL illegal.\n\n");
    return SENS_NULL_HANDLE;
  }
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  SensitivityState* s = sens_state(mem);
  if (s == nullptr || mem->sens_hooks == nullptr) {
    std::fprintf(mem->err_stream, "ZarnSensDky-- No sensitivities attached.\n\n");
    return SENS_NOT_ATTACHED;
  }
  if (dky == nullptr || j < 0 || j >= s->ns || k < 0 || k > mem->order) {
    std::fprintf(mem->err_stream, "ZarnSensDky-- k=%d, j=%d or dky illegal.\n\n", k, j);
    return SENS_ILLEGAL_INPUT;
  }
  if (!within_last_step(mem, t)) {
    std::fprintf(mem->err_stream,
                 "ZarnSensDky-- t=%g illegal.\nt not in interval tcur-hu=%g to tcur=%g.\n\n", t,
                 mem->tcur - mem->hu, mem->tcur);
    return SENS_ILLEGAL_T;
  }
  const double sv = mem->h == 0 ? 0.0 : (t - mem->tcur) / mem->h;
  const SensGroup& group = group_of(s, j);
  Vector lanes{group.corr->length, s->lane_x};
  zarn_history_interpolate(mem, sv, k, group.z, &lanes);
  lane_to_vector(lanes.data, group.stride, j - group.first, dky);
  return SENS_OK;
}

int ZarnSensGet(void* zarn_mem, double t, Vector* const* yS) {
  if (zarn_mem == nullptr) {
    std::fprintf(stdout, "ZarnSensGet-- zarn_mem=NULL illegal.\n\n");
    return SENS_NULL_HANDLE;
  }
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  SensitivityState* s = sens_state(mem);
  if (s == nullptr || mem->sens_hooks == nullptr) {
    std::fprintf(mem->err_stream, "ZarnSensGet-- No sensitivities attached.\n\n");
    return SENS_NOT_ATTACHED;
  }
  if (yS == nullptr) {
    std::fprintf(mem->err_stream, "ZarnSensGet-- yS=NULL illegal.\n\n");
    return SENS_ILLEGAL_INPUT;
  }
  if (!within_last_step(mem, t)) {
    std::fprintf(mem->err_stream,
                 "ZarnSensGet-- t=%g illegal.\nt not in interval tcur-hu=%g to tcur=%g.\n\n", t,
                 mem->tcur - mem->hu, mem->tcur);
    return SENS_ILLEGAL_T;
  }
  const double sv = mem->h == 0 ? 0.0 : (t - mem->tcur) / mem->h;
  for (int g = 0; g < s->groups; g++) {
    const SensGroup& group = s->group[g];
    Vector lanes{group.corr->length, s->lane_x};
    zarn_history_interpolate(mem, sv, 0, group.z, &lanes);
    for (int c = 0; c < group.count; c++)
      lane_to_vector(lanes.data, group.stride, c, yS[group.first + c]);
  }
  return SENS_OK;
}

int ZarnSensGetCounters(void* zarn_mem, SensCounters* counters) {
  if (zarn_mem == nullptr || counters == nullptr)
    return SENS_NULL_HANDLE;
  const IntegratorState* mem = static_cast<const IntegratorState*>(zarn_mem);
  const SensitivityState* s = sens_state(mem);
  if (s == nullptr)
    return SENS_NOT_ATTACHED;
  *counters = s->counters;
  return SENS_OK;
}
