// driver.cpp — the integration driver Zarn, the interpolation routine ZarnDky, the estimate of
// the first step size, and the messages of step failures. Zarn takes as many internal steps as
// the error control demands and answers at tout by interpolation from the history array; it never
// rewinds the integration.
#include <cmath>
#include <cstdio>

#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr int kFirstStepPasses = 4;
constexpr double kFirstStepLowerScale = 100.0;
constexpr double kFirstStepUpperFraction = 0.1;
constexpr double kDkyFuzzScale = 100.0;

// Weighted rms norm of (f(tcur + hs, y0 + hs*y0') - y0') / hs, an estimate of |y''| used by the
// first-step iteration. Uses yout and scratch as work space.
double second_derivative_estimate(IntegratorState* mem, double hs) {
  VecCombine(hs, mem->history[1], 1.0, mem->history[0], mem->yout);
  mem->f(mem->N, mem->tcur + hs, mem->yout, mem->scratch, mem->rhs_data);
  mem->rhs_evals += 1;
  VecCombine(1.0, mem->scratch, -1.0, mem->history[1], mem->scratch);
  VecMulScalar(1.0 / hs, mem->scratch, mem->scratch);
  return VecWeightedRms(mem->scratch, mem->ewt);
}

// Upper bound on the first step: 0.1*|tout - t0|, lowered so that no component changes by more
// than about a tenth of its size plus its absolute tolerance over the step.
double first_step_upper_bound(IntegratorState* mem, double dist) {
  VecAbsolute(mem->history[0], mem->scratch);
  VecAbsolute(mem->history[1], mem->correction);
  if (mem->itol == SS) {
    VecMulScalar(0.1, mem->scratch, mem->scratch);
    VecAddScalar(mem->scratch, *static_cast<double*>(mem->abstol), mem->scratch);
  } else {
    VecCombine(0.1, mem->scratch, 1.0, static_cast<Vector*>(mem->abstol), mem->scratch);
  }
  VecDivide(mem->correction, mem->scratch, mem->scratch);
  const double m = VecMaxAbs(mem->scratch);
  double hub = kFirstStepUpperFraction * dist;
  if (hub * m > 1)
    hub = 1.0 / m;
  return hub;
}

// Estimates the first step size from y0, y'(t0) (history[1] unscaled) and tout: the step whose
// second-order term 0.5*h^2*|y''| is about the tolerance, within [100*tround, hub]. Sets h and
// returns true, or returns false when tout is too close to t0.
bool estimate_first_step(IntegratorState* mem, double tout) {
  const double d = tout - mem->tcur;
  if (d == 0)
    return false;
  const double s = d > 0 ? 1.0 : -1.0;
  const double dist = abs_of(d);
  const double tround = mem->unit_roundoff * max_of(abs_of(mem->tcur), abs_of(tout));
  if (dist < 2 * tround)
    return false;
  const double hlb = kFirstStepLowerScale * tround;
  const double hub = first_step_upper_bound(mem, dist);
  double hg = SqrtOrZero(hlb * hub);
  if (hub < hlb) {
    mem->h = s * hg;
    return true;
  }
  double hnew = hg;
  int count = 0;
  for (;;) {
    const double yddnrm = second_derivative_estimate(mem, s * hg);
    hnew = hub * hub * yddnrm > 2 ? SqrtOrZero(2.0 / yddnrm) : SqrtOrZero(hg * hub);
    count += 1;
    if (count == kFirstStepPasses)
      break;
    const double hrat = hnew / hg;
    if (hrat > 0.5 && hrat < 2)
      break;
    if (count >= 2 && hrat > 2) {
      hnew = hg;
      break;
    }
    hg = hnew;
  }
  double h0 = 0.5 * hnew;
  if (h0 < hlb)
    h0 = hlb;
  if (h0 > hub)
    h0 = hub;
  mem->h = s * h0;
  return true;
}

