// zarnband_test.cpp — the banded linear solver: the heat equation by the method of lines against
// its closed form (supplied and difference-quotient Jacobian), bit-for-bit agreement with the
// dense solver at full bandwidth, the cost and values of the group difference quotients, and the
// bandwidth checks of the initialisation.
#include "zarn/linear/zarnband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
// Forward differences are accurate to about the square root of the roundoff.
const double kDifferenceRel = 100 * std::sqrt(kUnitRoundoff);

// The heat equation u_t = u_xx on (0, 1), u = 0 at both ends, on N interior points:
// y_i' = (y_{i-1} - 2 y_i + y_{i+1}) / dx^2, dx = 1/(N+1). The grid functions sin(k pi x_i) are
// exact eigenvectors of the tridiagonal matrix, with eigenvalues -(4/dx^2) sin^2(k pi dx / 2), so
// the semi-discrete solution from a sum of such modes is a sum of exponentials.
constexpr int kHeatN = 100;
constexpr double kHeatDx = 1.0 / (kHeatN + 1);

void heat_rhs(int N, double, const Vector* y, Vector* ydot, void* data) {
  if (data != nullptr)
    static_cast<RhsCounter*>(data)->calls += 1;
  const double c = 1.0 / (kHeatDx * kHeatDx);
  for (int i = 0; i < N; i++) {
    const double left = i > 0 ? y->data[i - 1] : 0.0;
    const double right = i < N - 1 ? y->data[i + 1] : 0.0;
    ydot->data[i] = c * (left - 2.0 * y->data[i] + right);
  }
}

void heat_jacobian(int N, int, int, BandMatrix* J, RightSideFn, void*, double, Vector*, Vector*,
                   Vector*, double, double, void*, int*, Vector*, Vector*, Vector*) {
  const double c = 1.0 / (kHeatDx * kHeatDx);
  for (int j = 0; j < N; j++) {
    BandElement(J, j, j) = -2.0 * c;
    if (j > 0)
      BandElement(J, j - 1, j) = c;
    if (j < N - 1)
      BandElement(J, j + 1, j) = c;
  }
}

// Modes 1 and 3 with amplitudes 1 and 0.5.
double heat_exact(int i, double t) {
  double u = 0;
  for (const auto& [k, amplitude] : {std::pair{1, 1.0}, std::pair{3, 0.5}}) {
    const double s = std::sin(k * std::numbers::pi * kHeatDx / 2);
    const double rate = -4.0 / (kHeatDx * kHeatDx) * s * s;
    u += amplitude * std::exp(rate * t) * std::sin(k * std::numbers::pi * (i + 1) * kHeatDx);
  }
  return u;
}

void robertson_dense_jacobian(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*,
                              Vector*, double, double, void*, int*, Vector*, Vector*, Vector*) {
  robertson_jacobian_elements(y->data, [J](int i, int j, double v) { J->cols[j][i] = v; });
}
void robertson_band_jacobian(int, int, int, BandMatrix* J, RightSideFn, void*, double, Vector* y,
                             Vector*, Vector*, double, double, void*, int*, Vector*, Vector*,
                             Vector*) {
  robertson_jacobian_elements(y->data, [J](int i, int j, double v) { BandElement(J, i, j) = v; });
}

// A nonlinear f with Jacobian band (mu, ml): f_i = sum over the band of c_ij y_j^2, so
// J_ij = 2 c_ij y_j.
struct BandedProblem {
  int mu, ml;
  RhsCounter counter;
};
double coefficient(int i, int j) {
  return 1.0 + 0.1 * (i - j) + 0.01 * i;
}
void banded_rhs(int N, double, const Vector* y, Vector* ydot, void* data) {
  BandedProblem* p = static_cast<BandedProblem*>(data);
  p->counter.calls += 1;
  for (int i = 0; i < N; i++) {
    double sum = 0;
    for (int j = i - p->ml; j <= i + p->mu; j++) {
      if (j >= 0 && j < N)
        sum += coefficient(i, j) * y->data[j] * y->data[j];
    }
    ydot->data[i] = sum;
  }
}

