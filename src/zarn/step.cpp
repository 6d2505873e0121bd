// step.cpp — one step of the integrator: predict from the Nordsieck history, correct by
// functional or Newton iteration, test the local error, and on failure undo the attempt exactly
// and retry with a smaller step (and, after repeated error-test failures, a lower order).
#include <cstdio>

#include "base/cpu.h"
#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr int kMaxConvFailures = 10;         // corrector failures per step
constexpr int kMaxErrorFailures = 7;         // error-test failures per step
constexpr int kMaxNonnegativeFailures = 20;  // steps rejected for a value below -abstol, per step
constexpr double kNonnegativeSafety = 0.9;   // of the part of the step that stays above -abstol
constexpr double kNonnegativeRatioMin = 0.1;
constexpr double kNonnegativeRatioMax = 0.5;
constexpr int kErrorFailuresBeforeDrop = 3;  // error-test failures before the order drops
constexpr double kHminFuzz = 1.000001;       // |h| at or below hmin*kHminFuzz counts as hmin
constexpr double kConvFailRatio = 0.25;      // step reduction after a corrector failure
constexpr double kErrorFailRatioMin = 0.1;   // lower bound of the reduction after an error failure
constexpr double kErrorFailRatioMax = 0.2;   // upper bound from the second error failure on
constexpr double kErrorBias = 6.0;
constexpr double kRootOffset = 1e-6;
constexpr double kRateDecay = 0.3;  // convergence-rate estimate decays at most this fast
constexpr double kDivergenceFactor = 2.0;
constexpr double kConvergenceScale = 1.0;
constexpr int kSetupMaxAge = 20;           // steps between linear-solver setups at most
constexpr double kSetupGammaChange = 0.3;  // relative change of gamma forcing a setup

bool at_hmin(const IntegratorState* mem) {
  return abs_of(mem->h) <= mem->hmin * kHminFuzz;
}

// Writes the trace line of a successful step when a trace stream is set.
void trace_step(const IntegratorState* mem) {
  if (mem->trace == nullptr)
    return;
  std::fprintf(mem->trace, "%d %.17g %.17g %d %d %d %d %d %d\n", mem->step_count, mem->tcur,
               mem->hu, mem->order_used, mem->rhs_evals, mem->setup_count, mem->newton_iter_count,
               mem->err_fail_count, mem->conv_fail_count);
}

}  // namespace

