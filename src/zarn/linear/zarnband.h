// zarnband.h — the banded direct linear solver for Zarn's Newton iteration.
// For problems whose Jacobian J is banded (df_i/dy_j = 0 unless -mupper <= i - j <= mlower) it
// keeps J as a band matrix, forms I - gamma*J, factors it with partial pivoting inside the band
// (band.h) and solves with the factors: about N*(mupper+mlower)*mlower operations per
// factorisation instead of N^3/3. Attached through the integrator's four linear-solver hooks; it
// follows the dense solver (zarndense.h) in everything but the matrix shape:
//   - the setup rule is the dense one with the same constants (JAC_MAX_AGE, GAMMA_CHANGE_MAX): a
//     fresh J on the first step, when the saved one is more than 50 steps old, after a Newton
//     failure with an old J and less than 20 % change of gamma, and after any other corrector
//     failure; otherwise the saved copy of J is reused;
//   - an exactly zero pivot makes the setup return 1, a recoverable failure (the integrator
//     retries with a smaller step);
//   - for BDF the solve corrects for a change of gamma since the setup by scaling the solution
//     with 2/(1 + gamma_ratio);
//   - J comes from the caller's routine or, without one, from forward difference quotients,
//     here in column groups: columns j, j + w, j + 2w, ... (w = mupper + mlower + 1) touch
//     disjoint rows, so one evaluation of f perturbs all of them at once and J costs
//     min(N, w) evaluations of f instead of N. The increments are the dense solver's.
// With mupper = mlower = N-1 and the same J the solver performs the dense solver's operations in
// the same order (band.h), so an integration takes bit for bit the same steps.
#ifndef TARVO_ZARNBAND_H
#define TARVO_ZARNBAND_H

#include "base/vector.h"
#include "linalg/band.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

// Slots of iopt written by the band solver (when iopt exists). They mean what the dense solver's
// slots 13 to 15 mean, so a caller reads them alike whichever direct solver is attached
// (smu = min(N-1, mupper+mlower), the storage's upper bandwidth of the Newton matrix).
constexpr int BAND_JAC_EVALS = 13;          // Jacobian evaluations
constexpr int BAND_LS_REAL_WORKSPACE = 14;  // doubles held: N*(smu + mupper + 2*mlower + 2)
constexpr int BAND_LS_INT_WORKSPACE = 15;   // integers held: N (the pivots)

// Fills the band of J (which arrives with every stored element 0.0) with df_i/dy_j in
// BandElement(J, i, j) for j - mupper <= i <= j + mlower, at (t, y) where fy = f(t, y). Elements
// outside the band are assumed zero and must not be written. Adds the number of calls of f it
// makes to *rhs_eval_counter; tmp1..tmp3 are work vectors of length N it may overwrite.
using BandJacobianFn = void (*)(int N, int mupper, int mlower, BandMatrix* J, RightSideFn f,
                                void* rhs_data, double t, Vector* y, Vector* fy, Vector* ewt,
                                double h, double roundoff, void* jacobian_data,
                                int* rhs_eval_counter, Vector* tmp1, Vector* tmp2, Vector* tmp3);

// The solver's own record, held in ls_mem.
struct BandSolverState {
  BandJacobianFn jac_fn;  // the caller's routine or band_difference_quotient_jacobian
  int mupper;
  int mlower;
  BandMatrix* newton_matrix;   // J, then I - gamma*J, then its LU factors (smu = min(N-1, mu+ml))
  int* pivots;                 // pivots of the factorisation of newton_matrix
  BandMatrix* saved_jacobian;  // J as last evaluated, for reuse (smu = mupper)
  int jac_step;                // step_count when J was last evaluated
  int jac_evals;               // Jacobian evaluations since band_ls_init
  void* jacobian_data;         // passed unchanged to jac_fn
};

// Installs the band solver's hooks in the integrator behind zarn_mem (after ZarnMalloc, before
// the first Zarn call), for a Jacobian with upper bandwidth mupper and lower bandwidth mlower.
// jac null selects group difference quotients. The bandwidths are checked and the matrices made
// in the first Zarn call (band_ls_init), which reports every failure, a failed allocation here
// included. A null handle is ignored.
void ZarnAttachBand(void* zarn_mem, int mupper, int mlower, BandJacobianFn jac,
                    void* jacobian_data);

// The four hooks (installed by ZarnAttachBand; called by the integrator).
// Checks the bandwidths and makes the matrices and pivots. Returns 0 on success; -1 after one
// message on err_stream, "ZarnBandInit-- mupper=%d illegal; ..." (or mlower) for a bandwidth
// outside 0..N-1 and "ZarnBandInit-- A memory request failed.\n\n" when memory runs out, in which
// case what this call obtained is released again.
int band_ls_init(IntegratorState* mem, int* setup_flag);
// Prepares the solution of (I - gamma*J) x = b at ypred, re-evaluating J only when the setup rule
// asks for it; otherwise reuses the saved copy. Sets *jac_current to 1 after a fresh J, else 0.
// Returns 0 on success and 1 when the Newton matrix has an exactly zero pivot (recoverable).
int band_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                  int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// Solves with the factors of the last setup; for BDF rescales the solution by 2/(1 + gamma_ratio)
// when gamma has changed since that setup. Always returns 0.
int band_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// Releases the matrices and pivots that exist and the solver's record.
void band_ls_free(IntegratorState* mem);

// Group forward difference quotients: for each group g = 0..min(N, w)-1 (w = mupper + mlower +
// 1), y_j += inc_j for every j = g, g+w, g+2w, ..., one call of f, then column j of the band is
// (f_i - fy_i) / inc_j for its rows j-mupper..j+mlower, and y is restored exactly.
// inc_j = max(sqrt(roundoff)*|y_j|, min_inc/ewt_j) with the dense solver's min_inc. Makes
// min(N, w) calls of f.
void band_difference_quotient_jacobian(int N, int mupper, int mlower, BandMatrix* J, RightSideFn f,
                                       void* rhs_data, double t, Vector* y, Vector* fy, Vector* ewt,
                                       double h, double roundoff, void* jacobian_data,
                                       int* rhs_eval_counter, Vector* tmp1, Vector* tmp2,
                                       Vector* tmp3);

#endif
