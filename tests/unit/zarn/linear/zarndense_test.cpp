// zarndense_test.cpp — the dense linear solver's hooks: when J is evaluated afresh, what the
// evaluations cost in f calls, the BDF rescaling of the solution, the workspace slots, and the
// difference-quotient Jacobian.
#include "zarn/linear/zarndense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kTightRel = 64 * kUnitRoundoff;
// Forward differences are accurate to about the square root of the roundoff.
const double kDifferenceRel = 100 * std::sqrt(kUnitRoundoff);

// f(y) = A y for a fixed 3x3 A: the Jacobian is A.
constexpr double kA[3][3] = {{-1, 2, 0}, {0.5, -3, 1}, {4, 0, -2}};
void linear_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  if (data != nullptr)
    static_cast<RhsCounter*>(data)->calls += 1;
  for (int i = 0; i < 3; i++) {
    ydot->data[i] = 0;
    for (int j = 0; j < 3; j++)
      ydot->data[i] += kA[i][j] * y->data[j];
  }
}
int supplied_calls = 0;
void linear_jacobian(int, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*,
                     double, double, void*, int*, Vector*, Vector*, Vector*) {
  supplied_calls++;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++)
      J->cols[j][i] = kA[i][j];
  }
}

// An integrator with the dense solver attached and initialised, ready for direct hook calls.
struct DenseFixture {
  OwnedVector y0{1.0, 2.0, 3.0};
  OwnedVector fy{0.0, 0.0, 0.0};
  OwnedVector t1{0, 0, 0}, t2{0, 0, 0}, t3{0, 0, 0};
  double rtol = 1e-6, atol = 1e-8;
  int iopt[16] = {};
  double ropt[7] = {};
  RhsCounter counter;
  void* handle;
  IntegratorState* mem;
  int setup_active = -1;
  int jac_current = -1;

  DenseFixture(JacobianFillFn jac, int lmm, bool with_iopt = true) {
    handle = ZarnMalloc(3, linear_rhs, 0.0, y0.get(), lmm, NEWTON, SS, &rtol, &atol, &counter,
                        nullptr, FALSE, with_iopt ? iopt : nullptr, ropt, nullptr);
    mem = static_cast<IntegratorState*>(handle);
    ZarnAttachDense(handle, jac, nullptr);
    mem->h = 0.1;
    mem->gamma = 0.1;
    mem->gamma_prev = 0.1;
    mem->gamma_ratio = 1.0;
    if (mem->ls_init(mem, &setup_active) == 0)
      mem->ls_ready = 1;
  }
  ~DenseFixture() { ZarnRelease(handle); }
  DenseSolverState* dense() const { return static_cast<DenseSolverState*>(mem->ls_mem); }
  int setup(int convfail) {
    return mem->ls_setup(mem, convfail, y0.get(), fy.get(), &jac_current, t1.get(), t2.get(),
                         t3.get());
  }
};

}  // namespace

TEST(DenseSolver, InitReportsWorkspaceAndActivatesSetup) {
  DenseFixture f(linear_jacobian, BDF);
  EXPECT_EQ(f.setup_active, 1);
  EXPECT_EQ(f.iopt[JAC_EVALS], 0);
  EXPECT_EQ(f.iopt[LS_REAL_WORKSPACE], 18);
  EXPECT_EQ(f.iopt[LS_INT_WORKSPACE], 3);
  // Without iopt the slots are simply not written.
  DenseFixture g(linear_jacobian, BDF, false);
  EXPECT_EQ(g.setup(CONVFAIL_NONE), 0);
  EXPECT_EQ(g.jac_current, 1);
}

// The workspace slot holds 2*N*N while that fits an int (up to N = 32767) and INT_MAX beyond,
// where the product in int would overflow.
TEST(DenseSolver, WorkspaceCountSaturatesWhereItDoesNotFit) {
  EXPECT_EQ(dense_real_workspace(1), 2);
  EXPECT_EQ(dense_real_workspace(3), 18);
  EXPECT_EQ(dense_real_workspace(32767), 2147352578);
  EXPECT_EQ(dense_real_workspace(32768), INT_MAX);
  EXPECT_EQ(dense_real_workspace(46341), INT_MAX);
  EXPECT_EQ(dense_real_workspace(INT_MAX), INT_MAX);
  EXPECT_EQ(saturated_workspace_count(17LL * 126322567), 2147483639);
  EXPECT_EQ(saturated_workspace_count(17LL * 126322568), INT_MAX);
}

