// zarndense.cpp — the dense direct linear solver for Zarn's Newton iteration.
// Keeps J as a dense matrix, forms I - gamma*J, factors it and solves with the factors;
// attached to an integrator through its four linear-solver hooks. J is re-evaluated only on the
// first step, when it is more than JAC_MAX_AGE steps old, after a Newton failure with an old J
// and a small change of gamma, or after any other corrector failure; otherwise the saved copy is
// reused and only scaled, shifted and factored again.
#include "zarn/linear/zarndense.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "base/mathutil.h"

namespace {

DenseSolverState* dense_state(IntegratorState* mem) {
  return static_cast<DenseSolverState*>(mem->ls_mem);
}

int report_memory_failure(IntegratorState* mem) {
  std::fprintf(mem->err_stream, "ZarnDenseInit-- A memory request failed.\n\n");
  return -1;
}

}  // namespace

int dense_real_workspace(int N) {
  const long long n = N;
  return saturated_workspace_count(2 * n * n);
}

void ZarnAttachDense(void* zarn_mem, JacobianFillFn jac, void* jacobian_data) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  zarn_release_linear_solver(mem);  // a solver attached before goes
  mem->ls_init = dense_ls_init;
  mem->ls_setup = dense_ls_setup;
  mem->ls_solve = dense_ls_solve;
  mem->ls_free = dense_ls_free;
  mem->ls_solve_lanes = dense_ls_solve_lanes;
  DenseSolverState* dense = new (std::nothrow) DenseSolverState{};
  mem->ls_mem = dense;
  if (dense == nullptr)
    return;
  dense->jac_fn = jac != nullptr ? jac : difference_quotient_jacobian;
  dense->jacobian_data = jacobian_data;
}

int dense_ls_init(IntegratorState* mem, int* setup_flag) {
  DenseSolverState* dense = dense_state(mem);
  if (dense == nullptr)
    return report_memory_failure(mem);
  *setup_flag = 1;
  dense->newton_matrix = MatrixCreate(mem->N);
  if (dense->newton_matrix == nullptr)
    return report_memory_failure(mem);
  dense->saved_jacobian = MatrixCreate(mem->N);
  if (dense->saved_jacobian == nullptr) {
    MatrixDestroy(dense->newton_matrix);
    dense->newton_matrix = nullptr;
    return report_memory_failure(mem);
  }
  dense->pivots = PivotsCreate(mem->N);
  if (dense->pivots == nullptr) {
    MatrixDestroy(dense->newton_matrix);
    MatrixDestroy(dense->saved_jacobian);
    dense->newton_matrix = nullptr;
    dense->saved_jacobian = nullptr;
    return report_memory_failure(mem);
  }
  dense->jac_evals = 0;
  if (mem->iopt != nullptr) {
    mem->iopt[JAC_EVALS] = 0;
    mem->iopt[LS_REAL_WORKSPACE] = dense_real_workspace(mem->N);
    mem->iopt[LS_INT_WORKSPACE] = mem->N;
  }
  dense->jac_step = 0;
  return 0;
}

bool jacobian_evaluation_due(const IntegratorState* mem, int convfail, int jac_step) {
  const double dgamma = std::fabs(mem->gamma / mem->gamma_prev - 1.0);
  return mem->step_count == 0 || mem->step_count > jac_step + JAC_MAX_AGE ||
         (convfail == CONVFAIL_BAD_JACOBIAN && dgamma < GAMMA_CHANGE_MAX) ||
         convfail == CONVFAIL_OTHER;
}

int dense_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                   int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3) {
  DenseSolverState* dense = dense_state(mem);
  if (jacobian_evaluation_due(mem, convfail, dense->jac_step)) {
    dense->jac_evals += 1;
    if (mem->iopt != nullptr)
      mem->iopt[JAC_EVALS] = dense->jac_evals;
    dense->jac_step = mem->step_count;
    *jac_current = 1;
    // J goes straight into the saved copy, from which the Newton matrix is formed below.
    MatrixSetZero(dense->saved_jacobian);
    dense->jac_fn(mem->N, dense->saved_jacobian, mem->f, mem->rhs_data, mem->tcur, ypred, fpred,
                  mem->ewt, mem->h, mem->unit_roundoff, dense->jacobian_data, &mem->rhs_evals, tmp1,
                  tmp2, tmp3);
  } else {
    *jac_current = 0;
  }
  // I - gamma*J in one pass, with the bits of copying J, scaling by -gamma and adding 1.0 to the
  // diagonal.
  MatrixUnitPlusScaled(-mem->gamma, dense->saved_jacobian, dense->newton_matrix);
  const int ier = MatrixLuFactor(dense->newton_matrix, dense->pivots);
  return ier > 0 ? 1 : 0;
}

int dense_ls_solve(IntegratorState* mem, Vector* b, Vector* /*ycur*/, Vector* /*fcur*/) {
  DenseSolverState* dense = dense_state(mem);
  MatrixLuSolve(dense->newton_matrix, dense->pivots, b);
  // The factors belong to the gamma of the last setup; for BDF the solution is corrected for the
  // change of gamma since then.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0) {
    VecMulScalar(2.0 / (1.0 + mem->gamma_ratio), b, b);
  }
  return 0;
}

int dense_ls_solve_lanes(IntegratorState* mem, double* b, int count, int stride, double* /*work*/) {
  DenseSolverState* dense = dense_state(mem);
  MatrixLuSolveLanes(dense->newton_matrix, dense->pivots, b, stride);
  // As dense_ls_solve, lane by lane.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0)
    zarn_scale_lanes(2.0 / (1.0 + mem->gamma_ratio), b, mem->N, count, stride);
  return 0;
}

void dense_ls_free(IntegratorState* mem) {
  DenseSolverState* dense = dense_state(mem);
  if (dense == nullptr)
    return;
  // The matrices exist only after a successful dense_ls_init.
  if (dense->newton_matrix != nullptr)
    MatrixDestroy(dense->newton_matrix);
  if (dense->saved_jacobian != nullptr)
    MatrixDestroy(dense->saved_jacobian);
  if (dense->pivots != nullptr)
    PivotsDestroy(dense->pivots);
  delete dense;
  mem->ls_mem = nullptr;
}

void difference_quotient_jacobian(int N, SquareMatrix* J, RightSideFn f, void* rhs_data, double t,
                                  Vector* y, Vector* fy, Vector* ewt, double h, double roundoff,
                                  void* /*jacobian_data*/, int* rhs_eval_counter, Vector* tmp1,
                                  Vector* /*tmp2*/, Vector* /*tmp3*/) {
  const double srur = SqrtOrZero(roundoff);
  const double fnorm = VecWeightedRms(fy, ewt);
  const double min_inc = fnorm != 0.0 ? DQ_FLOOR_SCALE * std::fabs(h) * roundoff * N * fnorm : 1.0;
  // A header over column j of J; it owns no storage.
  Vector column{N, nullptr};
  for (int j = 0; j < N; j++) {
    column.data = J->cols[j];
    const double saved_yj = y->data[j];
    const double floor_inc = min_inc / ewt->data[j];
    const double scaled = srur * std::fabs(saved_yj);
    const double inc = scaled > floor_inc ? scaled : floor_inc;
    y->data[j] = saved_yj + inc;
    f(N, t, y, tmp1, rhs_data);
    const double r = 1.0 / inc;
    VecCombine(r, tmp1, -r, fy, &column);
    y->data[j] = saved_yj;
  }
  *rhs_eval_counter += N;
}
