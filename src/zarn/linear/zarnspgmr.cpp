// zarnspgmr.cpp — the preconditioned Krylov linear solver for Zarn's Newton iteration: GMRES on
// v -> v - gamma*J*v with the error weights as scalings, the caller's preconditioner on the
// sides asked for, and J*v from the caller or from one difference quotient of f.
#include "zarn/linear/zarnspgmr.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "zarn/linear/zarndense.h"  // the setup rule's constants, shared with the dense solver

namespace {

// The result is null when ZarnAttachSpgmr could not allocate the record. Only spgmr_ls_init and
// spgmr_ls_free test for that; the other hooks rely on an ls_init that returned 0.
KrylovSolverState* krylov_state(IntegratorState* mem) {
  return static_cast<KrylovSolverState*>(mem->ls_mem);
}

int report_memory_failure(IntegratorState* mem) {
  std::fprintf(mem->err_stream, "ZarnSpgmrInit-- A memory request failed.\n\n");
  return -1;
}

// The first invalid option, with its message; 0 when all are valid.
int check_options(IntegratorState* mem, const KrylovOptions& o) {
  FILE* out = mem->err_stream;
  if (o.preconditioning < PREC_NONE || o.preconditioning > PREC_BOTH) {
    std::fprintf(out,
                 "ZarnSpgmrInit-- preconditioning=%d illegal.\nThe legal values are "
                 "PREC_NONE=%d, PREC_LEFT=%d, PREC_RIGHT=%d and PREC_BOTH=%d.\n\n",
                 o.preconditioning, PREC_NONE, PREC_LEFT, PREC_RIGHT, PREC_BOTH);
    return -1;
  }
  if (o.gram_schmidt != GS_MODIFIED && o.gram_schmidt != GS_CLASSICAL) {
    std::fprintf(out,
                 "ZarnSpgmrInit-- gram_schmidt=%d illegal.\nThe legal values are "
                 "GS_MODIFIED=%d and GS_CLASSICAL=%d.\n\n",
                 o.gram_schmidt, GS_MODIFIED, GS_CLASSICAL);
    return -1;
  }
  // A maxl of 0 passes, because it asks for the default, which spgmr_ls_init fills in after these
  // checks.
  if (o.maxl < 0) {
    std::fprintf(out, "ZarnSpgmrInit-- maxl=%d < 0 illegal.\n\n", o.maxl);
    return -1;
  }
  if (o.preconditioning != PREC_NONE && o.precond_solve == nullptr) {
    std::fprintf(out, "ZarnSpgmrInit-- preconditioning=%d, but precond_solve=NULL.\n\n",
                 o.preconditioning);
    return -1;
  }
  if (o.refresh_iters < 0) {
    std::fprintf(out, "ZarnSpgmrInit-- refresh_iters=%d < 0 illegal.\n\n", o.refresh_iters);
    return -1;
  }
  // Written as a negated comparison so that a NaN is rejected too; the test tolerance_factor < 0.0
  // would let it through.
  if (!(o.tolerance_factor >= 0.0)) {
    std::fprintf(out, "ZarnSpgmrInit-- tolerance_factor=%g illegal: it must be 0 or more.\n\n",
                 o.tolerance_factor);
    return -1;
  }
  return 0;
}

// Runs at the end of ls_init and in each set-up and solve before the status is returned, so iopt
// is up to date after a failure as well. The two workspace slots are written by ls_init alone.
void write_counters(IntegratorState* mem, const KrylovSolverState* k) {
  if (mem->iopt == nullptr)
    return;
  mem->iopt[KRYLOV_LINEAR_ITERS] = k->linear_iters;
  mem->iopt[KRYLOV_PREC_SETUPS] = k->prec_setups;
  mem->iopt[KRYLOV_PREC_SOLVES] = k->prec_solves;
  mem->iopt[KRYLOV_LINEAR_FAILS] = k->linear_fails;
  mem->iopt[KRYLOV_JTIMES_EVALS] = k->jtimes_evals;
  mem->iopt[KRYLOV_SLOW_REFRESHES] = k->slow_refreshes;
}

// z = (I - gamma*J) v at the current iterate.
int newton_times(void* data, const Vector* v, Vector* z) {
  KrylovSolverState* k = static_cast<KrylovSolverState*>(data);
  IntegratorState* mem = k->mem;
  // Counted before the product is formed, so a product that fails is included.
  k->jtimes_evals += 1;
  if (k->options.jtimes != nullptr) {
    // ftemp can serve as the routine's work vector because the difference quotient, its other
    // user, is not taken on this path.
    const int r =
        k->options.jtimes(mem->N, v, z, mem->tcur, k->ycur, k->fcur, k->options.jac_data, k->ftemp);
    if (r != 0)
      return r;
  } else {
    const double vnorm = VecWeightedRms(v, mem->ewt);
    // J times a zero vector is zero. Handling it here avoids the division 1/0 below and saves an
    // evaluation of f.
    if (vnorm == 0.0) {
      VecFill(0.0, z);
    } else {
      // sigma = 1/||v||: a perturbation of one unit of the weighted norm.
      const double sigma = 1.0 / vnorm;
      // The perturbed point goes into ytemp because ycur must stay intact for the later products
      // of the same solve.
      VecCombine(1.0, k->ycur, sigma, v, k->ytemp);
      mem->f(mem->N, mem->tcur, k->ytemp, k->ftemp, mem->rhs_data);
      mem->rhs_evals += 1;
      // Dividing by sigma is multiplying by vnorm. With vnorm = 0.5, sigma is 2 and z = 0.5*ftemp
      // - 0.5*fcur.
      VecCombine(vnorm, k->ftemp, -vnorm, k->fcur, z);
    }
  }
  // On both paths z holds J*v at this point; it is overwritten in place with v - gamma*(J*v).
  VecCombine(1.0, v, -mem->gamma, z, z);
  return 0;
}

// Adapts the caller's routine to the callback form GMRES uses. ycur, fcur and delta are those
// spgmr_ls_solve stored just before, so this is valid only during a solve. side comes from GMRES
// at each call, which lets one routine serve both factors under PREC_BOTH.
int precond_solve(void* data, const Vector* r, Vector* z, int side) {
  KrylovSolverState* k = static_cast<KrylovSolverState*>(data);
  IntegratorState* mem = k->mem;
  const PrecondSolveInput in{mem->N,     mem->tcur, k->ycur,  k->fcur,
                             mem->gamma, k->delta,  mem->ewt, side};
  return k->options.precond_solve(&in, r, z, k->options.precond_data);
}

}  // namespace

