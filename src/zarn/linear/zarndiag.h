// zarndiag.h — the diagonal approximation of the Newton matrix for Zarn's Newton iteration.
// Replaces I - gamma*J by I - gamma*D, D a diagonal approximation of J obtained at each setup
// from one extra evaluation of f, so a setup costs one f call and N divisions, and a solve N
// divisions; no matrix is stored. Attached through the integrator's four linear-solver hooks.
//
// The approximation. At the predicted solution y, with fy = f(t, y), every component is
// perturbed at once,
//   dy_i = max(sqrt(roundoff)*|y_i|, DIAG_WEIGHT_FRACTION/ewt_i),
// and D_i = (f_i(t, y + dy) - fy_i) / dy_i. The increment is a tenth of the error test's unit in
// component i (1/ewt_i = rtol*|y_i| + atol_i, positive for a zero y_i whenever the weights are),
// so the difference is well above rounding and well inside the range where f is linear, but at
// least the usual relative increment sqrt(roundoff)*|y_i|. Since all components move together,
// D_i = J_ii + sum_{j != i} J_ij dy_j/dy_i to first order: the exact diagonal when J is diagonal,
// and close to it when J scaled by the error weights (W J W^-1) is diagonally dominant. The
// module suits such problems; where stiff coupling lies off the diagonal (as in most
// autocatalytic mechanisms) the Newton iteration converges slowly or not at all and the
// integrator answers with small steps.
//
// The matrix. A setup stores D and M = 1 - gamma*D for the current gamma; an M_i within
// DIAG_MIN_PIVOT_SCALE roundoffs of zero (where the rounding of forming it leaves hardly a correct
// digit, and dividing by it gives no usable Newton step) makes the setup fail recoverably (result
// 1: the integrator retries with a smaller step, which moves gamma*D_i away from 1). The solve
// divides by M; when gamma has changed since the matrix was last formed (every method, not only
// BDF) M is formed afresh from the saved D for the current gamma, exact rather than the scalar
// correction the direct solvers use, and a solve that then meets a too small M_i fails recoverably
// (result 1: the integrator sets up afresh, or right after a setup retries with a smaller step).
// D is evaluated afresh at every setup: it is cheap.
//
// Where the one evaluation of f falls short. Perturbing every component at once, a component fed
// quickly by a much larger one (in the weights' scale) takes that flow into its diagonal element:
// for A --> B with [A] >> [B], D_B = J_BB + J_BA dy_A/dy_B, and near B's quasi-steady state the
// two terms nearly cancel. That is the usual shape of stiff chemistry (Robertson's reaction,
// radical chemistry), so the module rarely suits kinetics; a perturbation equal in every
// component does no better (it gives the row sums of J).
#ifndef TARVO_ZARNDIAG_H
#define TARVO_ZARNDIAG_H

#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

// Slots of iopt written by the diagonal solver (when iopt exists). They mean what the dense
// solver's slots 13 to 15 mean (the diagonal is this module's Jacobian), so an iopt array sized
// for the dense solver (16 slots) serves this one too.
constexpr int DIAG_JAC_EVALS = 13;          // evaluations of D (each one call of f)
constexpr int DIAG_LS_REAL_WORKSPACE = 14;  // doubles held: 2*N (D and M)
constexpr int DIAG_LS_INT_WORKSPACE = 15;   // integers held: 0

constexpr double DIAG_WEIGHT_FRACTION = 0.1;    // increment as a fraction of 1/ewt_i
constexpr double DIAG_MIN_PIVOT_SCALE = 100.0;  // smallest usable |M_i|, in unit roundoffs

// The solver's own record, held in ls_mem.
struct DiagSolverState {
  Vector* diagonal;     // D, the approximate diagonal of J at the last setup
  Vector* newton_diag;  // M = 1 - gamma_used*D
  double gamma_used;    // the gamma M was formed with
  int jac_evals;        // evaluations of D since diag_ls_init
  int small_pivots;     // setups and solves refused since diag_ls_init
};

// Installs the diagonal solver's hooks in the integrator behind zarn_mem (after ZarnMalloc,
// before the first Zarn call). Its vectors are made in the first Zarn call (diag_ls_init), which
// reports every failure, a failed allocation here included. A null handle is ignored.
void ZarnAttachDiag(void* zarn_mem);

// The four hooks (installed by ZarnAttachDiag; called by the integrator).
// Makes D and M. 0 on success; -1 after "ZarnDiagInit-- A memory request failed.\n\n" on
// err_stream when memory runs out, in which case what this call obtained is released again.
int diag_ls_init(IntegratorState* mem, int* setup_flag);
// Evaluates D at ypred (one call of f, counted in rhs_evals) and forms M for the current gamma.
// Sets *jac_current to 1. Returns 0, or 1 when some |M_i| <= DIAG_MIN_PIVOT_SCALE*roundoff
// (recoverable).
int diag_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                  int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// b_i = b_i / M_i, with M formed afresh from D first when gamma has changed since it was formed.
// Returns 0, or 1 (recoverable, b unchanged) when that M has some |M_i| that small.
int diag_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// Releases the vectors that exist and the solver's record.
void diag_ls_free(IntegratorState* mem);

#endif