// Integrates to each tout in turn and returns the trace text; y ends at the last tout.
std::string integrate_with_trace(void (*attach)(void*), RightSideFn f, int n, double* y_init,
                                 const double* atol_values, const std::vector<double>& touts,
                                 Vector* y_out, int* iopt) {
  OwnedVector y0(n), atol(n);
  for (int i = 0; i < n; i++) {
    y0.get()->data[i] = y_init[i];
    atol.get()->data[i] = atol_values[i];
  }
  double rtol = 1e-6;
  double ropt[7] = {};
  iopt[STEP_LIMIT] = 100000;
  void* mem = ZarnMalloc(n, f, 0.0, y0.get(), BDF, NEWTON, SV, &rtol, atol.get(), nullptr, nullptr,
                         TRUE, iopt, ropt, nullptr);
  attach(mem);
  CapturedStream trace;
  ZarnSetTrace(mem, trace.get());
  double t = 0;
  for (double tout : touts)
    EXPECT_EQ(Zarn(mem, tout, y_out, &t, NORMAL), RESULT_OK) << tout;
  ZarnRelease(mem);
  return trace.text();
}

}  // namespace

// The heat equation within the tolerance of its closed form, with the supplied tridiagonal J and
// with group difference quotients (which cost 3 evaluations of f per J, not N = 100).
TEST(BandSolver, HeatEquationFollowsClosedForm) {
  for (bool supplied : {true, false}) {
    OwnedVector y(kHeatN), atol(kHeatN);
    for (int i = 0; i < kHeatN; i++) {
      y.get()->data[i] = heat_exact(i, 0.0);
      atol.get()->data[i] = 1e-9;
    }
    double rtol = 1e-6;
    int iopt[16] = {};
    double ropt[7] = {};
    iopt[STEP_LIMIT] = 100000;
    RhsCounter counter;
    void* mem = ZarnMalloc(kHeatN, heat_rhs, 0.0, y.get(), BDF, NEWTON, SV, &rtol, atol.get(),
                           &counter, nullptr, TRUE, iopt, ropt, nullptr);
    ZarnAttachBand(mem, 1, 1, supplied ? heat_jacobian : nullptr, nullptr);
    double t = 0, worst = 0;
    for (double tout : {0.01, 0.03, 0.1, 0.3}) {
      ASSERT_EQ(Zarn(mem, tout, y.get(), &t, NORMAL), RESULT_OK) << supplied;
      for (int i = 0; i < kHeatN; i++)
        worst = std::fmax(worst, std::fabs(y[i] - heat_exact(i, tout)));
    }
    // The solution starts at amplitude 1; the global error stays within a few times rtol.
    EXPECT_LT(worst, 20 * rtol) << "supplied " << supplied;
    EXPECT_EQ(iopt[RHS_EVALS], counter.calls);
    EXPECT_GE(iopt[BAND_JAC_EVALS], 1);
    EXPECT_EQ(iopt[BAND_LS_REAL_WORKSPACE], kHeatN * (2 + 1 + 2 * 1 + 2));
    EXPECT_EQ(iopt[BAND_LS_INT_WORKSPACE], kHeatN);
    ZarnRelease(mem);
  }
}

// With mupper = mlower = N-1 the band solver performs the dense solver's operations in the same
// order: Robertson's step trace and solution are bit for bit the dense ones, with the supplied
// Jacobian and with difference quotients (the groups are then single columns).
TEST(BandSolver, FullBandwidthRepeatsDenseStepsBitForBit) {
  for (bool supplied : {true, false}) {
    static bool use_supplied;
    use_supplied = supplied;
    double y_init[3] = {1, 0, 0};
    const double atol[3] = {1e-8, 1e-14, 1e-8};
    const std::vector<double> touts = {0.4, 40, 4e3, 4e5, 4e7, 4e10};
    OwnedVector y_dense(3), y_band(3);
    int iopt_dense[16] = {}, iopt_band[16] = {};
    const std::string dense = integrate_with_trace(
        [](void* mem) {
          ZarnAttachDense(mem, use_supplied ? robertson_dense_jacobian : nullptr, nullptr);
        },
        robertson_test_rhs, 3, y_init, atol, touts, y_dense.get(), iopt_dense);
    const std::string band = integrate_with_trace(
        [](void* mem) {
          ZarnAttachBand(mem, 2, 2, use_supplied ? robertson_band_jacobian : nullptr, nullptr);
        },
        robertson_test_rhs, 3, y_init, atol, touts, y_band.get(), iopt_band);
    EXPECT_GT(count_of(dense, "\n"), 100);
    EXPECT_TRUE(dense == band) << "supplied " << supplied;
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(y_dense[i], y_band[i]) << "supplied " << supplied << " i=" << i;
    EXPECT_EQ(iopt_dense[JAC_EVALS], iopt_band[BAND_JAC_EVALS]);
  }
}