namespace {

// The Pascal-triangle passes of prediction (kSign +1) or its undoing (kSign -1) over the slots
// 0..kOrder, one component at a time: the same additions in the same order as slot-by-slot passes
// (so the same bits), with the component's slots held in registers instead of a pass over the
// arrays per addition. W components at a time (the element-wise additions of a vector type, with
// the bits of the scalar ones), then the last ones alone.
template <int kOrder, int kSign, int W>
__attribute__((always_inline)) inline void pascal_passes(Vector* const* z) {
  double* d[kOrder + 1];
  for (int j = 0; j <= kOrder; j++)
    d[j] = z[j]->data;
  const int n = z[0]->length;
  typedef double Group __attribute__((vector_size(sizeof(double) * W)));
  int i = 0;
  for (; i + W <= n; i += W) {
    Group c[kOrder + 1];
#pragma GCC unroll 16
    for (int j = 0; j <= kOrder; j++)
      __builtin_memcpy(&c[j], d[j] + i, sizeof(Group));
#pragma GCC unroll 16
    for (int k = 1; k <= kOrder; k++) {
#pragma GCC unroll 16
      for (int j = kOrder; j >= k; j--)
        c[j - 1] = kSign > 0 ? c[j - 1] + c[j] : c[j - 1] - c[j];
    }
#pragma GCC unroll 16
    for (int j = 0; j < kOrder; j++)
      __builtin_memcpy(d[j] + i, &c[j], sizeof(Group));
  }
  for (; i < n; i++) {
    double c[kOrder + 1];
    for (int j = 0; j <= kOrder; j++)
      c[j] = d[j][i];
    for (int k = 1; k <= kOrder; k++) {
      for (int j = kOrder; j >= k; j--)
        c[j - 1] = kSign > 0 ? c[j - 1] + c[j] : c[j - 1] - c[j];
    }
    for (int j = 0; j < kOrder; j++)
      d[j][i] = c[j];
  }
}

template <int kSign, int W>
__attribute__((always_inline)) inline void history_passes(int order, Vector* const* z) {
  switch (order) {
    case 1:
      pascal_passes<1, kSign, W>(z);
      break;
    case 2:
      pascal_passes<2, kSign, W>(z);
      break;
    case 3:
      pascal_passes<3, kSign, W>(z);
      break;
    case 4:
      pascal_passes<4, kSign, W>(z);
      break;
    case 5:
      pascal_passes<5, kSign, W>(z);
      break;
    case 6:
      pascal_passes<6, kSign, W>(z);
      break;
    case 7:
      pascal_passes<7, kSign, W>(z);
      break;
    case 8:
      pascal_passes<8, kSign, W>(z);
      break;
    case 9:
      pascal_passes<9, kSign, W>(z);
      break;
    case 10:
      pascal_passes<10, kSign, W>(z);
      break;
    case 11:
      pascal_passes<11, kSign, W>(z);
      break;
    case 12:
      pascal_passes<12, kSign, W>(z);
      break;
    default:
      for (int k = 1; k <= order; k++) {
        for (int j = order; j >= k; j--)
          VecCombine(1.0, z[j - 1], kSign > 0 ? 1.0 : -1.0, z[j], z[j - 1]);
      }
      break;
  }
}

// z[j] = l[j] e + z[j], W components at a time; has the bits of z[j] + e for l[j] = 1 and of
// z[j] - e for l[j] = -1.
template <int W>
__attribute__((always_inline)) inline void history_correct(int order, const double* l,
                                                           const Vector* e, Vector* const* z) {
  double* d[ZARN_ADAMS_MAX_ORDER + 1];
  for (int j = 0; j <= order; j++)
    d[j] = z[j]->data;
  const double* ed = e->data;
  const int n = e->length;
  typedef double Group __attribute__((vector_size(sizeof(double) * W)));
  int i = 0;
  for (; i + W <= n; i += W) {
    Group ei;
    __builtin_memcpy(&ei, ed + i, sizeof(Group));
    for (int j = 0; j <= order; j++) {
      Group c;
      __builtin_memcpy(&c, d[j] + i, sizeof(Group));
      c = l[j] * ei + c;
      __builtin_memcpy(d[j] + i, &c, sizeof(Group));
    }
  }
  for (; i < n; i++) {
    for (int j = 0; j <= order; j++)
      d[j][i] = l[j] * ed[i] + d[j][i];
  }
}

// The history operations in the widest form the processor has (the same bits every way): two
// components at a time in SSE2, four in AVX2.
template <int kSign>
void history_passes_sse2(int order, Vector* const* z) {
  history_passes<kSign, 2>(order, z);
}

template <int kSign>
__attribute__((target("avx2"))) void history_passes_avx2(int order, Vector* const* z) {
  history_passes<kSign, 4>(order, z);
}

void history_correct_sse2(int order, const double* l, const Vector* e, Vector* const* z) {
  history_correct<2>(order, l, e, z);
}

__attribute__((target("avx2"))) void history_correct_avx2(int order, const double* l,
                                                          const Vector* e, Vector* const* z) {
  history_correct<4>(order, l, e, z);
}

}  // namespace

void zarn_history_predict(int order, Vector* const* z) {
  if (CpuHasAvx2())
    history_passes_avx2<1>(order, z);
  else
    history_passes_sse2<1>(order, z);
}

void zarn_history_restore(int order, Vector* const* z) {
  if (CpuHasAvx2())
    history_passes_avx2<-1>(order, z);
  else
    history_passes_sse2<-1>(order, z);
}

void zarn_history_correct(int order, const double* l, const Vector* e, Vector* const* z) {
  if (CpuHasAvx2())
    history_correct_avx2(order, l, e, z);
  else
    history_correct_sse2(order, l, e, z);
}

void zarn_history_rescale(int order, double ratio, Vector* const* z) {
  double factor = ratio;
  for (int j = 1; j <= order; j++) {
    VecMulScalar(factor, z[j], z[j]);
    factor *= ratio;
  }
}

void predict(IntegratorState* mem) {
  mem->tcur += mem->h;
  zarn_history_predict(mem->order, mem->history);
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->predict(mem);
}

void restore(IntegratorState* mem, double saved_t) {
  mem->tcur = saved_t;
  zarn_history_restore(mem->order, mem->history);
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->restore(mem);
}

void rescale(IntegratorState* mem) {
  zarn_history_rescale(mem->order, mem->step_ratio, mem->history);
  mem->h = mem->history_scale * mem->step_ratio;
  mem->history_scale = mem->h;
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->rescale(mem);
}