void ZarnAttachSpgmr(void* zarn_mem, const KrylovOptions* options) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  zarn_release_linear_solver(mem);  // a solver attached before goes
  // The hooks are installed before the record is allocated, so that a failed allocation is still
  // reported: ls_init finds ls_mem null and returns -1.
  mem->ls_init = spgmr_ls_init;
  mem->ls_setup = spgmr_ls_setup;
  mem->ls_solve = spgmr_ls_solve;
  mem->ls_free = spgmr_ls_free;
  KrylovSolverState* k = new (std::nothrow) KrylovSolverState{};
  mem->ls_mem = k;
  if (k == nullptr)
    return;
  if (options != nullptr)
    k->options = *options;
  k->mem = mem;
  const int side = k->options.preconditioning;
  // Limited to one side because there a single application stands for the whole of P; with
  // PREC_BOTH each call covers only one factor.
  if (k->options.precond_solve_lanes != nullptr && (side == PREC_LEFT || side == PREC_RIGHT))
    mem->ls_precond_lanes = spgmr_ls_precond_lanes;
}

// delta is the value left by the last spgmr_ls_solve, or 0 before the first one. The option can be
// passed as the side because ZarnAttachSpgmr installs this hook only for left or right.
int spgmr_ls_precond_lanes(IntegratorState* mem, double* b, int count, int stride, double* work) {
  KrylovSolverState* k = krylov_state(mem);
  const PrecondSolveInput in{mem->N,     mem->tcur, nullptr,  nullptr,
                             mem->gamma, k->delta,  mem->ewt, k->options.preconditioning};
  return k->options.precond_solve_lanes(&in, b, count, stride, work, k->options.precond_data);
}

int spgmr_ls_init(IntegratorState* mem, int* setup_flag) {
  KrylovSolverState* k = krylov_state(mem);
  if (k == nullptr)
    return report_memory_failure(mem);
  if (check_options(mem, k->options) != 0)
    return -1;
  KrylovOptions& o = k->options;
  // The default is resolved before the clamp, so it is limited too: with N = 3, a maxl of 0
  // becomes 5 and then 3.
  if (o.maxl == 0)
    o.maxl = KRYLOV_DEFAULT_MAXL;
  if (o.maxl > mem->N)
    o.maxl = mem->N;
  if (o.tolerance_factor == 0.0)
    o.tolerance_factor = KRYLOV_DEFAULT_TOLERANCE_FACTOR;
  k->mem = mem;
  // A failed earlier attempt left nothing behind; a repeated one starts afresh.
  k->spgmr = SpgmrCreate(mem->N, o.maxl, mem->vector_context);
  if (k->spgmr == nullptr)
    return report_memory_failure(mem);
  k->ytemp = VecCreate(mem->N, mem->vector_context);
  // Each failure path releases what was already made and nulls its pointer, so that a later
  // spgmr_ls_free does not release it twice.
  if (k->ytemp == nullptr) {
    SpgmrDestroy(k->spgmr);
    k->spgmr = nullptr;
    return report_memory_failure(mem);
  }
  k->ftemp = VecCreate(mem->N, mem->vector_context);
  if (k->ftemp == nullptr) {
    SpgmrDestroy(k->spgmr);
    VecDestroy(k->ytemp);
    k->spgmr = nullptr;
    k->ytemp = nullptr;
    return report_memory_failure(mem);
  }
  *setup_flag = o.precond_setup != nullptr ? 1 : 0;
  k->jac_step = 0;
  k->linear_iters = k->prec_setups = k->prec_solves = k->linear_fails = k->jtimes_evals = 0;
  k->solves = 0;
  k->slow_refreshes = 0;
  write_counters(mem, k);
  if (mem->iopt != nullptr) {
    // The added 2*N doubles are ytemp and ftemp.
    mem->iopt[KRYLOV_REAL_WORKSPACE] = k->spgmr->real_workspace + 2 * mem->N;
    mem->iopt[KRYLOV_INT_WORKSPACE] = 0;
  }
  return 0;
}