// The first-call work: linear-solver initialisation (once it has succeeded it is not repeated)
// and the choice of the first step size with the scaling of history[1] (also done once).
int first_call_work(IntegratorState* mem, double tout) {
  FILE* fp = mem->err_stream;
  if (mem->iter == NEWTON && mem->ls_ready == 0) {
    if (mem->ls_init == nullptr) {
      std::fprintf(fp, "Zarn-- The linear solver's init routine is NULL.\n\n");
      return RESULT_ILLEGAL_INPUT;
    }
    if (mem->ls_setup == nullptr) {
      std::fprintf(fp, "Zarn-- The linear solver's setup routine is NULL.\n\n");
      return RESULT_ILLEGAL_INPUT;
    }
    if (mem->ls_solve == nullptr) {
      std::fprintf(fp, "Zarn-- The linear solver's solve routine is NULL.\n\n");
      return RESULT_ILLEGAL_INPUT;
    }
    if (mem->ls_free == nullptr) {
      std::fprintf(fp, "Zarn-- The linear solver's free routine is NULL.\n\n");
      return RESULT_ILLEGAL_INPUT;
    }
    const int r = mem->ls_init(mem, &mem->ls_setup_active);
    mem->ls_ready = r == 0 ? 1 : 0;
    if (r != 0) {
      std::fprintf(fp, "Zarn-- The linear solver's init routine failed.\n\n");
      return RESULT_ILLEGAL_INPUT;
    }
  }
  if (mem->first_step_chosen)
    return RESULT_OK;

  mem->h = mem->ropt != nullptr ? mem->ropt[INITIAL_STEP] : 0.0;
  if (mem->h != 0 && (tout - mem->tcur) * mem->h < 0) {
    std::fprintf(fp, "Zarn-- h0=%g and tout-t0=%g inconsistent.\n\n", mem->h, tout - mem->tcur);
    return RESULT_ILLEGAL_INPUT;
  }
  if (mem->h == 0 && !estimate_first_step(mem, tout)) {
    std::fprintf(fp, "Zarn-- tout=%g too close to t0=%g to start integration.\n\n", tout,
                 mem->tcur);
    return RESULT_ILLEGAL_INPUT;
  }
  const double rh = abs_of(mem->h) * mem->hmax_inv;
  if (rh > 1)
    mem->h = mem->h / rh;
  if (abs_of(mem->h) < mem->hmin)
    mem->h = mem->h * (mem->hmin / abs_of(mem->h));
  // A step of size 0 would never move t, and one that is not finite ruins the history array:
  // an infinite or enormous derivative gives either. The first-call work stays undone.
  if (mem->h == 0 || !std::isfinite(mem->h)) {
    std::fprintf(fp, "Zarn-- At t=%g, the first step size h0=%g is zero or not finite.\n\n",
                 mem->tcur, mem->h);
    return RESULT_ILLEGAL_INPUT;
  }
  mem->history_scale = mem->h;
  VecMulScalar(mem->h, mem->history[1], mem->history[1]);
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->first_step(mem);
  mem->first_step_chosen = 1;
  return RESULT_OK;
}

// The message of an interpolation at tout that ZarnDky refused.
void print_interpolation_trouble(FILE* fp, double tout) {
  std::fprintf(fp,
               "Zarn-- Trouble interpolating at tout = %g.\ntout too far back in direction "
               "of integration.\n\n",
               tout);
}

// Prints the warning about a step size too small to change t, at most max_warnings times.
void warn_step_too_small(IntegratorState* mem) {
  mem->warning_count += 1;
  if (mem->warning_count > mem->max_warnings)
    return;
  std::fprintf(mem->err_stream,
               "Zarn-- Warning.. internal t=%g and step size h=%g\nare such that t + h == t on "
               "the next step.\nThe solver will continue anyway.\n\n",
               mem->tcur, mem->h);
  if (mem->warning_count == mem->max_warnings) {
    std::fprintf(mem->err_stream,
                 "Zarn-- The above warning has been issued %d times and will not be\nissued "
                 "again for this problem.\n\n",
                 mem->max_warnings);
  }
}

}  // namespace

