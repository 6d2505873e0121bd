// zarnsparse.cpp — the sparse direct linear solver for Zarn's Newton iteration: keeps J on the
// mechanism's pattern, factors I - gamma*J with the sparse factorisation (linalg/sparse_lu.h) at
// each setup under the dense solver's rule for a fresh J, and solves with the factors; also the
// preconditioner that the Krylov solver uses from the same factorisation.
#include "zarn/linear/zarnsparse.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "linalg/sparse_symbolic.h"

namespace {

// The record lives in ls_mem from ZarnAttachSparse until sparse_ls_free. symbolic is what the
// factors are built from: it points either at the caller's analysis, which is never destroyed
// here, or at own_symbolic, which is. jac_values survives a factorisation, so a later setup can
// factor the same J again with another gamma.
struct SparseSolverState {
  SparseJacobianFn jac_fn = nullptr;
  void* jacobian_data = nullptr;
  SparsePattern pattern{};
  // ZarnAttachSparse returns nothing, so a null pattern is remembered here and refused in
  // sparse_ls_init.
  bool pattern_given = false;
  const SparseSymbolic* symbolic = nullptr;
  SparseSymbolic* own_symbolic = nullptr;  // made by ls_init when the pattern brings none
  double* jac_values = nullptr;            // J as last evaluated (pattern order), kept for reuse
  SparseFactors* factors = nullptr;
  int jac_step = 0;
  int jac_evals = 0;
  int factorizations = 0;
};

SparseSolverState* sparse_state(IntegratorState* mem) {
  return static_cast<SparseSolverState*>(mem->ls_mem);
}

// Returns -1, the hook's failure result, so a caller can print and leave in one statement.
int report(IntegratorState* mem, const char* text) {
  std::fprintf(mem->err_stream, "ZarnSparseInit-- %s\n\n", text);
  return -1;
}

// Clamps upwards only, which is enough for counts: 3000000000 becomes 2147483647.
int saturate(long long value) {
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// A count of 0 (a pattern without entries) still asks for one element, and a failure gives null
// instead of an exception. The numbers obtained are uninitialised, so a setup must clear them
// before J is filled in.
template <typename T>
T* obtain(std::size_t count) {
  return new (std::nothrow) T[count == 0 ? 1 : count];
}

// Also serves a half-built solver. Each pointer is nulled after its release, so sparse_ls_free can
// run after a failed sparse_ls_init without deleting twice. The factors go before the analysis
// they were made from.
void release_solver_storage(SparseSolverState* s) {
  delete[] s->jac_values;
  s->jac_values = nullptr;
  SparseFactorsDestroy(s->factors);
  s->factors = nullptr;
  SparseSymbolicDestroy(s->own_symbolic);
  s->own_symbolic = nullptr;
  s->symbolic = nullptr;
}

// Reads the pattern's arrays unchecked, so it may run only after SparsePatternCheck has accepted
// them. The orders are compared first because the loop over the n+1 column starts relies on them
// being equal.
bool same_pattern(const SparsePattern* pattern, const SparseSymbolic* sym) {
  if (sym->n != pattern->n)
    return false;
  for (int j = 0; j <= pattern->n; j++) {
    if (sym->col_start[static_cast<std::size_t>(j)] != pattern->col_start[j])
      return false;
  }
  // The last start is the number of entries, and equal starts make it the same on both sides: with
  // starts 0, 2, 3, three row indices are compared.
  for (int e = 0; e < pattern->col_start[pattern->n]; e++) {
    if (sym->row_index[static_cast<std::size_t>(e)] != pattern->row_index[e])
      return false;
  }
  return true;
}

}  // namespace

struct SparsePreconditioner {
  SparsePattern pattern{};
  SparseJacobianFn jac_fn = nullptr;
  void* jacobian_data = nullptr;
  double* jac_values = nullptr;
  SparseFactors* factors = nullptr;
  bool factored = false;  // the factors are usable
  double gamma = 0.0;     // the gamma they were made with
  int jac_evals = 0;
  int factorizations = 0;
};

// The pattern is read unchecked and its symbolic goes to SparseFactorsCreate as it stands; unlike
// sparse_ls_init, no analysis is made here. Returns null when an allocation fails, with everything
// obtained so far released.
SparsePreconditioner* SparsePreconditionerCreate(const SparsePattern* pattern, SparseJacobianFn jac,
                                                 void* jacobian_data) {
  SparsePreconditioner* p = new (std::nothrow) SparsePreconditioner;
  if (p == nullptr)
    return nullptr;
  p->pattern = *pattern;
  p->jac_fn = jac;
  p->jacobian_data = jacobian_data;
  p->jac_values = obtain<double>(static_cast<std::size_t>(pattern->col_start[pattern->n]));
  // If jac_values could not be obtained the factors stay null too, so the one test below covers
  // both failures.
  p->factors = p->jac_values != nullptr ? SparseFactorsCreate(pattern->symbolic) : nullptr;
  if (p->factors == nullptr) {
    SparsePreconditionerDestroy(p);
    return nullptr;
  }
  return p;
}

void SparsePreconditionerDestroy(SparsePreconditioner* preconditioner) {
  if (preconditioner == nullptr)
    return;
  delete[] preconditioner->jac_values;
  SparseFactorsDestroy(preconditioner->factors);
  delete preconditioner;
}

// Returns 0 with usable factors, 1 when the factorisation fails and -1 without a preconditioner.
// *jcur becomes 1 only when J was evaluated in this call.
int sparse_precond_setup(const PrecondSetupInput* in, int* jcur, void* precond_data) {
  SparsePreconditioner* p = static_cast<SparsePreconditioner*>(precond_data);
  *jcur = 0;
  if (p == nullptr)
    return -1;
  // Keeps the old factors as well as the old J, even if gamma has moved; p->gamma still names the
  // gamma they belong to. After a failed factorisation factored is false, so J is evaluated again
  // even when jok is 1.
  if (in->jok == 1 && p->factored)
    return 0;
  const int nnz = p->pattern.col_start[p->pattern.n];
  for (int e = 0; e < nnz; e++)
    p->jac_values[e] = 0.0;
  p->jac_fn(in->N, &p->pattern, p->jac_values, in->t, in->y, in->fy, p->jacobian_data);
  p->jac_evals += 1;
  *jcur = 1;
  p->factorizations += 1;
  // A failure leaves factored false, and both solve routines then return 1 until a later setup
  // succeeds.
  p->factored = SparseFactorsFactor(p->factors, p->jac_values, in->gamma) == 0;
  p->gamma = in->gamma;
  return p->factored ? 0 : 1;
}

int sparse_precond_solve(const PrecondSolveInput* /*in*/, const Vector* r, Vector* z,
                         void* precond_data) {
  SparsePreconditioner* p = static_cast<SparsePreconditioner*>(precond_data);
  if (p == nullptr)
    return -1;
  if (!p->factored)
    return 1;
  // Multiplying by 1.0 copies r into z, because the solve works in place and r must stay as it is.
  VecMulScalar(1.0, r, z);
  SparseFactorsSolve(p->factors, z->data);
  return 0;
}

// Overwrites b, unlike the single solve, which leaves its right-hand side alone. With factors made
// at gamma 0.1 and a current gamma of 0.3 the ratio is 3, so the lanes are scaled by 2/(1 + 3) =
// 0.5.
int sparse_precond_solve_lanes(const PrecondSolveInput* in, double* b, int count, int stride,
                               double* work, void* precond_data) {
  SparsePreconditioner* p = static_cast<SparsePreconditioner*>(precond_data);
  if (p == nullptr)
    return -1;
  if (!p->factored)
    return 1;
  SparseFactorsSolveLanes(p->factors, b, count, stride, work);
  // The factors belong to the gamma of their set-up, which may be older than the current one:
  // the solution is corrected for the change as the direct solvers correct theirs.
  if (in->gamma != p->gamma)
    zarn_scale_lanes(2.0 / (1.0 + in->gamma / p->gamma), b, in->N, count, stride);
  return 0;
}

void SparsePreconditionerCounts(const SparsePreconditioner* preconditioner, int* jac_evals,
                                int* factorizations) {
  *jac_evals = preconditioner->jac_evals;
  *factorizations = preconditioner->factorizations;
}

void ZarnAttachSparse(void* zarn_mem, const SparsePattern* pattern, SparseJacobianFn jac,
                      void* jacobian_data) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  // Must come before the assignments below: once ls_mem is overwritten, the earlier solver's
  // record can no longer be reached.
  zarn_release_linear_solver(mem);  // a solver attached before goes
  mem->ls_init = sparse_ls_init;
  mem->ls_setup = sparse_ls_setup;
  mem->ls_solve = sparse_ls_solve;
  mem->ls_free = sparse_ls_free;
  mem->ls_solve_lanes = sparse_ls_solve_lanes;
  SparseSolverState* s = new (std::nothrow) SparseSolverState;
  // Stored even when null, so that sparse_ls_init finds the failed allocation and reports it.
  mem->ls_mem = s;
  if (s == nullptr)
    return;
  s->jac_fn = jac;
  s->jacobian_data = jacobian_data;
  if (pattern != nullptr) {
    s->pattern = *pattern;
    s->pattern_given = true;
  }
}