int spgmr_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                   int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3) {
  KrylovSolverState* k = krylov_state(mem);
  // Relative change of gamma since the previous set-up: 1.1 after 1.0 gives 0.1.
  const double dgamma = std::fabs(mem->gamma / mem->gamma_prev - 1.0);
  // Data exactly JAC_MAX_AGE steps old are still kept. After a bad-Jacobian failure with a large
  // gamma change, jok stays 1, since the outdated gamma may explain the failure by itself.
  const bool fresh = mem->step_count == 0 || mem->step_count > k->jac_step + JAC_MAX_AGE ||
                     (convfail == CONVFAIL_BAD_JACOBIAN && dgamma < GAMMA_CHANGE_MAX) ||
                     convfail == CONVFAIL_OTHER;
  const PrecondSetupInput in{mem->N,
                             mem->tcur,
                             ypred,
                             fpred,
                             mem->f,
                             mem->rhs_data,
                             fresh ? 0 : 1,
                             mem->gamma,
                             mem->h,
                             mem->ewt,
                             mem->unit_roundoff,
                             mem->step_count,
                             k->linear_iters,
                             k->solves,
                             k->linear_fails,
                             &mem->rhs_evals,
                             tmp1,
                             tmp2,
                             tmp3};
  // Starts at 0, so a routine that leaves it alone is taken to have reused its data.
  int jcur = 0;
  const int r = k->options.precond_setup(&in, &jcur, k->options.precond_data);
  k->prec_setups += 1;
  write_counters(mem, k);
  if (fresh)
    jcur = 1;
  *jac_current = jcur != 0 ? 1 : 0;
  // jac_step is the reference both for the age limit above and for the slow-solve test in
  // spgmr_ls_solve.
  if (jcur != 0)
    k->jac_step = mem->step_count;
  if (r < 0)
    return -1;
  return r > 0 ? 1 : 0;
}

int spgmr_ls_solve(IntegratorState* mem, Vector* b, Vector* ycur, Vector* fcur) {
  KrylovSolverState* k = krylov_state(mem);
  const KrylovOptions& o = k->options;
  // newton_times and precond_solve receive only k, so the iterate and tolerance must be stored
  // before SpgmrSolve runs.
  k->ycur = ycur;
  k->fcur = fcur;
  k->delta = o.tolerance_factor * mem->test_coef[4];
  // GMRES measures Euclidean norms of the weighted vectors: sqrt(N) times the RMS norm.
  const double delta = k->delta * std::sqrt(static_cast<double>(mem->N));
  int iters = 0;
  int psolves = 0;
  // b is both right-hand side and result, so the solution replaces it in place.
  const int status = SpgmrSolve(
      k->spgmr, b, b, o.preconditioning, o.gram_schmidt, delta, mem->ewt, mem->ewt, newton_times, k,
      o.precond_solve != nullptr ? precond_solve : nullptr, k, nullptr, &iters, &psolves);
  k->solves += 1;
  k->linear_iters += iters;
  k->prec_solves += psolves;
  // Failures reported by the preconditioner or by J*v have other statuses and are not counted
  // here.
  if (status == KRYLOV_RESIDUAL_REDUCED || status == KRYLOV_NOT_REDUCED)
    k->linear_fails += 1;
  // A slow but converged solve with data from an earlier step: the integrator's Jacobian data
  // flag is then 0, so a recoverable result makes it set up afresh and repeat the iteration.
  const bool slow = status == KRYLOV_CONVERGED && o.refresh_iters > 0 &&
                    o.precond_setup != nullptr && iters >= o.refresh_iters &&
                    mem->step_count > k->jac_step;
  // slow needs data from an earlier step, so a refresh in the current step (jac_step equal to
  // step_count) rules it out and the repetition ends.
  if (slow)
    k->slow_refreshes += 1;
  write_counters(mem, k);
  if (status == KRYLOV_CONVERGED)
    return slow ? 1 : 0;
  return status > 0 ? 1 : -1;
}

void spgmr_ls_free(IntegratorState* mem) {
  KrylovSolverState* k = krylov_state(mem);
  if (k == nullptr)
    return;
  SpgmrDestroy(k->spgmr);
  // The work vectors are null when ls_init never ran or failed partway.
  if (k->ytemp != nullptr)
    VecDestroy(k->ytemp);
  if (k->ftemp != nullptr)
    VecDestroy(k->ftemp);
  delete k;
  // Cleared so that a second call returns early instead of deleting the record again.
  mem->ls_mem = nullptr;
}