// One evaluation of f per column group, min(N, mupper + mlower + 1) in all, gives every band
// element within difference-quotient accuracy, writes nothing outside the band and leaves y as
// it was.
TEST(BandSolver, GroupDifferenceQuotientsCostOneEvaluationPerGroup) {
  struct Case {
    int n, mu, ml, evaluations;
  };
  const Case cases[] = {{10, 1, 1, 3}, {12, 2, 1, 4}, {9, 0, 3, 4},
                        {7, 0, 0, 1},  {3, 2, 2, 3},  {20, 5, 2, 8}};
  for (const Case& c : cases) {
    const std::string why =
        "n=" + std::to_string(c.n) + " mu=" + std::to_string(c.mu) + " ml=" + std::to_string(c.ml);
    BandedProblem problem{c.mu, c.ml, {}};
    OwnedVector y(c.n), fy(c.n), ewt(c.n), t1(c.n), t2(c.n), t3(c.n);
    for (int i = 0; i < c.n; i++) {
      y.get()->data[i] = i % 4 == 3 ? 0.0 : 1.0 + 0.1 * i;  // zero components too
      ewt.get()->data[i] = 1e6;
    }
    std::vector<double> y_before(y.get()->data, y.get()->data + c.n);
    banded_rhs(c.n, 0, y.get(), fy.get(), &problem);
    problem.counter.calls = 0;
    const int smu = c.mu + c.ml < c.n - 1 ? c.mu + c.ml : c.n - 1;
    BandMatrix* J = BandCreate(c.n, c.mu, c.ml, smu);
    for (int j = 0; j < c.n; j++) {
      for (int r = 0; r < J->ldim; r++)
        J->cols[j][r] = -7.0;  // a mark: what is still -7 afterwards was not written
    }
    int counter = 0;
    band_difference_quotient_jacobian(c.n, c.mu, c.ml, J, banded_rhs, &problem, 0.0, y.get(),
                                      fy.get(), ewt.get(), 1e-3, kUnitRoundoff, nullptr, &counter,
                                      t1.get(), t2.get(), t3.get());
    EXPECT_EQ(problem.counter.calls, c.evaluations) << why;
    EXPECT_EQ(counter, c.evaluations) << why;
    for (int i = 0; i < c.n; i++)
      EXPECT_EQ(y[i], y_before[static_cast<size_t>(i)]) << why;
    for (int j = 0; j < c.n; j++) {
      for (int i = j - smu; i <= j + c.ml; i++) {
        const bool in_matrix = i >= 0 && i < c.n;
        const double got = BandElement(J, i, j);
        if (!in_matrix || i < j - c.mu) {
          EXPECT_EQ(got, -7.0) << why << " outside the band at " << i << "," << j;
          continue;
        }
        const double expected = 2 * coefficient(i, j) * y[j];
        EXPECT_NEAR(got, expected, kDifferenceRel * (std::fabs(expected) + 1))
            << why << " " << i << "," << j;
      }
    }
    BandDestroy(J);
  }
}

// Bandwidths outside 0..N-1 are refused by the initialisation with one message and -1.
TEST(BandSolver, InitRefusesBandwidthsOutsideTheMatrix) {
  struct Case {
    int mu, ml;
    const char* message;
  };
  const Case cases[] = {
      {-1, 0, "ZarnBandInit-- mupper=-1 illegal; the bandwidths must lie in 0..N-1=3.\n\n"},
      {4, 0, "ZarnBandInit-- mupper=4 illegal; the bandwidths must lie in 0..N-1=3.\n\n"},
      {0, -2, "ZarnBandInit-- mlower=-2 illegal; the bandwidths must lie in 0..N-1=3.\n\n"},
      {3, 4, "ZarnBandInit-- mlower=4 illegal; the bandwidths must lie in 0..N-1=3.\n\n"},
  };
  for (const Case& c : cases) {
    CapturedStream err;
    OwnedVector y{1, 1, 1, 1};
    double rtol = 1e-6, atol = 1e-8;
    RhsCounter counter;
    void* mem = ZarnMalloc(4, decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &counter,
                           err.get(), FALSE, nullptr, nullptr, nullptr);
    ZarnAttachBand(mem, c.mu, c.ml, nullptr, nullptr);
    IntegratorState* state = static_cast<IntegratorState*>(mem);
    int active = -1;
    EXPECT_EQ(state->ls_init(state, &active), -1);
    EXPECT_EQ(err.text(), c.message);
    // Through Zarn the failure stops the call.
    double t;
    EXPECT_NE(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
    ZarnRelease(mem);
  }
}