int functional_corrector(IntegratorState* mem) {
  mem->conv_rate = 1;
  int m = 0;
  double del_prev = 0;
  mem->f(mem->N, mem->tcur, mem->history[0], mem->scratch, mem->rhs_data);
  mem->rhs_evals += 1;
  VecFill(0.0, mem->correction);
  for (;;) {
    // New total correction (h*f(y) - history[1]) / l[1] and the new iterate.
    VecCombine(mem->h, mem->scratch, -1.0, mem->history[1], mem->scratch);
    VecMulScalar(mem->inv_coef1, mem->scratch, mem->scratch);
    VecCombine(1.0, mem->history[0], 1.0, mem->scratch, mem->yout);
    // Change of the correction in this iteration, then correction = scratch.
    VecCombine(1.0, mem->scratch, -1.0, mem->correction, mem->correction);
    const double del = VecWeightedRms(mem->correction, mem->ewt);
    VecMulScalar(1.0, mem->scratch, mem->correction);
    if (m > 0)
      mem->conv_rate = max_of(kRateDecay * mem->conv_rate, del / del_prev);
    const double dcon = del * min_of(kConvergenceScale, mem->conv_rate) / mem->test_coef[4];
    if (dcon <= 1) {
      mem->corr_norm = m == 0 ? del : VecWeightedRms(mem->correction, mem->ewt);
      return NLS_CONVERGED;
    }
    m += 1;
    if (m == mem->max_corr_iters || (m >= 2 && del > kDivergenceFactor * del_prev)) {
      return NLS_CONV_FAILURE;
    }
    del_prev = del;
    mem->f(mem->N, mem->tcur, mem->yout, mem->scratch, mem->rhs_data);
    mem->rhs_evals += 1;
  }
}

int newton_corrector(IntegratorState* mem, int attempt) {
  int convfail = attempt == AFTER_CONV_FAILURE ? CONVFAIL_OTHER : CONVFAIL_NONE;
  bool call_setup = false;
  if (mem->ls_setup_active) {
    call_setup = attempt == AFTER_CONV_FAILURE || attempt == AFTER_ERROR_FAILURE ||
                 mem->step_count == 0 || mem->step_count >= mem->setup_step + kSetupMaxAge ||
                 abs_of(mem->gamma_ratio - 1) > kSetupGammaChange;
  } else {
    mem->conv_rate = 1;
  }
  for (;;) {
    mem->f(mem->N, mem->tcur, mem->history[0], mem->rhs_scratch, mem->rhs_data);
    mem->rhs_evals += 1;
    if (call_setup) {
      const int r = mem->ls_setup(mem, convfail, mem->history[0], mem->rhs_scratch,
                                  &mem->jac_current, mem->correction, mem->yout, mem->scratch);
      mem->setup_count += 1;
      mem->conv_rate = 1;
      mem->gamma_ratio = 1;
      mem->gamma_prev = mem->gamma;
      mem->setup_step = mem->step_count;
      call_setup = false;
      if (r < 0)
        return NLS_SETUP_FAILED;
      if (r > 0)
        return NLS_CONV_FAILURE;
    }
    VecFill(0.0, mem->correction);
    VecMulScalar(1.0, mem->history[0], mem->yout);
    const int r = newton_iteration(mem);
    if (r != NLS_RETRY)
      return r;
    call_setup = true;
    convfail = CONVFAIL_BAD_JACOBIAN;
  }
}

int newton_iteration(IntegratorState* mem) {
  int m = 0;
  double del_prev = 0;
  mem->newton_iters = 0;
  const bool can_retry = mem->ls_setup_active != 0;
  for (;;) {
    // Residual of the corrector equation: gamma*f(y) - (history[1]/l[1] + correction).
    VecCombine(mem->inv_coef1, mem->history[1], 1.0, mem->correction, mem->scratch);
    VecCombine(mem->gamma, mem->rhs_scratch, -1.0, mem->scratch, mem->scratch);
    const int r = mem->ls_solve(mem, mem->scratch, mem->yout, mem->rhs_scratch);
    mem->newton_iter_count += 1;
    if (r < 0)
      return NLS_SOLVE_FAILED;
    if (r > 0)
      return mem->jac_current == 0 && can_retry ? NLS_RETRY : NLS_CONV_FAILURE;
    const double del = VecWeightedRms(mem->scratch, mem->ewt);
    VecCombine(1.0, mem->correction, 1.0, mem->scratch, mem->correction);
    VecCombine(1.0, mem->history[0], 1.0, mem->correction, mem->yout);
    if (m > 0)
      mem->conv_rate = max_of(kRateDecay * mem->conv_rate, del / del_prev);
    const double dcon = del * min_of(kConvergenceScale, mem->conv_rate) / mem->test_coef[4];
    if (dcon <= 1) {
      mem->corr_norm = m == 0 ? del : VecWeightedRms(mem->correction, mem->ewt);
      mem->jac_current = 0;
      return NLS_CONVERGED;
    }
    m += 1;
    mem->newton_iters = m;
    if (m == mem->max_corr_iters || (m >= 2 && del > kDivergenceFactor * del_prev)) {
      return mem->jac_current == 0 && can_retry ? NLS_RETRY : NLS_CONV_FAILURE;
    }
    del_prev = del;
    mem->f(mem->N, mem->tcur, mem->yout, mem->rhs_scratch, mem->rhs_data);
    mem->rhs_evals += 1;
  }
}

