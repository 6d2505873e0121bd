// selection.cpp — choice of the next step size and order after a successful step.
// For the current order (and, when an order change is due, for the orders one below and one
// above) it estimates the factor by which the step could grow with the local error still within
// tolerance, 1/((bias*error)^(1/(order+1)) + 1e-6), and takes the largest. Small gains are not
// taken, growth is capped and the upper limit on |h| respected; the choice is applied at the start
// of the next step.
#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kBiasSameOrLower = 6.0;
constexpr double kBiasHigher = 10.0;
constexpr double kRootOffset = 1e-6;
constexpr double kGrowthThreshold = 1.5;  // smaller gains are not taken
constexpr double kGrowthCap = 10.0;       // cap on the growth of the step after the next one

}  // namespace

double lower_order_gain(IntegratorState* mem) {
  if (mem->order == 1)
    return 0.0;
  double norm = VecWeightedRms(mem->history[mem->order], mem->ewt);
  if (mem->sens_hooks != nullptr && mem->sens_hooks->top_norm != nullptr)
    norm = max_of(norm, mem->sens_hooks->top_norm(mem));
  const double ddn = norm / mem->test_coef[1];
  return 1.0 / (PowReal(kBiasSameOrLower * ddn, 1.0 / mem->order) + kRootOffset);
}

double raise_order_gain(IntegratorState* mem) {
  if (mem->order == mem->max_order)
    return 0.0;
  const double cquot = (mem->test_coef[5] / mem->saved_test_coef5) *
                       PowInt(mem->h / mem->step_history[2], mem->coef_count);
  VecCombine(1.0, mem->correction, -cquot, mem->history[mem->max_order], mem->scratch);
  double norm = VecWeightedRms(mem->scratch, mem->ewt);
  if (mem->sens_hooks != nullptr && mem->sens_hooks->raise_norm != nullptr)
    norm = max_of(norm, mem->sens_hooks->raise_norm(mem, cquot));
  const double dup = norm / mem->test_coef[3];
  return 1.0 / (PowReal(kBiasHigher * dup, 1.0 / (mem->coef_count + 1)) + kRootOffset);
}

void select_order(IntegratorState* mem, double g1, double g0, double g2) {
  double gm = g0 > g2 ? g0 : g2;
  if (g1 > gm)
    gm = g1;
  if (gm < kGrowthThreshold) {
    mem->step_ratio = 1;
    mem->next_order = mem->order;
  } else if (gm == g0) {
    mem->step_ratio = g0;
    mem->next_order = mem->order;
  } else if (gm == g1) {
    mem->step_ratio = g1;
    mem->next_order = mem->order - 1;
  } else {
    mem->step_ratio = g2;
    mem->next_order = mem->order + 1;
    // adjust_order builds the new top history slot of BDF from this correction.
    VecMulScalar(1.0, mem->correction, mem->history[mem->max_order]);
    if (mem->sens_hooks != nullptr)
      mem->sens_hooks->save_raise(mem);
  }
}

void finish_step_ratio(IntegratorState* mem) {
  if (mem->step_ratio < kGrowthThreshold) {
    mem->step_ratio = 1;
    mem->next_h = mem->h;
  } else {
    mem->step_ratio = min_of(mem->step_ratio, mem->step_ratio_max);
    mem->step_ratio =
        mem->step_ratio / max_of(1.0, abs_of(mem->h) * mem->hmax_inv * mem->step_ratio);
    mem->next_h = mem->h * mem->step_ratio;
  }
  mem->step_ratio_max = kGrowthCap;
}

void choose_next_step(IntegratorState* mem, double dsm) {
  if (mem->step_ratio_max == 1) {
    // The step needed a retry: keep size and order for the next one.
    mem->order_wait = max_of(mem->order_wait, 2);
    mem->next_order = mem->order;
    mem->next_h = mem->h;
    mem->step_ratio = 1;
    mem->step_ratio_max = kGrowthCap;
    return;
  }
  const double gain_q =
      1.0 / (PowReal(kBiasSameOrLower * dsm, 1.0 / mem->coef_count) + kRootOffset);
  if (mem->order_wait != 0) {
    mem->step_ratio = gain_q;
    mem->next_order = mem->order;
  } else {
    mem->order_wait = 2;
    const double g1 = lower_order_gain(mem);
    const double g2 = raise_order_gain(mem);
    select_order(mem, g1, gain_q, g2);
  }
  finish_step_ratio(mem);
}