int sparse_ls_init(IntegratorState* mem, int* setup_flag) {
  SparseSolverState* s = sparse_state(mem);
  if (s == nullptr)
    return report(mem, "A memory request failed.");
  if (!s->pattern_given)
    return report(mem, "pattern=NULL illegal.");
  if (s->jac_fn == nullptr)
    return report(mem, "jac=NULL illegal.");
  const SparsePattern* pattern = &s->pattern;
  int bad_column = 0;
  // One check, reported in stages. A bad order comes first because the arrays may then be lacking;
  // the comparison with N comes next, so a pattern of the wrong size is named as such even if its
  // starts or rows are bad too.
  const int check = SparsePatternCheck(pattern, &bad_column);
  char text[160];
  if (check == SPARSE_PATTERN_BAD_ORDER) {
    std::snprintf(text, sizeof text, "The pattern has order %d or lacks its arrays.", pattern->n);
    return report(mem, text);
  }
  if (pattern->n != mem->N) {
    std::snprintf(text, sizeof text, "The pattern has order %d, the problem N=%d.", pattern->n,
                  mem->N);
    return report(mem, text);
  }
  if (check == SPARSE_PATTERN_BAD_STARTS) {
    std::snprintf(text, sizeof text,
                  "The pattern's column starts must begin at 0 and not decrease (column %d).",
                  bad_column);
    return report(mem, text);
  }
  if (check == SPARSE_PATTERN_BAD_ROWS) {
    std::snprintf(text, sizeof text,
                  "Column %d of the pattern has a row index out of range or out of order.",
                  bad_column);
    return report(mem, text);
  }
  // The Jacobian values are laid out in the pattern's order while the factors follow the analysis,
  // so both must describe the same entries.
  if (pattern->symbolic != nullptr && !same_pattern(pattern, pattern->symbolic))
    return report(mem, "The symbolic analysis given belongs to another pattern.");

  // From here on every failure is a failed allocation.
  *setup_flag = 1;
  if (pattern->symbolic != nullptr) {
    s->symbolic = pattern->symbolic;
  } else {
    int status = SPARSE_PATTERN_OK;
    s->own_symbolic = SparseAnalyse(pattern, &status);
    // Nothing else has been obtained at this point, so there is no storage to release.
    if (s->own_symbolic == nullptr)
      return report(mem, "A memory request failed.");
    s->symbolic = s->own_symbolic;
  }
  const SparseSymbolic* sym = s->symbolic;
  const std::size_t nd = static_cast<std::size_t>(sym->nd);
  const std::size_t nnz_j = static_cast<std::size_t>(pattern->col_start[pattern->n]);
  s->jac_values = obtain<double>(nnz_j);
  s->factors = s->jac_values != nullptr ? SparseFactorsCreate(sym) : nullptr;
  if (s->factors == nullptr) {
    release_solver_storage(s);
    return report(mem, "A memory request failed.");
  }
  s->jac_evals = 0;
  s->factorizations = 0;
  s->jac_step = 0;
  if (mem->iopt != nullptr) {
    // Summed in long long because the dense block alone can pass the int range: nd = 50000 gives
    // 2500000000, which is then stored as INT_MAX.
    const long long reals = static_cast<long long>(nnz_j) +
                            static_cast<long long>(sym->l_row.size() + sym->u_row.size()) +
                            sym->n1 + static_cast<long long>(nd * nd) + 2LL * sym->n +
                            static_cast<long long>(sym->a_row.size());
    const long long ints = static_cast<long long>(nd) +
                           static_cast<long long>(sym->l_row.size() + sym->u_row.size()) +
                           2LL * static_cast<long long>(sym->a_row.size()) + 5LL * sym->n + sym->n1;
    mem->iopt[SPARSE_JAC_EVALS] = 0;
    mem->iopt[SPARSE_LS_REAL_WORKSPACE] = saturate(reals);
    mem->iopt[SPARSE_LS_INT_WORKSPACE] = saturate(ints);
    mem->iopt[SPARSE_FACTORIZATIONS] = 0;
    mem->iopt[SPARSE_PIVOT_FALLBACKS] = 0;
    mem->iopt[SPARSE_FACTOR_ENTRIES] = saturate(sym->factor_entries);
    mem->iopt[SPARSE_DENSE_ORDER] = sym->nd;
  }
  return 0;
}

