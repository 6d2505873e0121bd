// zarnsparse.h — the sparse direct linear solver for Zarn's Newton iteration.
// Keeps J on a fixed compressed-column pattern that the caller gives, forms I - gamma*J on the
// pattern and factors it: a fill-reducing symmetric ordering (AMD), sparse elimination with
// diagonal pivots, then the dense trailing block that the elimination fills in factored with
// partial pivoting (LAPACK dgetrf on one thread). A pivot of the sparse part that is too small
// against its column sends that setup to a general sparse LU with partial pivoting (KLU) instead.
// Attached to an integrator through its four linear-solver hooks, like the dense solver.
//
// The ordering, the structure of the factors and the split into a sparse and a dense part (the
// symbolic analysis) depend on the pattern alone: SparseAnalyse makes it once, and every
// integrator given the same pattern can share it. Numeric factorisation runs at each setup;
// stepping allocates nothing once the solver is initialised (the partial-pivoting fall-back is the
// one exception: it obtains its factors when it is needed).
#ifndef TARVO_ZARNSPARSE_H
#define TARVO_ZARNSPARSE_H

#include "base/vector.h"
#include "linalg/sparse_analysis.h"
#include "linalg/sparse_lu.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

// Slots of iopt written by the sparse solver (when iopt exists). Only one linear solver is
// attached to an integrator; slots 13 to 15 mean what they mean for the dense solver.
constexpr int SPARSE_JAC_EVALS = 13;          // Jacobian evaluations
constexpr int SPARSE_LS_REAL_WORKSPACE = 14;  // doubles held by the solver (saturated at INT_MAX)
constexpr int SPARSE_LS_INT_WORKSPACE = 15;   // integers held (saturated at INT_MAX)
constexpr int SPARSE_FACTORIZATIONS = 16;     // numeric factorisations (one per setup)
constexpr int SPARSE_PIVOT_FALLBACKS = 17;    // of them, factored afresh with partial pivoting
constexpr int SPARSE_FACTOR_ENTRIES = 18;     // entries of the factors (L, U and dense block)
constexpr int SPARSE_DENSE_ORDER = 19;        // order of the dense trailing block

// Age limit of a saved J in steps and the gamma change that still allows a fresh J after a
// bad-Jacobian failure: the dense solver's rule.
constexpr int SPARSE_JAC_MAX_AGE = 50;
constexpr double SPARSE_GAMMA_CHANGE_MAX = 0.2;
// Fills values[e] (which arrive all 0.0) with J(row_index[e], j) = df_i/dy_j for every entry e of
// the pattern, at (t, y) with fy = f(t, y). jacobian_data is the pointer given to ZarnAttachSparse.
using SparseJacobianFn = void (*)(int N, const SparsePattern* pattern, double* values, double t,
                                  const Vector* y, const Vector* fy, void* jacobian_data);

// A preconditioner for the Krylov solver (ZarnAttachSpgmr): P = the sparse factorisation of
// I - gamma*J. Its set-up keeps the factors it has while the integrator allows the Jacobian data
// to be reused (jok = 1), whatever gamma has become, since the Krylov iteration applies the true
// operator and P need only be close; with jok = 0 (first step, old data, a failure, or a slow
// solve when the Krylov solver's refresh_iters asks for it) it evaluates J afresh and factors
// I - gamma*J with the current gamma. A singular matrix is a recoverable failure (1): the step
// is retried smaller. A missing preconditioner (precond_data null: Create failed) is an
// unrecoverable one (-1), so that the integration stops at once.
// Create checks nothing: pattern (copied; its arrays and its analysis must outlive the
// preconditioner) must have passed SparsePatternCheck and carry an analysis. Null when memory
// runs out.
struct SparsePreconditioner;
SparsePreconditioner* SparsePreconditionerCreate(const SparsePattern* pattern, SparseJacobianFn jac,
                                                 void* jacobian_data);
void SparsePreconditionerDestroy(SparsePreconditioner* preconditioner);
// The routines for KrylovOptions::precond_setup and precond_solve; precond_data is the
// SparsePreconditioner.
int sparse_precond_setup(const PrecondSetupInput* in, int* jcur, void* precond_data);
int sparse_precond_solve(const PrecondSolveInput* in, const Vector* r, Vector* z,
                         void* precond_data);
// The routine for KrylovOptions::precond_solve_lanes: P^-1 on many right-hand sides at once,
// corrected for the change of gamma since the set-up (a factor 2 / (1 + gamma / gamma_setup)), so
// that it can serve as the approximate solve of the integrator's modules.
int sparse_precond_solve_lanes(const PrecondSolveInput* in, double* b, int count, int stride,
                               double* work, void* precond_data);
// Counts since Create: Jacobian evaluations and factorisations.
void SparsePreconditionerCounts(const SparsePreconditioner* preconditioner, int* jac_evals,
                                int* factorizations);

// Installs the sparse solver's hooks in the integrator behind zarn_mem (after ZarnMalloc, before
// the first Zarn call). pattern (copied; its arrays are not) and jac are checked in the first
// Zarn call, which reports a fault or a failed allocation with a message beginning
// "ZarnSparseInit-- ". A null handle is ignored.
void ZarnAttachSparse(void* zarn_mem, const SparsePattern* pattern, SparseJacobianFn jac,
                      void* jacobian_data);

// The four hooks (installed by ZarnAttachSparse; called by the integrator).
// Checks the pattern, makes the analysis unless a shared one is given, obtains the numeric
// storage; 0 on success, -1 (with a message) on a fault or when memory runs out.
int sparse_ls_init(IntegratorState* mem, int* setup_flag);
// sparse_ls_solve for many right-hand sides at once, in lanes (the integrator's ls_solve_lanes).
int sparse_ls_solve_lanes(IntegratorState* mem, double* b, int count, int stride, double* work);
// Prepares the solution of (I - gamma*J) x = b at ypred, re-evaluating J under the dense solver's
// rule and otherwise reusing the saved values. Sets *jac_current to 1 after a fresh J, else 0.
// Returns 0 on success and 1 when the Newton matrix is singular (recoverable).
int sparse_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                    int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3);
// Solves with the factors of the last setup; for BDF rescales the solution by 2/(1 + gamma_ratio)
// when gamma has changed since that setup. Always returns 0.
int sparse_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur);
// Releases the solver's storage and record (a shared analysis is left alone).
void sparse_ls_free(IntegratorState* mem);

#endif