void complete_step(IntegratorState* mem) {
  mem->hu = mem->h;
  mem->order_used = mem->order;
  mem->step_count += 1;
  for (int i = mem->order; i >= 2; i--)
    mem->step_history[i] = mem->step_history[i - 1];
  if (mem->order == 1 && mem->step_count > 1)
    mem->step_history[2] = mem->step_history[1];
  mem->step_history[1] = mem->h;
  zarn_history_correct(mem->order, mem->method_coef, mem->correction, mem->history);
  mem->order_wait -= 1;
  if (mem->order_wait == 1 && mem->order != mem->max_order) {
    // Kept for the order-raise test of the next step.
    VecMulScalar(1.0, mem->correction, mem->history[mem->max_order]);
    mem->saved_test_coef5 = mem->test_coef[5];
  }
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->complete(mem);
}

// The absolute tolerance of component i.
double absolute_tolerance(const IntegratorState* mem, int i) {
  return mem->itol == SS ? *static_cast<const double*>(mem->abstol)
                         : static_cast<const Vector*>(mem->abstol)->data[i];
}

// The value of component i at the start of the step, from the predicted history: the
// restoring of zarn_history_restore on that component alone, with the same operations.
double start_value(const IntegratorState* mem, int i) {
  double c[ZARN_ADAMS_MAX_ORDER + 1];
  for (int j = 0; j <= mem->order; j++)
    c[j] = mem->history[j]->data[i];
  for (int k = 1; k <= mem->order; k++) {
    for (int j = mem->order; j >= k; j--)
      c[j - 1] = c[j - 1] - c[j];
  }
  return c[0];
}

// Whether the corrected values (yout) fall below minus their absolute tolerance in a component
// whose value at the start of the step was not. Returns the step ratio that keeps the straight
// line from the start value to yout above -abstol in every such component, times
// kNonnegativeSafety, within [kNonnegativeRatioMin, kNonnegativeRatioMax]; 0 when no component
// falls below.
double nonnegative_ratio(const IntegratorState* mem) {
  double ratio = 0.0;
  for (int i = 0; i < mem->N; i++) {
    const double floor = -absolute_tolerance(mem, i);
    const double y_new = mem->yout->data[i];
    if (!(y_new < floor))
      continue;
    const double y_old = start_value(mem, i);
    if (y_old < floor)
      continue;
    const double part = kNonnegativeSafety * (y_old - floor) / (y_old - y_new);
    const double r = min_of(max_of(part, kNonnegativeRatioMin), kNonnegativeRatioMax);
    ratio = ratio == 0.0 ? r : min_of(ratio, r);
  }
  return ratio;
}