// The setup rule: a fresh J on the first step, after more than 50 steps, after a bad-Jacobian
// failure with gamma changed by less than 20 %, and after any other corrector failure.
TEST(DenseSolver, SetupRuleDecidesWhenJIsEvaluated) {
  struct Case {
    const char* why;
    int step_count, jac_step, convfail;
    double gamma_ratio;
    bool fresh;
  };
  const Case cases[] = {
      {"first step", 0, 0, CONVFAIL_NONE, 1.0, true},
      {"50 steps old: reused", 60, 10, CONVFAIL_NONE, 1.0, false},
      {"51 steps old: fresh", 61, 10, CONVFAIL_NONE, 1.0, true},
      {"bad J, gamma ratio 1.1: fresh", 12, 10, CONVFAIL_BAD_JACOBIAN, 1.1, true},
      {"bad J, gamma ratio 1.25: reused", 12, 10, CONVFAIL_BAD_JACOBIAN, 1.25, false},
      {"bad J, gamma ratio 0.7: reused", 12, 10, CONVFAIL_BAD_JACOBIAN, 0.7, false},
      {"other failure: fresh", 12, 10, CONVFAIL_OTHER, 3.0, true},
  };
  for (const Case& c : cases) {
    DenseFixture f(linear_jacobian, BDF);
    f.mem->step_count = 0;
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);  // the first setup always evaluates J
    EXPECT_EQ(f.jac_current, 1);
    EXPECT_EQ(f.iopt[JAC_EVALS], 1);
    f.dense()->jac_step = c.jac_step;
    f.mem->step_count = c.step_count;
    f.mem->gamma = f.mem->gamma_prev * c.gamma_ratio;
    supplied_calls = 0;
    ASSERT_EQ(f.setup(c.convfail), 0) << c.why;
    EXPECT_EQ(f.jac_current, c.fresh ? 1 : 0) << c.why;
    EXPECT_EQ(supplied_calls, c.fresh ? 1 : 0) << c.why;
    EXPECT_EQ(f.iopt[JAC_EVALS], c.fresh ? 2 : 1) << c.why;
    if (c.fresh) {
      EXPECT_EQ(f.dense()->jac_step, c.step_count) << c.why;
    }
  }
}

// A reused J still gives the Newton matrix for the current gamma: the solve inverts I - gamma*A.
TEST(DenseSolver, ReusedJacobianFormsNewtonMatrixForNewGamma) {
  DenseFixture f(linear_jacobian, ADAMS);
  ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
  f.mem->step_count = 5;
  f.mem->gamma = 0.2;
  f.mem->gamma_prev = 0.2;
  ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
  ASSERT_EQ(f.jac_current, 0);
  const double x[3] = {1.0, -1.0, 2.0};
  OwnedVector b(3);
  for (int i = 0; i < 3; i++) {
    b.get()->data[i] = x[i];
    for (int j = 0; j < 3; j++)
      b.get()->data[i] -= 0.2 * kA[i][j] * x[j];
  }
  ASSERT_EQ(f.mem->ls_solve(f.mem, b.get(), f.y0.get(), f.fy.get()), 0);
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(b[i], x[i], 16 * kTightRel) << i;
}

// Supplied J: setups leave rhs_evals alone. Difference quotients: N more per evaluation.
TEST(DenseSolver, JacobianCostInRhsEvaluations) {
  for (bool supplied : {true, false}) {
    DenseFixture f(supplied ? linear_jacobian : nullptr, BDF);
    const int before = f.mem->rhs_evals;
    const int calls_before = f.counter.calls;
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    f.mem->step_count = 3;
    ASSERT_EQ(f.setup(CONVFAIL_OTHER), 0);
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);  // reuse
    EXPECT_EQ(f.mem->rhs_evals - before, supplied ? 0 : 6) << supplied;
    EXPECT_EQ(f.counter.calls - calls_before, supplied ? 0 : 6) << supplied;
  }
}

// The solution is rescaled by 2/(1 + gamma_ratio) for BDF only, and only when the ratio is not 1.
TEST(DenseSolver, SolveRescalesForBdf) {
  struct Case {
    int lmm;
    double gamma_ratio, factor;
  };
  const Case cases[] = {{BDF, 3.0, 0.5}, {BDF, 1.0, 1.0}, {ADAMS, 3.0, 1.0}};
  for (const Case& c : cases) {
    DenseFixture f(linear_jacobian, c.lmm);
    f.mem->gamma = 0.0;  // Newton matrix I: the solve returns b itself
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    f.mem->gamma_ratio = c.gamma_ratio;
    OwnedVector b{2.0, -4.0, 6.0};
    ASSERT_EQ(f.mem->ls_solve(f.mem, b.get(), f.y0.get(), f.fy.get()), 0);
    EXPECT_EQ(b[0], 2.0 * c.factor);
    EXPECT_EQ(b[1], -4.0 * c.factor);
  }
}

