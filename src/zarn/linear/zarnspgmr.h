// zarnspgmr.h — the preconditioned Krylov linear solver for Zarn's Newton iteration.
// Solves (I - gamma*J) x = b by GMRES (spgmr.h) using only products J*v, never J itself: from a
// routine the caller supplies or from one difference quotient of f per product. The caller may
// supply a preconditioner (a set-up routine called when the integrator asks for a linear-solver
// setup, and a solve routine) acting on the left, the right or both sides. Attached to an
// integrator through its four linear-solver hooks, as the dense solver is.
//
// Choices, and why:
// - Norms. GMRES runs with both scalings equal to the integrator's error weights, so the residual
//   it drives down is measured in the integrator's own weighted root-mean-square norm. It stops
//   when the norm of the scaled, left-preconditioned residual falls to
//       delta = tolerance_factor * test_coef[4],
//   test_coef[4] being the constant the Newton iteration compares its corrections with: the
//   linear error then is a small fraction of what the Newton iteration accepts anyway.
// - The Newton matrix is never formed: the operator is v -> v - gamma*J*v with the gamma of the
//   current step, so a change of gamma since the last setup needs no correction of the solution
//   (unlike a factored matrix, which belongs to the gamma of its setup). The preconditioner solve
//   is told the current gamma so that it can do the same.
// - Statuses. A solve that converges returns 0. A solve that only reduced the residual, or did not
//   reduce it, counts as a linear convergence failure and returns 1 (recoverable): the Newton
//   iteration then asks for a fresh preconditioner setup if its Jacobian data were old, else the
//   step is retried smaller (which brings I - gamma*J closer to I). Recoverable failures of the
//   preconditioner or of J*v also return 1; unrecoverable ones return -1.
// - Setup rule. ls_setup tells the preconditioner set-up whether its Jacobian data may be reused
//   (jok = 1) by the rule of the dense solver: they are refreshed on the first step, when more
//   than JAC_MAX_AGE steps old, after a Newton failure with old data and a gamma change below
//   GAMMA_CHANGE_MAX, and after any other corrector failure. The set-up reports in *jcur whether
//   it refreshed them; with jok = 0 the solver counts them as refreshed whatever the routine says,
//   so that the integrator's retry after a failure with old data always ends.
//   Without a set-up routine ls_setup is never called (ls_setup_active = 0).
// - Refresh when slow (refresh_iters > 0, with a set-up routine): a solve that converges but
//   needs refresh_iters iterations or more, with Jacobian data refreshed in an earlier step,
//   returns 1 all the same, so that the integrator repeats the Newton iteration after a fresh
//   set-up (jok = 0 unless gamma changed by GAMMA_CHANGE_MAX or more; then once more, which
//   gives jok = 0). A preconditioner is so kept while GMRES converges in a few iterations and
//   refreshed when it slows down. Counted in KRYLOV_SLOW_REFRESHES.
// - Difference-quotient J*v (no routine supplied):
//       J v ~ (f(t, y + sigma v) - f(t, y)) / sigma,   sigma = 1 / ||v||,
//   ||.|| the weighted RMS norm. The perturbation sigma*v then has weighted norm 1: one unit of
//   the local error tolerance in every component on average, small enough that f is close to
//   linear over it at the accuracy the integrator asks for, and far above the rounding of f for
//   any tolerance well above the unit roundoff. One evaluation of f per product, added to
//   rhs_evals; f(t, y) is the value the integrator passes with the current iterate.
// - maxl is clamped to N (GMRES cannot do more than N useful iterations).
#ifndef TARVO_ZARNSPGMR_H
#define TARVO_ZARNSPGMR_H

#include "base/vector.h"
#include "linalg/iterative.h"
#include "linalg/spgmr.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

// Slots of iopt written by the Krylov solver (when iopt exists): the caller's array needs at
// least KRYLOV_OPTION_SLOTS entries.
constexpr int KRYLOV_LINEAR_ITERS = 13;    // GMRES iterations, all solves
constexpr int KRYLOV_PREC_SETUPS = 14;     // calls of the preconditioner set-up
constexpr int KRYLOV_PREC_SOLVES = 15;     // calls of the preconditioner solve
constexpr int KRYLOV_LINEAR_FAILS = 16;    // solves that did not reach the tolerance
constexpr int KRYLOV_JTIMES_EVALS = 17;    // products J*v
constexpr int KRYLOV_REAL_WORKSPACE = 18;  // doubles held by the solver
constexpr int KRYLOV_INT_WORKSPACE = 19;   // integers held by the solver, 0
constexpr int KRYLOV_SLOW_REFRESHES = 20;  // converged but slow solves turned into refreshes
constexpr int KRYLOV_OPTION_SLOTS = 21;

constexpr int KRYLOV_DEFAULT_MAXL = 5;
constexpr double KRYLOV_DEFAULT_TOLERANCE_FACTOR = 0.05;

// What the preconditioner set-up is told. y is the predicted solution and fy = f(t, y).
struct PrecondSetupInput {
  int N;
  double t;
  const Vector* y;
  const Vector* fy;
  RightSideFn f;   // the integrator's right-hand side and its data, for set-ups built from
  void* rhs_data;  //   difference quotients of f
  int jok;         // 1: the saved Jacobian data may be reused; 0: they must be re-evaluated
  double gamma;    // the Newton matrix is I - gamma*J
  double h;
  const Vector* ewt;  // the integrator's error weights
  double roundoff;
  int step_count;
  // Running totals of this solver, so that a preconditioner may judge how well it works (for
  // instance refresh its Jacobian data when the iterations per solve grow).
  int linear_iters;
  int solves;
  int linear_fails;
  int* rhs_eval_counter;  // add the number of calls of f made to *rhs_eval_counter
  Vector* tmp1;           // three work vectors of length N that may be overwritten
  Vector* tmp2;
  Vector* tmp3;
};

