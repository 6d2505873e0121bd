// setup.cpp — creation, checking and release of an integrator, and its error weights.
// ZarnMalloc checks every argument in a fixed order (one message for the first that fails),
// allocates every Vector the integrator will ever need, and leaves the record ready for the
// first Zarn call: order 1, history[0] = y0 and history[1] = f(t0, y0), unscaled.
#include <cstdio>
#include <new>

#include "base/mathutil.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr int kDefaultStepLimit = 500;
constexpr int kDefaultWarnLimit = 10;
constexpr int kMaxCorrectorIterations = 3;
// Starting value of step_ratio_max; take_step lowers that field to 1 once an attempt has failed.
constexpr double kFirstStepRatioMax = 10000.0;

// Releases the Vectors made so far (null slots are skipped) and the record.
void release_vectors(IntegratorState* mem) {
  // yout is absent because ZarnMalloc never creates it, so it is not this function's to destroy.
  Vector* own[] = {mem->ewt, mem->correction, mem->scratch, mem->rhs_scratch};
  for (Vector* v : own) {
    if (v != nullptr)
      VecDestroy(v);
  }
  // The bound is max_order, so that field must be set before a partly built record can be
  // released.
  for (int j = 0; j <= mem->max_order; j++) {
    if (mem->history[j] != nullptr)
      VecDestroy(mem->history[j]);
  }
}

// Checks the arguments in their fixed order; prints the message of the first failing check.
bool arguments_valid(FILE* fp, int N, RightSideFn f, Vector* y0, int lmm, int iter, int itol,
                     double* reltol, void* abstol, int optIn, int* iopt, double* ropt) {
  if (y0 == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- y0=NULL illegal.\n\n");
    return false;
  }
  if (N < 1) {
    std::fprintf(fp, "ZarnMalloc-- N=%ld < 1 illegal.\n\n", static_cast<long>(N));
    return false;
  }
  if (lmm != ADAMS && lmm != BDF) {
    std::fprintf(fp, "ZarnMalloc-- lmm=%d illegal.\nThe legal values are ADAMS=%d and BDF=%d.\n\n",
                 lmm, ADAMS, BDF);
    return false;
  }
  if (iter != FUNCTIONAL && iter != NEWTON) {
    std::fprintf(fp,
                 "ZarnMalloc-- iter=%d illegal.\nThe legal values are FUNCTIONAL=%d and "
                 "NEWTON=%d.\n\n",
                 iter, FUNCTIONAL, NEWTON);
    return false;
  }
  // itol has to be known good before abstol is looked at, since it decides whether that pointer is
  // read as a double or as a Vector.
  if (itol != SS && itol != SV) {
    std::fprintf(fp, "ZarnMalloc-- itol=%d illegal.\nThe legal values are SS=%d and SV=%d.\n\n",
                 itol, SS, SV);
    return false;
  }
  if (f == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- f=NULL illegal.\n\n");
    return false;
  }
  if (reltol == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- reltol=NULL illegal.\n\n");
    return false;
  }
  if (*reltol < 0) {
    std::fprintf(fp, "ZarnMalloc-- *reltol=%g < 0 illegal.\n\n", *reltol);
    return false;
  }
  if (abstol == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- abstol=NULL illegal.\n\n");
    return false;
  }
  // Zero passes here; a component whose tolerance and relative part are both zero is caught later
  // by set_error_weights.
  const bool negative_abstol =
      itol == SS ? *static_cast<double*>(abstol) < 0 : VecMinimum(static_cast<Vector*>(abstol)) < 0;
  if (negative_abstol) {
    std::fprintf(fp, "ZarnMalloc-- Some abstol component < 0.0 illegal.\n\n");
    return false;
  }
  if (optIn != FALSE && optIn != TRUE) {
    std::fprintf(fp,
                 "ZarnMalloc-- optIn=%d illegal.\nThe legal values are FALSE=%d and TRUE=%d.\n\n",
                 optIn, FALSE, TRUE);
    return false;
  }
  // One of the two arrays is enough, so each later read of iopt or ropt tests its own pointer.
  if (optIn == TRUE && iopt == nullptr && ropt == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- optIn=TRUE, but iopt=ropt=NULL.\n\n");
    return false;
  }
  // An HMAX of 0 or less means no upper limit and is not compared: HMIN 0.5 with HMAX 0.1 is
  // refused, with HMAX 0 it passes.
  if (optIn == TRUE && ropt != nullptr && ropt[HMAX] > 0 && ropt[HMIN] > ropt[HMAX]) {
    std::fprintf(fp,
                 "ZarnMalloc-- Inconsistent step size limits:\nropt[HMIN]=%g > "
                 "ropt[HMAX]=%g.\n\n",
                 ropt[HMIN], ropt[HMAX]);
    return false;
  }
  return true;
}

}  // namespace