int report_step_failure(IntegratorState* mem, int step_result) {
  FILE* fp = mem->err_stream;
  switch (step_result) {
    case STEP_ERROR_TEST_FAILED:
      std::fprintf(fp,
                   "Zarn-- At t=%g and step size h=%g, the error test\nfailed repeatedly or "
                   "with |h| = hmin.\n\n",
                   mem->tcur, mem->h);
      return RESULT_ERROR_TEST_FAILED;
    case STEP_CONVERGENCE_FAILED:
      std::fprintf(fp,
                   "Zarn-- At t=%g and step size h=%g, the corrector\nconvergence failed "
                   "repeatedly or with |h| = hmin.\n\n",
                   mem->tcur, mem->h);
      return RESULT_CONVERGENCE_FAILED;
    case STEP_SETUP_FAILED:
      std::fprintf(fp, "Zarn-- At t=%g, the setup routine failed in an unrecoverable manner.\n\n",
                   mem->tcur);
      return RESULT_SETUP_FAILED;
    default:
      std::fprintf(fp, "Zarn-- At t=%g, the solve routine failed in an unrecoverable manner.\n\n",
                   mem->tcur);
      return RESULT_SOLVE_FAILED;
  }
}

int Zarn(void* zarn_mem, double tout, Vector* yout, double* t, int itask) {
  if (zarn_mem == nullptr) {
    std::fprintf(stdout, "Zarn-- zarn_mem=NULL illegal.\n\n");
    return RESULT_NULL_HANDLE;
  }
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  FILE* fp = mem->err_stream;
  mem->yout = yout;
  if (yout == nullptr) {
    std::fprintf(fp, "Zarn-- yout=NULL illegal.\n\n");
    return RESULT_ILLEGAL_INPUT;
  }
  if (t == nullptr) {
    std::fprintf(fp, "Zarn-- t=NULL illegal.\n\n");
    return RESULT_ILLEGAL_INPUT;
  }
  *t = mem->tcur;
  if (itask != NORMAL && itask != ONE_STEP) {
    std::fprintf(fp,
                 "Zarn-- itask=%d illegal.\nThe legal values are NORMAL=%d and ONE_STEP=%d.\n\n",
                 itask, NORMAL, ONE_STEP);
    return RESULT_ILLEGAL_INPUT;
  }

  if (mem->step_count == 0) {
    const int r = first_call_work(mem, tout);
    if (r != RESULT_OK)
      return r;
  }

  // tout already passed by earlier steps: answer by interpolation, take no step.
  if (itask == NORMAL && mem->step_count > 0 && (mem->tcur - tout) * mem->h >= 0) {
    *t = tout;
    if (ZarnDky(mem, tout, 0, yout) != DKY_OK) {
      print_interpolation_trouble(fp, tout);
      return RESULT_ILLEGAL_INPUT;
    }
    return RESULT_OK;
  }

  int local_steps = 0;
  int report_order = mem->order;
  double report_h = mem->h;
  int result = RESULT_OK;
  bool failed = false;
  for (;;) {
    report_order = mem->order;
    report_h = mem->h;
    if (mem->step_count > 0 && !set_error_weights(mem, mem->history[0])) {
      std::fprintf(fp, "Zarn-- At t=%g, some ewt component has become <= 0.0.\n\n", mem->tcur);
      result = RESULT_ILLEGAL_INPUT;
      failed = true;
      break;
    }
    if (mem->step_count > 0 && mem->sens_hooks != nullptr)
      mem->sens_hooks->weights(mem);
    if (local_steps >= mem->mxstep) {
      std::fprintf(fp,
                   "Zarn-- At t=%g, mxstep=%d steps taken on this call before\nreaching "
                   "tout=%g.\n\n",
                   mem->tcur, mem->mxstep, tout);
      result = RESULT_STEP_LIMIT;
      failed = true;
      break;
    }
    mem->tol_scale = mem->unit_roundoff * VecWeightedRms(mem->history[0], mem->ewt);
    if (mem->tol_scale > 1) {
      std::fprintf(fp, "Zarn-- At t=%g, too much accuracy requested.\n\n", mem->tcur);
      result = RESULT_ACCURACY_LIMIT;
      mem->tol_scale = mem->tol_scale * 2;
      failed = true;
      break;
    }
    if (mem->tcur + mem->h == mem->tcur)
      warn_step_too_small(mem);

    const int step_result = take_step(mem);
    if (step_result != STEP_OK) {
      result = report_step_failure(mem, step_result);
      failed = true;
      break;
    }
    local_steps += 1;

    if (itask == ONE_STEP) {
      *t = mem->tcur;
      VecMulScalar(1.0, mem->history[0], yout);
      report_order = mem->next_order;
      report_h = mem->next_h;
      break;
    }
    if ((mem->tcur - tout) * mem->h >= 0) {
      *t = tout;
      if (ZarnDky(mem, tout, 0, yout) != DKY_OK) {
        // No value at tout: a failure, reported with the state actually reached.
        print_interpolation_trouble(fp, tout);
        result = RESULT_ILLEGAL_INPUT;
        failed = true;
        break;
      }
      report_order = mem->next_order;
      report_h = mem->next_h;
      break;
    }
  }
  if (failed) {
    *t = mem->tcur;
    VecMulScalar(1.0, mem->history[0], yout);
  }

  if (mem->iopt != nullptr) {
    int* iopt = mem->iopt;
    iopt[STEPS] = mem->step_count;
    iopt[RHS_EVALS] = mem->rhs_evals;
    iopt[SETUPS] = mem->setup_count;
    iopt[NEWTON_ITERS] = mem->newton_iter_count;
    iopt[CONV_FAILS] = mem->conv_fail_count;
    iopt[ERR_FAILS] = mem->err_fail_count;
    iopt[ORDER_USED] = mem->order;
    iopt[ORDER_NEXT] = report_order;
  }
  if (mem->ropt != nullptr) {
    double* ropt = mem->ropt;
    ropt[LAST_STEP] = mem->h;
    ropt[NEXT_STEP] = report_h;
    ropt[CURRENT_T] = mem->tcur;
    ropt[TOL_SCALE] = mem->tol_scale;
  }
  return result;
}