int sparse_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                    int* jac_current, Vector* /*tmp1*/, Vector* /*tmp2*/, Vector* /*tmp3*/) {
  SparseSolverState* s = sparse_state(mem);
  // Relative change of gamma: from 0.10 to 0.11 it is 0.1.
  const double dgamma = std::fabs(mem->gamma / mem->gamma_prev - 1.0);
  // The age test is strict: a J from step 10 is still reused at step 10 + SPARSE_JAC_MAX_AGE and
  // evaluated afresh one step later.
  const bool fresh = mem->step_count == 0 || mem->step_count > s->jac_step + SPARSE_JAC_MAX_AGE ||
                     (convfail == CONVFAIL_BAD_JACOBIAN && dgamma < SPARSE_GAMMA_CHANGE_MAX) ||
                     convfail == CONVFAIL_OTHER;
  if (fresh) {
    s->jac_evals += 1;
    if (mem->iopt != nullptr)
      mem->iopt[SPARSE_JAC_EVALS] = s->jac_evals;
    s->jac_step = mem->step_count;
    *jac_current = 1;
    const int nnz = s->pattern.col_start[s->pattern.n];
    // Clears the previous J, or the uninitialised numbers of the first setup, so an entry the
    // routine does not write counts as zero.
    for (int e = 0; e < nnz; e++)
      s->jac_values[e] = 0.0;
    s->jac_fn(mem->N, &s->pattern, s->jac_values, mem->tcur, ypred, fpred, s->jacobian_data);
  } else {
    *jac_current = 0;
  }
  // Every setup factors again, with a fresh or a reused J, since gamma enters the matrix. The
  // count is raised before the attempt and so includes failed ones.
  s->factorizations += 1;
  const int result = SparseFactorsFactor(s->factors, s->jac_values, mem->gamma);
  if (mem->iopt != nullptr) {
    mem->iopt[SPARSE_FACTORIZATIONS] = s->factorizations;
    mem->iopt[SPARSE_PIVOT_FALLBACKS] = SparseFactorsFallbacks(s->factors);
  }
  return result;
}