int take_step(IntegratorState* mem) {
  const double t_start = mem->tcur;
  int conv_failures = 0;
  int error_failures = 0;
  int nonnegative_failures = 0;
  int attempt = FIRST_ATTEMPT;

  // Apply the size (and order) chosen after the previous step.
  if (mem->step_count > 0 && mem->next_h != mem->h) {
    if (mem->next_order != mem->order) {
      adjust_order(mem, mem->next_order - mem->order);
      mem->order = mem->next_order;
      mem->coef_count = mem->order + 1;
      mem->order_wait = mem->order + 1;
    }
    rescale(mem);
  }

  double dsm = 0;
  for (;;) {
    predict(mem);
    set_method_coefficients(mem);
    mem->inv_coef1 = 1.0 / mem->method_coef[1];
    mem->gamma = mem->h * mem->inv_coef1;
    if (mem->step_count == 0)
      mem->gamma_prev = mem->gamma;
    mem->gamma_ratio = mem->step_count > 0 ? mem->gamma / mem->gamma_prev : 1.0;

    int nflag =
        mem->iter == FUNCTIONAL ? functional_corrector(mem) : newton_corrector(mem, attempt);
    if (nflag != NLS_CONVERGED)
      mem->conv_fail_count += 1;
    if (nflag == NLS_CONVERGED) {
      dsm = mem->corr_norm / mem->test_coef[2];
      // With the state's error test passed, an attached module corrects its own arrays with the
      // same Newton matrix; its failure counts as a corrector failure of the step, and its share
      // of the error test (when it takes part) can fail the test.
      if (dsm <= 1 && mem->sens_hooks != nullptr) {
        double dsm_sens = 0.0;
        nflag = mem->sens_hooks->correct(mem, &dsm_sens);
        if (dsm_sens > dsm)
          dsm = dsm_sens;
      }
    }
    if (nflag != NLS_CONVERGED) {
      restore(mem, t_start);
      if (nflag == NLS_SETUP_FAILED)
        return STEP_SETUP_FAILED;
      if (nflag == NLS_SOLVE_FAILED)
        return STEP_SOLVE_FAILED;
      conv_failures += 1;
      mem->step_ratio_max = 1;
      if (at_hmin(mem) || conv_failures == kMaxConvFailures)
        return STEP_CONVERGENCE_FAILED;
      mem->step_ratio = max_of(kConvFailRatio, mem->hmin / abs_of(mem->h));
      attempt = AFTER_CONV_FAILURE;
      rescale(mem);
      continue;
    }

    // The constraint test, after the error test: a step that takes a value below minus its
    // absolute tolerance is rejected and retried smaller, as after a failed error test.
    if (dsm <= 1 && mem->nonnegative != 0) {
      const double ratio = nonnegative_ratio(mem);
      if (ratio > 0.0) {
        nonnegative_failures += 1;
        mem->nonnegative_fail_count += 1;
        attempt = AFTER_ERROR_FAILURE;
        restore(mem, t_start);
        if (at_hmin(mem) || nonnegative_failures == kMaxNonnegativeFailures)
          return STEP_ERROR_TEST_FAILED;
        mem->step_ratio_max = 1;
        mem->step_ratio = max_of(ratio, mem->hmin / abs_of(mem->h));
        rescale(mem);
        continue;
      }
    }
    if (dsm <= 1)
      break;

    error_failures += 1;
    mem->err_fail_count += 1;
    attempt = AFTER_ERROR_FAILURE;
    restore(mem, t_start);
    if (at_hmin(mem) || error_failures == kMaxErrorFailures)
      return STEP_ERROR_TEST_FAILED;
    mem->step_ratio_max = 1;
    if (error_failures <= kErrorFailuresBeforeDrop) {
      mem->step_ratio = 1.0 / (PowReal(kErrorBias * dsm, 1.0 / mem->coef_count) + kRootOffset);
      mem->step_ratio =
          max_of(max_of(mem->step_ratio, mem->hmin / abs_of(mem->h)), kErrorFailRatioMin);
      if (error_failures >= 2)
        mem->step_ratio = min_of(mem->step_ratio, kErrorFailRatioMax);
      rescale(mem);
    } else if (mem->order > 1) {
      mem->step_ratio = max_of(kErrorFailRatioMin, mem->hmin / abs_of(mem->h));
      adjust_order(mem, -1);
      mem->coef_count = mem->order;
      mem->order -= 1;
      mem->order_wait = mem->coef_count;
      rescale(mem);
    } else {
      // At order 1 the history restarts from y and h*f(y) instead of being rescaled.
      mem->step_ratio = max_of(kErrorFailRatioMin, mem->hmin / abs_of(mem->h));
      mem->h *= mem->step_ratio;
      mem->history_scale = mem->h;
      mem->order_wait = 10;
      mem->f(mem->N, mem->tcur, mem->history[0], mem->scratch, mem->rhs_data);
      mem->rhs_evals += 1;
      VecMulScalar(mem->h, mem->scratch, mem->history[1]);
      if (mem->sens_hooks != nullptr)
        mem->sens_hooks->restart(mem, mem->scratch);
    }
  }

  complete_step(mem);
  if (mem->nonnegative != 0) {
    // Values the test let pass between -abstol and 0 are set to 0, within the tolerance: left
    // negative, they would drive the species they react with (mass action of a negative amount)
    // below the floor too, however small the steps.
    double* y = mem->history[0]->data;
    for (int i = 0; i < mem->N; i++) {
      if (y[i] < 0.0)
        y[i] = 0.0;
    }
  }
  choose_next_step(mem, dsm);
  trace_step(mem);
  return STEP_OK;
}
