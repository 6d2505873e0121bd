// zarndense.h — the dense direct linear solver for Zarn's Newton iteration.
// Keeps J as a dense matrix, forms I - gamma*J, factors it and solves with the factors; attached
// to an integrator through its four linear-solver hooks. J comes from a routine the caller
// supplies or, without one, from forward difference quotients of f.
#ifndef TARVO_ZARNDENSE_H
#define TARVO_ZARNDENSE_H

#include "base/vector.h"
#include "linalg/dense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

// Slots of iopt written by the dense solver (when iopt exists).
constexpr int JAC_EVALS = 13;          // Jacobian evaluations
constexpr int LS_REAL_WORKSPACE = 14;  // doubles held, 2*N*N (INT_MAX when that does not fit)
constexpr int LS_INT_WORKSPACE = 15;   // integers held, N

// Age limit of a saved J in steps, gamma change that still allows a fresh J after a bad-Jacobian
// failure, and the scale of the difference-quotient increment floor.
constexpr int JAC_MAX_AGE = 50;
constexpr double GAMMA_CHANGE_MAX = 0.2;
constexpr double DQ_FLOOR_SCALE = 1000.0;

// Fills J (which arrives all 0.0) with df_i/dy_j in J->cols[j][i] at (t, y), where fy = f(t, y).
// Adds the number of calls of f it makes to *rhs_eval_counter; tmp1..tmp3 are work vectors.
using JacobianFillFn = void (*)(int N, SquareMatrix* J, RightSideFn f, void* rhs_data, double t,
                                Vector* y, Vector* fy, Vector* ewt, double h, double roundoff,
                                void* jacobian_data, int* rhs_eval_counter, Vector* tmp1,
                                Vector* tmp2, Vector* tmp3);

// The solver's own record, held in ls_mem.
struct DenseSolverState {
  JacobianFillFn jac_fn;        // the caller's routine or difference_quotient_jacobian
  SquareMatrix* newton_matrix;  // I - gamma*J, then its LU factors
  int* pivots;
  SquareMatrix* saved_jacobian;  // J as last evaluated (the Jacobian routine fills it), for reuse
  int jac_step;                  // step_count when J was last evaluated
  int jac_evals;                 // Jacobian evaluations since dense_ls_init
  void* jacobian_data;           // passed unchanged to jac_fn
};

// The doubles held by the dense solver of order N, 2*N*N, for the int slot LS_REAL_WORKSPACE:
// computed without overflow, INT_MAX when it does not fit (from N = 32768 on).
int dense_real_workspace(int N);

// Installs the dense solver's hooks in the integrator behind zarn_mem (after ZarnMalloc, before
// the first Zarn call). jac null selects difference quotients. The matrices are made in the first
// Zarn call; a failed allocation is reported there. A null handle is ignored.
void ZarnAttachDense(void* zarn_mem, JacobianFillFn jac, void* jacobian_data);

// The setup rule of the direct solvers (dense and band): whether J must be evaluated afresh at
// this setup, given why it is called and the step_count of the last evaluation. Tested in this
// order, all strict: the first step; more than JAC_MAX_AGE steps since the last evaluation; a
// Newton failure with an old J while gamma has changed by less than GAMMA_CHANGE_MAX since the
// last setup; any other corrector failure. Otherwise the saved J is reused.
bool jacobian_evaluation_due(const IntegratorState* mem, int convfail, int jac_step);

// The four hooks (installed by ZarnAttachDense; called by the integrator).
// Makes the matrices and pivots; 0 on success, -1 (with a message) when memory runs out.
int dense_ls_init(IntegratorState* mem, int* setup_flag);
// Prepares the solution of (I - gamma*J) x = b at ypred, re-evaluating J only when the setup rule
// asks for it; otherwise reuses the saved copy. Sets *jac_current to 1 after a fresh J, else 0.
// Returns 0 on success and 1 when the Newton matrix is singular (recoverable).
int dense_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                   int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// Solves with the factors of the last setup; for BDF rescales the solution by 2/(1 + gamma_ratio)
// when gamma has changed since that setup. Always returns 0.
int dense_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// dense_ls_solve for many right-hand sides at once, in lanes (the integrator's ls_solve_lanes).
int dense_ls_solve_lanes(IntegratorState* mem, double* b, int count, int stride, double* work);
// Releases the matrices and pivots that exist and the solver's record.
void dense_ls_free(IntegratorState* mem);

// Forward difference-quotient Jacobian: column j is (f(t, y + inc_j e_j) - fy) / inc_j with
// inc_j = max(sqrt(roundoff)*|y_j|, min_inc/ewt_j). Makes N calls of f; y is unchanged afterwards.
void difference_quotient_jacobian(int N, SquareMatrix* J, RightSideFn f, void* rhs_data, double t,
                                  Vector* y, Vector* fy, Vector* ewt, double h, double roundoff,
                                  void* jacobian_data, int* rhs_eval_counter, Vector* tmp1,
                                  Vector* tmp2, Vector* tmp3);

#endif