// A singular Newton matrix is a recoverable failure of the setup.
TEST(DenseSolver, SingularNewtonMatrixIsRecoverable) {
  DenseFixture f(
      [](int, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*, double,
         double, void*, int*, Vector*, Vector*, Vector*) {
        for (int i = 0; i < 3; i++)
          J->cols[i][i] = 1.0;
      },
      BDF);
  f.mem->gamma = 1.0;  // I - 1*I = 0
  EXPECT_EQ(f.setup(CONVFAIL_NONE), 1);
}

// Difference quotients of a linear f reproduce its matrix; y is left exactly as it was.
TEST(DifferenceQuotientJacobian, LinearRightSide) {
  OwnedVector y{1.0, -2.0, 0.5}, fy(3), ewt{1e6, 1e6, 1e6}, t1(3), t2(3), t3(3);
  linear_rhs(3, 0.0, y.get(), fy.get(), nullptr);
  SquareMatrix* J = MatrixCreate(3);
  MatrixSetZero(J);
  int counter = 7;
  difference_quotient_jacobian(3, J, linear_rhs, nullptr, 0.0, y.get(), fy.get(), ewt.get(), 0.01,
                               kUnitRoundoff, nullptr, &counter, t1.get(), t2.get(), t3.get());
  EXPECT_EQ(counter, 10);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], -2.0);
  EXPECT_EQ(y[2], 0.5);
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      EXPECT_NEAR(J->cols[j][i], kA[i][j], kDifferenceRel * 4) << i << "," << j;
    }
  }
  MatrixDestroy(J);
}

// With f(y) = 0 at y the increment is the floor 1/ewt_j: for f_i = y_i^2 at y = 0 the quotient
// ((0 + inc)^2 - 0)/inc is inc itself.
TEST(DifferenceQuotientJacobian, ZeroRightSideUsesFloorIncrement) {
  auto square = [](int N, double, const Vector* y, Vector* ydot, void*) {
    for (int i = 0; i < N; i++)
      ydot->data[i] = y->data[i] * y->data[i];
  };
  OwnedVector y{0.0, 0.0}, fy{0.0, 0.0}, ewt{0.5, 0.25}, t1(2), t2(2), t3(2);
  SquareMatrix* J = MatrixCreate(2);
  MatrixSetZero(J);
  int counter = 0;
  difference_quotient_jacobian(2, J, square, nullptr, 0.0, y.get(), fy.get(), ewt.get(), 0.1,
                               kUnitRoundoff, nullptr, &counter, t1.get(), t2.get(), t3.get());
  EXPECT_EQ(J->cols[0][0], 2.0);
  EXPECT_EQ(J->cols[1][1], 4.0);
  EXPECT_EQ(J->cols[1][0], 0.0);
  EXPECT_EQ(counter, 2);
  MatrixDestroy(J);
}

// Attaching to a missing integrator does nothing.
TEST(DenseSolver, AttachToNullHandleIsIgnored) {
  ZarnAttachDense(nullptr, nullptr, nullptr);
}

// The lanes solve gives every lane the bits of the solve of that lane alone, the BDF rescaling
// included, with the padding lanes left aside.
TEST(DenseSolver, LanesSolveGivesEachLaneItsOwnSolve) {
  for (double gamma_ratio : {1.0, 3.0}) {
    DenseFixture f(linear_jacobian, BDF);
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    f.mem->gamma_ratio = gamma_ratio;
    ASSERT_NE(f.mem->ls_solve_lanes, nullptr);
    constexpr int kCount = 5, kStride = 8;
    double lanes[3 * kStride];
    for (int i = 0; i < 3; i++) {
      for (int c = 0; c < kStride; c++)
        lanes[i * kStride + c] = c < kCount ? (i + 1.0) * (c - 2.5) + 0.1 * c * c : 0.0;
    }
    double original[3 * kStride];
    std::copy(lanes, lanes + 3 * kStride, original);
    double work[3 * kStride];
    ASSERT_EQ(f.mem->ls_solve_lanes(f.mem, lanes, kCount, kStride, work), 0);
    for (int c = 0; c < kCount; c++) {
      OwnedVector b{original[c], original[kStride + c], original[2 * kStride + c]};
      ASSERT_EQ(f.mem->ls_solve(f.mem, b.get(), f.y0.get(), f.fy.get()), 0);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(lanes[i * kStride + c], b[i]) << "lane " << c << ", row " << i;
    }
  }
}
