// zarn_state.h — the integrator's state record and the linear-solver hook interface.
// Meant for linear-solver modules (and tests); callers of the integrator use zarn.h only.
// A linear solver reads N, f, rhs_data, lmm, unit_roundoff, tcur, h, gamma, gamma_prev,
// gamma_ratio, step_count, ewt, test_coef[4], newton_iters, iopt, err_stream, vector_context and
// its own ls_mem; it may add its own calls of f to rhs_evals, and changes no other field.
#ifndef TARVO_ZARN_ZARN_STATE_H
#define TARVO_ZARN_ZARN_STATE_H

#include <climits>
#include <cstdio>

#include "base/vector.h"
#include "zarn/zarn.h"

// Why ls_setup is called.
constexpr int CONVFAIL_NONE = 0;          // first attempt of a step, or after a failed error test
constexpr int CONVFAIL_BAD_JACOBIAN = 1;  // Newton failed while the Jacobian data were not current
constexpr int CONVFAIL_OTHER = 2;         // any other corrector failure

// Largest order of any method, and so the number of history slots beyond the first.
constexpr int ZARN_ADAMS_MAX_ORDER = 12;
constexpr int ZARN_BDF_MAX_ORDER = 5;

struct IntegratorState;

// Results of a corrector solve (the state's, and that of a module's arrays).
constexpr int NLS_CONVERGED = 0;
constexpr int NLS_CONV_FAILURE = -1;  // recoverable: the step is retried smaller
constexpr int NLS_SETUP_FAILED = -2;
constexpr int NLS_SOLVE_FAILED = -3;

