// zarnsens.cpp — forward sensitivities attached to Zarn through its module hooks: one Nordsieck
// array per parameter moved with the state's history, the staggered corrector of one parameter
// with the state's Newton matrix, the attachment and the interpolation. The arrays of up to
// SENS_LANES parameters are held together in lanes (component i of lane c at [i * stride + c],
// zarnsens_state.h), so that the operations on them are a few passes over long vectors; the
// correctors of a group solved together are in zarnsens_lanes.cpp.
#include "zarn/sens/zarnsens.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <new>

#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/sens/zarnsens_lanes.h"
#include "zarn/sens/zarnsens_state.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kDkyFuzzScale = 100.0;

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
