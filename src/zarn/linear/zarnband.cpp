// zarnband.cpp — the banded direct linear solver for Zarn's Newton iteration.
// Keeps J as a band matrix, forms I - gamma*J, factors it inside the band and solves with the
// factors; attached to an integrator through its four linear-solver hooks. The setup rule, the
// saved copy of J and the BDF correction of the solution are those of the dense solver.
#include "zarn/linear/zarnband.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "base/mathutil.h"
#include "zarn/linear/zarndense.h"

namespace {

BandSolverState* band_state(IntegratorState* mem) {
  return static_cast<BandSolverState*>(mem->ls_mem);
}

int report_memory_failure(IntegratorState* mem) {
  std::fprintf(mem->err_stream, "ZarnBandInit-- A memory request failed.\n\n");
  return -1;
}

int report_bandwidth(IntegratorState* mem, const char* name, int value) {
  std::fprintf(mem->err_stream,
               "ZarnBandInit-- %s=%d illegal; the bandwidths must lie in 0..N-1=%d.\n\n", name,
               value, mem->N - 1);
  return -1;
}

// Releases the matrices and pivots that exist and marks them gone.
void release_matrices(BandSolverState* band) {
  if (band->newton_matrix != nullptr)
    BandDestroy(band->newton_matrix);
  if (band->saved_jacobian != nullptr)
    BandDestroy(band->saved_jacobian);
  if (band->pivots != nullptr)
    BandPivotsDestroy(band->pivots);
  band->newton_matrix = nullptr;
  band->saved_jacobian = nullptr;
  band->pivots = nullptr;
}

}  // namespace

void ZarnAttachBand(void* zarn_mem, int mupper, int mlower, BandJacobianFn jac,
                    void* jacobian_data) {
  if (zarn_mem == nullptr)
    return;
  IntegratorState* mem = static_cast<IntegratorState*>(zarn_mem);
  zarn_release_linear_solver(mem);  // a solver attached before goes
  mem->ls_init = band_ls_init;
  mem->ls_setup = band_ls_setup;
  mem->ls_solve = band_ls_solve;
  mem->ls_free = band_ls_free;
  BandSolverState* band = new (std::nothrow) BandSolverState{};
  mem->ls_mem = band;
  if (band == nullptr)
    return;
  band->jac_fn = jac != nullptr ? jac : band_difference_quotient_jacobian;
  band->mupper = mupper;
  band->mlower = mlower;
  band->jacobian_data = jacobian_data;
}

int band_ls_init(IntegratorState* mem, int* setup_flag) {
  BandSolverState* band = band_state(mem);
  if (band == nullptr)
    return report_memory_failure(mem);
  const int n = mem->N;
  if (band->mupper < 0 || band->mupper > n - 1)
    return report_bandwidth(mem, "mupper", band->mupper);
  if (band->mlower < 0 || band->mlower > n - 1)
    return report_bandwidth(mem, "mlower", band->mlower);
  *setup_flag = 1;
  const int mu = band->mupper;
  const int ml = band->mlower;
  const int smu = mu + ml < n - 1 ? mu + ml : n - 1;
  band->newton_matrix = BandCreate(n, mu, ml, smu);
  band->saved_jacobian = band->newton_matrix != nullptr ? BandCreate(n, mu, ml, mu) : nullptr;
  band->pivots = band->saved_jacobian != nullptr ? BandPivotsCreate(n) : nullptr;
  if (band->pivots == nullptr) {
    release_matrices(band);
    return report_memory_failure(mem);
  }
  band->jac_evals = 0;
  if (mem->iopt != nullptr) {
    mem->iopt[BAND_JAC_EVALS] = 0;
    mem->iopt[BAND_LS_REAL_WORKSPACE] =
        saturated_workspace_count(static_cast<long long>(n) * (smu + mu + 2 * ml + 2));
    mem->iopt[BAND_LS_INT_WORKSPACE] = n;
  }
  band->jac_step = 0;
  return 0;
}