int set_error_weights(IntegratorState* mem, const Vector* y) {
  const double rtol = *mem->reltol;
  VecAbsolute(y, mem->scratch);
  if (mem->itol == SS) {
    VecMulScalar(rtol, mem->scratch, mem->scratch);
    VecAddScalar(mem->scratch, *static_cast<double*>(mem->abstol), mem->scratch);
  } else {
    VecCombine(rtol, mem->scratch, 1.0, static_cast<Vector*>(mem->abstol), mem->scratch);
  }
  // Tested before the reciprocal, which would otherwise divide by zero, as for y[i] = 0 with a
  // zero absolute tolerance.
  if (VecMinimum(mem->scratch) <= 0)
    return 0;
  VecReciprocal(mem->scratch, mem->ewt);
  return 1;
}

// Returns null on failure, after releasing whatever was made. The record keeps the pointers
// reltol, abstol, rhs_data, iopt and ropt rather than copies of their contents, so the caller must
// keep them alive; y0 is copied.
void* ZarnMalloc(int N, RightSideFn f, double t0, Vector* y0, int lmm, int iter, int itol,
                 double* reltol, void* abstol, void* rhs_data, FILE* err_stream, int optIn,
                 int* iopt, double* ropt, void* vector_context) {
  FILE* fp = err_stream != nullptr ? err_stream : stdout;
  if (!arguments_valid(fp, N, f, y0, lmm, iter, itol, reltol, abstol, optIn, iopt, ropt)) {
    return nullptr;
  }

  int max_order = lmm == ADAMS ? ZARN_ADAMS_MAX_ORDER : ZARN_BDF_MAX_ORDER;
  // The caller can lower the method's maximum order but not raise it: against a maximum of 5, a
  // request for 3 gives 3 and a request for 9 gives 5.
  if (optIn == TRUE && iopt != nullptr && iopt[MAX_ORDER] > 0) {
    max_order = iopt[MAX_ORDER] < max_order ? iopt[MAX_ORDER] : max_order;
  }

  // The braces clear the record, and release_vectors relies on null to tell which Vectors were
  // never made.
  IntegratorState* mem = new (std::nothrow) IntegratorState{};
  if (mem == nullptr) {
    std::fprintf(fp, "ZarnMalloc-- A memory request failed.\n\n");
    return nullptr;
  }
  mem->max_order = max_order;
  // The chain stops at the first failed creation, and made then keeps the history loop from
  // running.
  bool made = (mem->ewt = VecCreate(N, vector_context)) != nullptr &&
              (mem->correction = VecCreate(N, vector_context)) != nullptr &&
              (mem->scratch = VecCreate(N, vector_context)) != nullptr &&
              (mem->rhs_scratch = VecCreate(N, vector_context)) != nullptr;
  for (int j = 0; made && j <= max_order; j++) {
    made = (mem->history[j] = VecCreate(N, vector_context)) != nullptr;
  }
  if (!made) {
    release_vectors(mem);
    delete mem;
    std::fprintf(fp, "ZarnMalloc-- A memory request failed.\n\n");
    return nullptr;
  }
  // Four work Vectors plus max_order + 1 history slots: order 5 with N = 100 gives 10 * 100 =
  // 1000. The product is formed in long long so that a large N does not overflow int.
  mem->real_workspace = saturated_workspace_count((max_order + 5) * static_cast<long long>(N));
  mem->int_workspace = 0;

  mem->itol = itol;
  mem->reltol = reltol;
  mem->abstol = abstol;
  // Needs ewt, scratch and the three tolerance fields in place, and rejects unusable weights
  // before f is called for the first time.
  if (!set_error_weights(mem, y0)) {
    release_vectors(mem);
    delete mem;
    std::fprintf(fp, "ZarnMalloc-- Some initial ewt component = 0.0 illegal.\n\n");
    return nullptr;
  }

  mem->N = N;
  mem->f = f;
  mem->rhs_data = rhs_data;
  mem->lmm = lmm;
  mem->iter = iter;
  mem->iopt = iopt;
  mem->ropt = ropt;
  mem->err_stream = fp;
  mem->tcur = t0;
  mem->vector_context = vector_context;
  // coef_count and order_wait start at order + 1, the same relation take_step restores after an
  // order change.
  mem->order = 1;
  mem->coef_count = 2;
  mem->order_wait = 2;
  mem->step_ratio_max = kFirstStepRatioMax;
  mem->unit_roundoff = ComputeRoundoff();
  zarn_release_linear_solver(mem);  // no solver yet: the hooks and ls_mem cleared

  // Multiplying by 1.0 is the copy. The correctors compare history[1] with h * f, so the step size
  // must be multiplied into that slot before the first prediction.
  VecMulScalar(1.0, y0, mem->history[0]);
  f(N, t0, y0, mem->history[1], rhs_data);
  mem->rhs_evals = 1;

  // Zero stands for no limit in both fields. The maximum is kept as its inverse, so HMAX 0.5 is
  // stored as 2.
  mem->hmin = 0;
  mem->hmax_inv = 0;
  if (optIn == TRUE && ropt != nullptr) {
    if (ropt[HMIN] > 0)
      mem->hmin = ropt[HMIN];
    if (ropt[HMAX] > 0)
      mem->hmax_inv = 1.0 / ropt[HMAX];
  }
  mem->max_warnings = kDefaultWarnLimit;
  mem->mxstep = kDefaultStepLimit;
  // Entries of zero or less keep the defaults, so a zeroed array asks for nothing special.
  if (optIn == TRUE && iopt != nullptr) {
    if (iopt[WARN_LIMIT] > 0)
      mem->max_warnings = iopt[WARN_LIMIT];
    if (iopt[STEP_LIMIT] > 0)
      mem->mxstep = iopt[STEP_LIMIT];
  }
  // Without optional input the caller's array may hold an old value, which must not pass for a
  // requested first step.
  if (optIn == FALSE && ropt != nullptr)
    ropt[INITIAL_STEP] = 0;

  mem->max_corr_iters = kMaxCorrectorIterations;
  // A step_count of 0 also steers the first step: take_step skips rescaling and sets gamma_prev,
  // and newton_corrector asks for a setup if the solver has one.
  mem->step_count = 0;
  mem->setup_step = 0;
  mem->setup_count = 0;
  mem->newton_iter_count = 0;
  mem->err_fail_count = 0;
  mem->conv_fail_count = 0;
  mem->warning_count = 0;
  mem->order_used = 0;
  mem->hu = 0;
  mem->tol_scale = 1;

  // The loop clears the index range STEPS to ERR_FAILS; an output outside it needs its own
  // assignment, as those below have.
  if (iopt != nullptr) {
    for (int slot = STEPS; slot <= ERR_FAILS; slot++)
      iopt[slot] = 0;
    iopt[ORDER_USED] = mem->order_used;
    iopt[ORDER_NEXT] = 0;
    iopt[REAL_WORKSPACE] = mem->real_workspace;
    iopt[INT_WORKSPACE] = mem->int_workspace;
  }
  if (ropt != nullptr) {
    ropt[LAST_STEP] = mem->hu;
    ropt[NEXT_STEP] = 0;
    ropt[CURRENT_T] = t0;
    ropt[TOL_SCALE] = mem->tol_scale;
  }
  return mem;
}