// A number of workspace elements as the int option slots report it: the count, computed by the
// caller in 64 bits (so that N*N and the like cannot overflow), or INT_MAX when it does not fit.
inline int saturated_workspace_count(long long count) {
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Initialises the solver once, in the first Zarn call; must set *setup_active (1: ls_setup does
// work and is called when the integrator's test asks for it; 0: never called). 0 is success.
using LsInitFn = int (*)(IntegratorState* mem, int* setup_active);
// Prepares the solution of (I - gamma*J) x = b at the predicted solution ypred with f value
// fpred; sets *jac_current to 1 when it re-evaluated its Jacobian data, else 0. The three work
// vectors may be overwritten. 0 success, > 0 recoverable failure, < 0 unrecoverable failure.
using LsSetupFn = int (*)(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                          int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// Solves the system in place: b is replaced by x. ycur and fcur are the current iterate and its
// f value. 0 success, > 0 recoverable failure, < 0 unrecoverable failure.
using LsSolveFn = int (*)(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// Releases ls_mem; called by ZarnRelease for Newton iteration once ls_init has succeeded, and also
// when ls_mem is set but ls_init never ran or failed, so it must cope with a record whose
// initialisation did not happen.
using LsFreeFn = void (*)(IntegratorState* mem);
// Optional (null: solve one right-hand side at a time with ls_solve): solves the system for count
// right-hand sides at once, held in lanes: component i of right-hand side c at b[i * stride + c],
// stride a multiple of 4 and at least count. The lanes from count on hold finite values and may
// be overwritten with anything. Each of the count lanes receives what ls_solve gives for it
// (direct solvers only: no current iterate is passed). work holds N * stride doubles that may be
// overwritten. Results as for LsSolveFn. The same type serves ls_precond_lanes.
using LsSolveLanesFn = int (*)(IntegratorState* mem, double* b, int count, int stride,
                               double* work);
// b = c * b on the count lanes of n components of stride lanes each (VecMulScalar in place, lane
// by lane), for the linear solvers' lanes solves.
inline void zarn_scale_lanes(double c, double* b, int n, int count, int stride) {
  for (int i = 0; i < n; i++) {
    double* row = b + static_cast<long>(i) * stride;
    for (int k = 0; k < count; k++)
      row[k] = c * row[k];
  }
}

// An optional module that carries Nordsieck arrays of its own beside the state's history (the
// forward sensitivities of zarn/sens). The core calls these hooks, when a module is attached, at
// every point where it changes its own history, so that the module's arrays move with it, and
// lets the module correct its arrays once the state's corrector has converged. The core's own
// arithmetic is the same with or without a module. The norm hooks may be null: the module's
// arrays then take no part in the order selection.
struct ZarnSensHooks {
  void (*first_step)(IntegratorState* mem);  // history[1] has just been scaled by h
  void (*predict)(IntegratorState* mem);     // tcur already advanced
  void (*restore)(IntegratorState* mem);
  void (*rescale)(IntegratorState* mem);  // by step_ratio, after the state's history
  // After the state's order change (old order in mem->order, its coefficients in method_coef,
  // a2 the factor of the BDF raise).
  void (*adjust_order)(IntegratorState* mem, int change, double a2);
  // The module's corrector at the state's corrected solution (yout); returns a corrector result
  // (NLS_CONVERGED, NLS_CONV_FAILURE, NLS_SOLVE_FAILED) and sets *dsm to the module's share of
  // the error test (0 when its arrays take no part in it).
  int (*correct)(IntegratorState* mem, double* dsm);
  void (*complete)(IntegratorState* mem);  // after the state's complete_step
  // The order-1 restart: history[1] = h*fy has just been set from fy = f(tcur, history[0]).
  void (*restart)(IntegratorState* mem, const Vector* fy);
  void (*weights)(IntegratorState* mem);     // the state's weights have just been recomputed
  double (*top_norm)(IntegratorState* mem);  // the largest norm of the arrays' slot `order`
  // The largest norm of (correction - cquot * saved correction) over the arrays.
  double (*raise_norm)(IntegratorState* mem, double cquot);
  void (*save_raise)(IntegratorState* mem);  // an order raise was chosen: keep the corrections
  void (*release)(IntegratorState* mem);
};

// The operations on a Nordsieck array z[0..order] that the core applies to its history, for
// modules that keep arrays of their own (implemented in step.cpp, methods.cpp and driver.cpp).
// Predict: z[j-1] += z[j] in the Pascal-triangle order; restore undoes it.
void zarn_history_predict(int order, Vector* const* z);
void zarn_history_restore(int order, Vector* const* z);
// z[j] += l[j] e for j = 0..order, in one pass over the components (a step's completion).
void zarn_history_correct(int order, const double* l, const Vector* e, Vector* const* z);
// z[j] *= ratio^j for j = 1..order.
void zarn_history_rescale(int order, double ratio, Vector* const* z);
// The order change of adjust_order with the coefficients it left in mem->method_coef.
void zarn_history_adjust_order(const IntegratorState* mem, int change, double a2, Vector* const* z);
// dky = the k-th derivative of the interpolating polynomial at s = (t - tcur)/h, divided by h^k.
void zarn_history_interpolate(const IntegratorState* mem, double s, int k, Vector* const* z,
                              Vector* dky);

// The record behind the handle. history[j] holds h^j/j! times the j-th derivative of the solution
// at tcur (Nordsieck form), scaled with history_scale. Fields without a stated start value start
// at 0.
struct IntegratorState {
  double unit_roundoff;
  int N;
  RightSideFn f;
  void* rhs_data;
  int lmm;
  int iter;
  int itol;
  double* reltol;
  void* abstol;
  Vector* history[ZARN_ADAMS_MAX_ORDER + 1];  // slots 0..max_order allocated
  Vector* ewt;
  Vector* yout;        // the caller's output vector of the current Zarn call, also work space
  Vector* correction;  // accumulated correction; after a success, that step's correction
  Vector* scratch;
  Vector* rhs_scratch;  // f at the predicted solution during a Newton iteration
  int order;
  int next_order;
  int order_wait;  // steps to go before an order change may be considered
  int coef_count;  // order + 1
  double h;
  double next_h;
  double step_ratio;
  double history_scale;  // step size with which history is currently scaled
  double tcur;
  double step_history[ZARN_ADAMS_MAX_ORDER + 2];  // [i]: i-th most recent step size, i >= 1
  double test_coef[6];                            // error-test coefficients, slots 1..5
  double method_coef[ZARN_ADAMS_MAX_ORDER + 1];   // l[0..order]
  double inv_coef1;
  double gamma;  // h / l[1]; the Newton matrix is I - gamma*J
  double gamma_prev;
  double gamma_ratio;
  double conv_rate;
  double corr_norm;
  int newton_iters;
  int max_order;
  int mxstep;
  int max_corr_iters;
  int max_warnings;
  double hmin;
  double hmax_inv;
  double step_ratio_max;
  int step_count;
  int rhs_evals;
  int conv_fail_count;
  int err_fail_count;
  int newton_iter_count;
  int setup_count;
  int warning_count;
  int real_workspace;
  int int_workspace;
  LsInitFn ls_init;
  LsSetupFn ls_setup;
  LsSolveFn ls_solve;
  LsFreeFn ls_free;
  LsSolveLanesFn ls_solve_lanes;
  // Optional, for a solver that solves iteratively (the Krylov solver): P^-1 b in lanes as
  // ls_solve_lanes, P its preconditioner's approximation of I - gamma*J at the current gamma,
  // for modules that run a Krylov iteration of their own on their systems.
  LsSolveLanesFn ls_precond_lanes;
  void* ls_mem;
  int ls_ready;  // 1 once ls_init has succeeded
  int order_used;
  int setup_step;  // step_count at the last ls_setup
  double hu;
  double saved_test_coef5;
  int jac_current;
  double tol_scale;
  int ls_setup_active;
  int* iopt;
  double* ropt;
  FILE* err_stream;
  void* vector_context;
  // Beyond the numerical state: the step trace stream (null: off) and whether the first step size
  // has been chosen (the first-call work of Zarn runs once per integrator).
  FILE* trace;
  int first_step_chosen;
  // The attached module with arrays of its own (null: none) and its record.
  const ZarnSensHooks* sens_hooks;
  void* sens_mem;
  // ZarnSetNonnegative: 1 when a step whose new values fall below minus their absolute tolerance
  // is rejected and retried smaller; the count of such rejections.
  int nonnegative;
  long nonnegative_fail_count;
};

// Releases the linear solver attached to mem, if any (through its ls_free, as ZarnRelease does)
// and clears the hooks, ls_mem and ls_ready. Each attach routine calls it first, so that
// attaching a second solver before the first Zarn call releases the first one.
void zarn_release_linear_solver(IntegratorState* mem);

#endif
