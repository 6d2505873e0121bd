// zarndiag.cpp — the diagonal approximation of the Newton matrix for Zarn's Newton iteration.
// One extra evaluation of f per setup gives D ~ diag(J); the Newton matrix is the diagonal
// 1 - gamma*D, formed again whenever gamma changes. Attached through the four hooks.
#include "zarn/linear/zarndiag.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "base/mathutil.h"

namespace {

DiagSolverState* diag_state(IntegratorState* mem) {
  return static_cast<DiagSolverState*>(mem->ls_mem);
}

int report_memory_failure(IntegratorState* mem) {
  std::fprintf(mem->err_stream, "ZarnDiagInit-- A memory request failed.\n\n");
  return -1;
}

void release_vectors(DiagSolverState* diag) {
  if (diag->diagonal != nullptr)
    VecDestroy(diag->diagonal);
  if (diag->newton_diag != nullptr)
    VecDestroy(diag->newton_diag);
  diag->diagonal = nullptr;
  diag->newton_diag = nullptr;
}

// M = 1 - gamma*D for the given gamma. Returns 1 (and counts it) when some |M_i| is too small to
// divide by, else 0.
int form_newton_diag(IntegratorState* mem, DiagSolverState* diag, double gamma) {
  const int n = mem->N;
  const double* d = diag->diagonal->data;
  double* m = diag->newton_diag->data;
  const double min_pivot = DIAG_MIN_PIVOT_SCALE * mem->unit_roundoff;
  int small = 0;
  for (int i = 0; i < n; i++) {
    m[i] = 1.0 - gamma * d[i];
    const double size = m[i] > 0 ? m[i] : -m[i];
    if (!(size > min_pivot))
      small = 1;
  }
  diag->gamma_used = gamma;
  if (small != 0) {
    // Unusable: the next solve forms M again rather than divide by it.
    diag->gamma_used = std::nan("");
    diag->small_pivots += 1;
  }
  return small;
}

}  // namespace

void ZarnAttachDiag(void* zarn_mem) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  zarn_release_linear_solver(mem);  // a solver attached before goes
  mem->ls_init = diag_ls_init;
  mem->ls_setup = diag_ls_setup;
  mem->ls_solve = diag_ls_solve;
  mem->ls_free = diag_ls_free;
  mem->ls_mem = new (std::nothrow) DiagSolverState{};
}

int diag_ls_init(IntegratorState* mem, int* setup_flag) {
  DiagSolverState* diag = diag_state(mem);
  if (diag == nullptr)
    return report_memory_failure(mem);
  *setup_flag = 1;
  diag->diagonal = VecCreate(mem->N, mem->vector_context);
  diag->newton_diag = diag->diagonal != nullptr ? VecCreate(mem->N, mem->vector_context) : nullptr;
  if (diag->newton_diag == nullptr) {
    release_vectors(diag);
    return report_memory_failure(mem);
  }
  diag->jac_evals = 0;
  diag->small_pivots = 0;
  diag->gamma_used = 0.0;
  if (mem->iopt != nullptr) {
    mem->iopt[DIAG_JAC_EVALS] = 0;
    mem->iopt[DIAG_LS_REAL_WORKSPACE] = 2 * mem->N;
    mem->iopt[DIAG_LS_INT_WORKSPACE] = 0;
  }
  return 0;
}

int diag_ls_setup(IntegratorState* mem, int /*convfail*/, Vector* ypred, Vector* fpred,
                  int* jac_current, Vector* tmp1, Vector* tmp2, Vector* /*tmp3*/) {
  DiagSolverState* diag = diag_state(mem);
  const int n = mem->N;
  const double srur = SqrtOrZero(mem->unit_roundoff);
  double* y = ypred->data;
  double* saved_y = tmp2->data;
  double* increment = diag->newton_diag->data;  // holds dy until M is formed
  for (int i = 0; i < n; i++) {
    saved_y[i] = y[i];
    const double scaled = srur * std::fabs(y[i]);
    const double weighted = DIAG_WEIGHT_FRACTION / mem->ewt->data[i];
    increment[i] = scaled > weighted ? scaled : weighted;
    y[i] = y[i] + increment[i];
  }
  mem->f(n, mem->tcur, ypred, tmp1, mem->rhs_data);
  mem->rhs_evals += 1;
  double* d = diag->diagonal->data;
  for (int i = 0; i < n; i++) {
    y[i] = saved_y[i];
    d[i] = (tmp1->data[i] - fpred->data[i]) / increment[i];
  }
  diag->jac_evals += 1;
  if (mem->iopt != nullptr)
    mem->iopt[DIAG_JAC_EVALS] = diag->jac_evals;
  *jac_current = 1;
  return form_newton_diag(mem, diag, mem->gamma);
}

int diag_ls_solve(IntegratorState* mem, Vector* b, Vector* /*ycur*/, Vector* /*fcur*/) {
  DiagSolverState* diag = diag_state(mem);
  if (mem->gamma != diag->gamma_used && form_newton_diag(mem, diag, mem->gamma) != 0) {
    return 1;
  }
  const double* m = diag->newton_diag->data;
  for (int i = 0; i < mem->N; i++)
    b->data[i] = b->data[i] / m[i];
  return 0;
}

void diag_ls_free(IntegratorState* mem) {
  DiagSolverState* diag = diag_state(mem);
  if (diag == nullptr)
    return;
  release_vectors(diag);
  delete diag;
  mem->ls_mem = nullptr;
}