// The sensitivity hook runs after the Vectors are destroyed and the solver hooks cleared, so it
// may use neither, but it still needs the record, which goes last.
void ZarnRelease(void* zarn_mem) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  release_vectors(mem);
  zarn_release_linear_solver(mem);
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->release(mem);
  delete mem;
}

// Clearing every hook afterwards makes a second call do nothing and leaves the record ready for
// another solver. ls_free runs first because it needs ls_mem.
void zarn_release_linear_solver(IntegratorState* mem) {
  // A linear solver is released when it was initialised, and also when it was attached but its
  // initialisation never ran or failed (or never could, under functional iteration): its own
  // record would otherwise be lost.
  if (mem->ls_free != nullptr && (mem->ls_ready == 1 || mem->ls_mem != nullptr))
    mem->ls_free(mem);
  mem->ls_init = nullptr;
  mem->ls_setup = nullptr;
  mem->ls_solve = nullptr;
  mem->ls_free = nullptr;
  mem->ls_solve_lanes = nullptr;
  mem->ls_precond_lanes = nullptr;
  mem->ls_mem = nullptr;
  mem->ls_ready = 0;
}

// A null trace turns tracing off, since trace_step then returns at once. The stream stays the
// caller's to close.
void ZarnSetTrace(void* zarn_mem, FILE* trace) {
  if (zarn_mem == nullptr)
    return;
  static_cast<IntegratorState*>(zarn_mem)->trace = trace;
}

// When on, take_step rejects steps that carry a component below minus its absolute tolerance, and
// sets smaller negative values to 0 after an accepted step.
void ZarnSetNonnegative(void* zarn_mem, int on) {
  if (zarn_mem == nullptr)
    return;
  static_cast<IntegratorState*>(zarn_mem)->nonnegative = on != 0 ? 1 : 0;
}

// Counts rejected attempts over the whole integration, not steps: one step retried three times for
// this reason adds 3.
long ZarnNonnegativeFailures(const void* zarn_mem) {
  if (zarn_mem == nullptr)
    return 0;
  return static_cast<const IntegratorState*>(zarn_mem)->nonnegative_fail_count;
}

// Null selects stdout, as in ZarnMalloc, so err_stream is not left null.
void ZarnSetErrorStream(void* zarn_mem, FILE* err_stream) {
  if (zarn_mem == nullptr)
    return;
  static_cast<IntegratorState*>(zarn_mem)->err_stream = err_stream != nullptr ? err_stream : stdout;
}