// Prepares the preconditioner for the Newton matrix I - gamma*J at y. Must set *jcur to 1 when it
// re-evaluated its Jacobian data, else 0. 0 success, > 0 recoverable failure (the step is retried
// smaller), < 0 unrecoverable (the integration stops).
using PrecondSetupFn = int (*)(const PrecondSetupInput* in, int* jcur, void* precond_data);

// What the preconditioner solve is told: the current iterate y with fy = f(t, y), the current
// gamma (which may differ from the one of the last set-up), the tolerance delta of the current
// GMRES solve in the weighted RMS norm, and which side is asked for.
struct PrecondSolveInput {
  int N;
  double t;
  const Vector* y;
  const Vector* fy;
  double gamma;
  double delta;
  const Vector* ewt;
  int side;  // PREC_SIDE_LEFT or PREC_SIDE_RIGHT
};

// z = P^-1 r, with P an approximation of I - gamma*J (or of a factor of it for both sides).
// r and z are distinct; r must not be changed. Results as for PrecondSetupFn.
using PrecondSolveFn = int (*)(const PrecondSolveInput* in, const Vector* r, Vector* z,
                               void* precond_data);

// The same for count right-hand sides at once, in place, in lanes (component i of right-hand side
// c at b[i * stride + c], stride a multiple of 4 and at least count; the lanes from count on hold
// finite values and may be overwritten), work holding N * stride doubles. in->y and in->fy are
// null: only the state of the last set-up counts. Results as for PrecondSolveFn.
using PrecondSolveLanesFn = int (*)(const PrecondSolveInput* in, double* b, int count, int stride,
                                    double* work, void* precond_data);

// Jv = J(t, y) v, where fy = f(t, y). tmp is a work vector of length N. 0 success, > 0
// recoverable failure, < 0 unrecoverable.
using JacTimesVecFn = int (*)(int N, const Vector* v, Vector* Jv, double t, const Vector* y,
                              const Vector* fy, void* jac_data, Vector* tmp);

// The options of the Krylov solver; copied by ZarnAttachSpgmr, checked by its ls_init.
struct KrylovOptions {
  int preconditioning = PREC_NONE;         // PREC_NONE, PREC_LEFT, PREC_RIGHT or PREC_BOTH
  int gram_schmidt = GS_MODIFIED;          // GS_MODIFIED or GS_CLASSICAL
  int maxl = 0;                            // iterations per solve; 0 gives KRYLOV_DEFAULT_MAXL
  double tolerance_factor = 0.0;           // 0 gives KRYLOV_DEFAULT_TOLERANCE_FACTOR
  PrecondSetupFn precond_setup = nullptr;  // optional even with preconditioning
  PrecondSolveFn precond_solve = nullptr;  // required unless PREC_NONE
  // Optional, with PREC_LEFT or PREC_RIGHT: precond_solve for many right-hand sides at once. The
  // solver then offers the integrator's modules (the sensitivities) the preconditioner for Krylov
  // iterations of their own (ls_precond_lanes).
  PrecondSolveLanesFn precond_solve_lanes = nullptr;
  void* precond_data = nullptr;
  JacTimesVecFn jtimes = nullptr;  // null: difference quotients of f
  void* jac_data = nullptr;
  int refresh_iters = 0;  // > 0: ask for fresh preconditioner data after a slow solve; 0: never
};

// The solver's own record, held in ls_mem.
struct KrylovSolverState {
  KrylovOptions options;  // as given (defaults resolved by ls_init)
  SpgmrWorkspace* spgmr;
  Vector* ytemp;  // y + sigma*v of the difference quotient
  Vector* ftemp;  // f(t, y + sigma*v), and the work vector of a supplied jtimes
  int jac_step;   // step_count when the preconditioner last refreshed its Jacobian data
  // The current iterate and f there during one solve, and the solve's tolerance.
  const Vector* ycur;
  const Vector* fcur;
  double delta;
  IntegratorState* mem;
  int linear_iters, prec_setups, prec_solves, linear_fails, jtimes_evals, solves;
  int slow_refreshes;
};

// Installs the Krylov solver's hooks in the integrator behind zarn_mem (after ZarnMalloc, before
// the first Zarn call). options null means all defaults (no preconditioning, modified
// Gram-Schmidt, maxl 5, factor 0.05, difference-quotient J*v). The options are copied; the
// routines' data pointers must outlive the integrator. The options are checked, and the
// workspace made, in the first Zarn call; failures are reported there. A null handle is ignored.
void ZarnAttachSpgmr(void* zarn_mem, const KrylovOptions* options);

// The four hooks (installed by ZarnAttachSpgmr; called by the integrator).
// Checks the options and makes the workspace: 0 on success, -1 with one message beginning
// "ZarnSpgmrInit-- " for an invalid option or when memory runs out.
int spgmr_ls_init(IntegratorState* mem, int* setup_flag);
// Decides whether the preconditioner's Jacobian data may be reused and calls its set-up.
int spgmr_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                   int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// Runs GMRES on (I - gamma*J) x = b at the current iterate ycur (fcur = f there).
int spgmr_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// Releases what exists of the solver.
void spgmr_ls_free(IntegratorState* mem);
// The preconditioner's solve in lanes at the current gamma (installed as ls_precond_lanes when
// the options have precond_solve_lanes with preconditioning on one side).
int spgmr_ls_precond_lanes(IntegratorState* mem, double* b, int count, int stride, double* work);

#endif