int band_ls_setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                  int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3) {
  BandSolverState* band = band_state(mem);
  if (jacobian_evaluation_due(mem, convfail, band->jac_step)) {
    band->jac_evals += 1;
    if (mem->iopt != nullptr)
      mem->iopt[BAND_JAC_EVALS] = band->jac_evals;
    band->jac_step = mem->step_count;
    *jac_current = 1;
    BandSetZero(band->newton_matrix);
    band->jac_fn(mem->N, band->mupper, band->mlower, band->newton_matrix, mem->f, mem->rhs_data,
                 mem->tcur, ypred, fpred, mem->ewt, mem->h, mem->unit_roundoff, band->jacobian_data,
                 &mem->rhs_evals, tmp1, tmp2, tmp3);
    BandCopy(band->newton_matrix, band->saved_jacobian, band->mupper, band->mlower);
  } else {
    *jac_current = 0;
    BandCopy(band->saved_jacobian, band->newton_matrix, band->mupper, band->mlower);
  }
  // The rows of fill-in above the band are cleared by the factorisation itself.
  BandScale(-mem->gamma, band->newton_matrix);
  BandAddUnit(band->newton_matrix);
  const int ier = BandLuFactor(band->newton_matrix, band->pivots);
  return ier > 0 ? 1 : 0;
}

int band_ls_solve(IntegratorState* mem, Vector* b, Vector* /*ycur*/, Vector* /*fcur*/) {
  BandSolverState* band = band_state(mem);
  BandLuSolve(band->newton_matrix, band->pivots, b);
  // The factors belong to the gamma of the last setup; for BDF the solution is corrected for the
  // change of gamma since then.
  if (mem->lmm == BDF && mem->gamma_ratio != 1.0) {
    VecMulScalar(2.0 / (1.0 + mem->gamma_ratio), b, b);
  }
  return 0;
}

void band_ls_free(IntegratorState* mem) {
  BandSolverState* band = band_state(mem);
  if (band == nullptr)
    return;
  release_matrices(band);
  delete band;
  mem->ls_mem = nullptr;
}

void band_difference_quotient_jacobian(int N, int mupper, int mlower, BandMatrix* J, RightSideFn f,
                                       void* rhs_data, double t, Vector* y, Vector* fy, Vector* ewt,
                                       double h, double roundoff, void* /*jacobian_data*/,
                                       int* rhs_eval_counter, Vector* tmp1, Vector* tmp2,
                                       Vector* tmp3) {
  const double srur = SqrtOrZero(roundoff);
  const double fnorm = VecWeightedRms(fy, ewt);
  const double min_inc = fnorm != 0.0 ? DQ_FLOOR_SCALE * std::fabs(h) * roundoff * N * fnorm : 1.0;
  // Columns j and j + width have no row in common, so a group is perturbed together.
  const int width = mupper + mlower + 1;
  const int groups = width < N ? width : N;
  double* saved_y = tmp2->data;
  double* increment = tmp3->data;
  for (int g = 0; g < groups; g++) {
    for (int j = g; j < N; j += width) {
      saved_y[j] = y->data[j];
      const double floor_inc = min_inc / ewt->data[j];
      const double scaled = srur * std::fabs(saved_y[j]);
      increment[j] = scaled > floor_inc ? scaled : floor_inc;
      y->data[j] = saved_y[j] + increment[j];
    }
    f(N, t, y, tmp1, rhs_data);
    for (int j = g; j < N; j += width) {
      y->data[j] = saved_y[j];
      const double r = 1.0 / increment[j];
      const int first_row = j - mupper > 0 ? j - mupper : 0;
      const int last_row = j + mlower < N - 1 ? j + mlower : N - 1;
      for (int i = first_row; i <= last_row; i++)
        BandElement(J, i, j) = r * (tmp1->data[i] - fy->data[i]);
    }
  }
  *rhs_eval_counter += groups;
}