void zarn_history_interpolate(const IntegratorState* mem, double s, int k, Vector* const* z,
                              Vector* dky) {
  for (int j = mem->order; j >= k; j--) {
    double c = 1.0;
    for (int i = j; i >= j - k + 1; i--)
      c = c * i;
    if (j == mem->order) {
      VecMulScalar(c, z[j], dky);
    } else {
      VecCombine(c, z[j], s, dky, dky);
    }
  }
  if (k > 0)
    VecMulScalar(PowInt(mem->h, -k), dky, dky);
}

int ZarnDky(void* zarn_mem, double t, int k, Vector* dky) {
  if (zarn_mem == nullptr) {
    std::fprintf(stdout, "ZarnDky-- zarn_mem=NULL illegal.\n\n");
    return DKY_NULL_HANDLE;
  }
  if (dky == nullptr) {
    std::fprintf(stdout, "ZarnDky-- dky=NULL illegal.\n\n");
    return DKY_NULL_OUTPUT;
  }
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  if (k < 0 || k > mem->order) {
    std::fprintf(mem->err_stream, "ZarnDky-- k=%d illegal.\n\n", k);
    return DKY_ILLEGAL_K;
  }
  const double tfuzz = kDkyFuzzScale * mem->unit_roundoff * (mem->tcur + mem->hu);
  const double tp = mem->tcur - mem->hu - tfuzz;
  const double tn1 = mem->tcur + tfuzz;
  if ((t - tp) * (t - tn1) > 0) {
    std::fprintf(mem->err_stream,
                 "ZarnDky-- t=%g illegal.\nt not in interval tcur-hu=%g to tcur=%g.\n\n", t,
                 mem->tcur - mem->hu, mem->tcur);
    return DKY_ILLEGAL_T;
  }
  // Before the first Zarn call h is 0: the polynomial is evaluated at its own point.
  const double s = mem->h == 0 ? 0.0 : (t - mem->tcur) / mem->h;
  zarn_history_interpolate(mem, s, k, mem->history, dky);
  return DKY_OK;
}
