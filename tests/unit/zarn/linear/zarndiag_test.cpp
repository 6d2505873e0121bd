// zarndiag_test.cpp — the diagonal approximation of the Newton matrix: a stiff problem with a
// dominant diagonal against its closed form, the exact diagonal of a diagonal J, the solve after
// a change of gamma, and (for the diagonal and the band solver alike) a singular Newton matrix
// answered by a smaller step.
#include "zarn/linear/zarndiag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarnband.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

// y' = A (y - g(t)) + g'(t) with g(t) = cos t in every component and A = -a I + b T, T the
// tridiagonal matrix of ones beside the diagonal (N = 20). The diagonal (a = 1000) dominates the
// coupling (at most 2b = 100), and the problem is stiff on the time scale of g. The grid
// functions v_k(i) = sin(k pi (i+1)/(N+1)) are eigenvectors of A with eigenvalues
// -a + 2b cos(k pi/(N+1)), so from y(0) = g(0) + v_1 + v_2 the solution is
// y = g(t) + e^{mu_1 t} v_1 + e^{mu_2 t} v_2.
constexpr int kN = 20;
constexpr double kA = 1000.0, kB = 50.0;

void coupled_rhs(int N, double t, const Vector* y, Vector* ydot, void* data) {
  static_cast<RhsCounter*>(data)->calls += 1;
  const double g = std::cos(t);
  for (int i = 0; i < N; i++) {
    const double left = i > 0 ? y->data[i - 1] - g : 0.0;
    const double right = i < N - 1 ? y->data[i + 1] - g : 0.0;
    ydot->data[i] = -kA * (y->data[i] - g) + kB * (left + right) - std::sin(t);
  }
}

double coupled_exact(int i, double t) {
  double y = std::cos(t);
  for (int k = 1; k <= 2; k++) {
    const double theta = k * std::numbers::pi / (kN + 1);
    y += std::exp((-kA + 2 * kB * std::cos(theta)) * t) * std::sin(theta * (i + 1));
  }
  return y;
}

// y_i' = -lambda_i y_i with lambda_i = 10^(i - 2): a diagonal J.
void diagonal_rhs(int N, double, const Vector* y, Vector* ydot, void*) {
  for (int i = 0; i < N; i++)
    ydot->data[i] = -std::pow(10.0, i - 2) * y->data[i];
}

// y1' = y1 from 0 and y2' = -y2 from 1: J = diag(1, -1).
void growth_decay_rhs(int, double, const Vector* y, Vector* ydot, void*) {
  ydot->data[0] = y->data[0];
  ydot->data[1] = -y->data[1];
}
void growth_decay_band_jacobian(int, int, int, BandMatrix* J, RightSideFn, void*, double, Vector*,
                                Vector*, Vector*, double, double, void*, int*, Vector*, Vector*,
                                Vector*) {
  BandElement(J, 0, 0) = 1.0;
  BandElement(J, 1, 1) = -1.0;
}

}  // namespace

// The stiff problem with a dominant diagonal follows its closed form within the tolerance, with
// steps far beyond the explicit stability limit (about 2/1100).
TEST(DiagSolver, DominantDiagonalStiffProblemFollowsClosedForm) {
  OwnedVector y(kN), atol(kN);
  for (int i = 0; i < kN; i++) {
    y.get()->data[i] = coupled_exact(i, 0.0);
    atol.get()->data[i] = 1e-8;
  }
  double rtol = 1e-6;
  int iopt[16] = {};
  double ropt[7] = {};
  iopt[STEP_LIMIT] = 100000;
  RhsCounter counter;
  void* mem = ZarnMalloc(kN, coupled_rhs, 0.0, y.get(), BDF, NEWTON, SV, &rtol, atol.get(),
                         &counter, nullptr, TRUE, iopt, ropt, nullptr);
  ZarnAttachDiag(mem);
  double t = 0, worst = 0;
  for (double tout : {0.001, 0.01, 0.1, 1.0, 3.0, 10.0}) {
    ASSERT_EQ(Zarn(mem, tout, y.get(), &t, NORMAL), RESULT_OK) << tout;
    for (int i = 0; i < kN; i++)
      worst = std::fmax(worst, std::fabs(y[i] - coupled_exact(i, tout)));
  }
  EXPECT_LT(worst, 20 * rtol);
  EXPECT_LT(iopt[STEPS], 2000);
  EXPECT_EQ(iopt[RHS_EVALS], counter.calls);  // the diagonal's own evaluations are counted
  EXPECT_EQ(iopt[DIAG_JAC_EVALS], iopt[SETUPS]);
  EXPECT_EQ(iopt[DIAG_LS_REAL_WORKSPACE], 2 * kN);
  EXPECT_EQ(iopt[DIAG_LS_INT_WORKSPACE], 0);
  ZarnRelease(mem);
}