int sparse_ls_solve(IntegratorState* mem, Vector* b, Vector* /*ycur*/, Vector* /*fcur*/) {
  SparseSolverState* s = sparse_state(mem);
  SparseFactorsSolve(s->factors, b->data);
  // The factors belong to the gamma of the last setup; for BDF the solution is corrected for the
  // change of gamma since then.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0) {
    // With gamma_ratio 1.5 the factor is 2/2.5 = 0.8, between 1, right for components where
    // gamma*J is negligible, and 1/1.5, right where it dominates.
    VecMulScalar(2.0 / (1.0 + mem->gamma_ratio), b, b);
  }
  return 0;
}

int sparse_ls_solve_lanes(IntegratorState* mem, double* b, int count, int stride, double* work) {
  SparseSolverState* s = sparse_state(mem);
  SparseFactorsSolveLanes(s->factors, b, count, stride, work);
  // As sparse_ls_solve, lane by lane.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0)
    zarn_scale_lanes(2.0 / (1.0 + mem->gamma_ratio), b, mem->N, count, stride);
  return 0;
}

// Works after an attach alone, after a failed init and after a full run; clearing ls_mem makes a
// second call return at the null test.
void sparse_ls_free(IntegratorState* mem) {
  SparseSolverState* s = sparse_state(mem);
  if (s == nullptr)
    return;
  release_solver_storage(s);
  delete s;
  mem->ls_mem = nullptr;
}