// For a diagonal J the approximation is its diagonal (exactly so for a zero component, whose
// increment comes from its error weight), and a solve after a change of gamma divides by
// 1 - gamma*D for the new gamma, for Adams as for BDF.
TEST(DiagSolver, DiagonalOfDiagonalJacobianAndSolveAfterGammaChange) {
  for (int lmm : {ADAMS, BDF}) {
    OwnedVector y{1.0, 2.5, 0.0, -3.0}, fy(4), t1(4), t2(4), t3(4);
    double rtol = 1e-6, atol = 1e-10;
    int iopt[16] = {};
    void* mem = ZarnMalloc(4, diagonal_rhs, 0.0, y.get(), lmm, NEWTON, SS, &rtol, &atol, nullptr,
                           nullptr, FALSE, iopt, nullptr, nullptr);
    IntegratorState* state = static_cast<IntegratorState*>(mem);
    ZarnAttachDiag(mem);
    int active = -1, jac_current = -1;
    ASSERT_EQ(state->ls_init(state, &active), 0);
    state->ls_ready = 1;
    EXPECT_EQ(active, 1);
    diagonal_rhs(4, 0, y.get(), fy.get(), nullptr);
    state->gamma = 0.5;
    state->gamma_prev = 0.5;
    state->gamma_ratio = 1.0;
    const int evals = state->rhs_evals;
    ASSERT_EQ(state->ls_setup(state, CONVFAIL_NONE, y.get(), fy.get(), &jac_current, t1.get(),
                              t2.get(), t3.get()),
              0);
    EXPECT_EQ(jac_current, 1);
    EXPECT_EQ(state->rhs_evals, evals + 1);
    const DiagSolverState* diag = static_cast<DiagSolverState*>(state->ls_mem);
    for (int i = 0; i < 4; i++) {
      const double lambda = std::pow(10.0, i - 2);
      EXPECT_NEAR(diag->diagonal->data[i], -lambda, 1e-7 * lambda) << i;
    }
    EXPECT_EQ(diag->diagonal->data[2], -1.0);  // (-(0 + dy) - 0)/dy: exact
    // gamma grows by 60 % without a new setup: the solve uses 1 - 0.8*D.
    state->gamma = 0.8;
    state->gamma_ratio = 1.6;
    OwnedVector b{1.0, 1.0, 1.0, 1.0};
    ASSERT_EQ(state->ls_solve(state, b.get(), y.get(), fy.get()), 0);
    for (int i = 0; i < 4; i++) {
      const double lambda = std::pow(10.0, i - 2);
      EXPECT_NEAR(b[i], 1.0 / (1.0 + 0.8 * lambda), 1e-7) << "lmm " << lmm << " i=" << i;
    }
    // A gamma (here of a backward step) that makes 1 - gamma*D_2 = 1 - (-1)(-1) exactly 0: the
    // solve refuses recoverably and leaves b alone; the next gamma works again.
    state->gamma = -1.0;
    OwnedVector c{2.0, 2.0, 2.0, 2.0};
    EXPECT_EQ(state->ls_solve(state, c.get(), y.get(), fy.get()), 1);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(c[i], 2.0) << i;
    state->gamma = 0.8;
    ASSERT_EQ(state->ls_solve(state, c.get(), y.get(), fy.get()), 0);
    EXPECT_NEAR(c[2], 2.0 / 1.8, 1e-7);
    ZarnRelease(mem);
  }
}

// A Newton matrix that is singular at the first step (gamma = h0 = 1 and J_11 = 1: 1 - gamma*J_11
// = 0 exactly) is a recoverable failure: the step is retried smaller and the integration goes on
// to the closed form y1 = 0, y2 = e^-t. So for the band solver (a zero pivot) and the diagonal
// one (a too small 1 - gamma*D_1), without a crash.
TEST(DiagSolver, SingularNewtonMatrixShrinksTheStep) {
  struct Case {
    const char* why;
    void (*attach)(void* mem);
  };
  const Case cases[] = {
      {"diag", [](void* mem) { ZarnAttachDiag(mem); }},
      {"band", [](void* mem) { ZarnAttachBand(mem, 0, 0, growth_decay_band_jacobian, nullptr); }},
  };
  for (const Case& c : cases) {
    OwnedVector y{0.0, 1.0};
    double rtol = 1e-6, atol = 1e-8;
    int iopt[16] = {};
    double ropt[7] = {};
    ropt[INITIAL_STEP] = 1.0;
    void* mem = ZarnMalloc(2, growth_decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol,
                           nullptr, nullptr, TRUE, iopt, ropt, nullptr);
    c.attach(mem);
    double t = 0;
    ASSERT_EQ(Zarn(mem, 2.0, y.get(), &t, NORMAL), RESULT_OK) << c.why;
    EXPECT_GE(iopt[CONV_FAILS], 1) << c.why;
    EXPECT_EQ(y[0], 0.0) << c.why;
    EXPECT_NEAR(y[1], std::exp(-2.0), 1e-5) << c.why;
    if (c.why[0] == 'd') {
      EXPECT_GE(
          static_cast<DiagSolverState*>(static_cast<IntegratorState*>(mem)->ls_mem)->small_pivots,
          1);
    }
    ZarnRelease(mem);
  }
}
