// zarn_accuracy_test.cpp — whole integrations checked against mathematics: closed-form solutions
// for both method families, a stiff linear problem, the Van der Pol oscillator at mu = 1000 over
// one period, and Robertson's reaction out to t = 4e10 with its conservation law.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"

namespace {

// A sound tolerance-proportional integrator keeps the global error within a modest multiple of
// the tolerance over a few time constants.
constexpr double kGlobalErrorFactor = 20.0;
// The error is controlled per step: each step may add about one tolerance unit of relative error
// on y' = -y (where relative errors do not decay), so the global error is bounded by the number of
// steps times the tolerance, times the slack of the local estimate.
constexpr double kPerStepSlack = 5.0;

struct Problem {
  int N;
  RightSideFn f;
  JacobianFillFn jac;
};

// Runs one integration over the given output times and calls check(t, y) at each.
template <typename Check>
void integrate(const Problem& p, const double* y0, int lmm, int iter, bool supplied_jacobian,
               double rtol, const double* atol, const double* touts, int nout, int* iopt,
               RhsCounter* counter, Check check) {
  Vector* y = VecCreate(p.N, nullptr);
  Vector* abstol = VecCreate(p.N, nullptr);
  for (int i = 0; i < p.N; i++) {
    y->data[i] = y0[i];
    abstol->data[i] = atol[i];
  }
  double ropt[7] = {};
  // A step limit given in iopt[STEP_LIMIT] is used; else the default.
  void* mem = ZarnMalloc(p.N, p.f, 0.0, y, lmm, iter, SV, &rtol, abstol, counter, nullptr,
                         iopt[STEP_LIMIT] > 0 ? TRUE : FALSE, iopt, ropt, nullptr);
  ASSERT_NE(mem, nullptr);
  if (iter == NEWTON)
    ZarnAttachDense(mem, supplied_jacobian ? p.jac : nullptr, nullptr);
  for (int k = 0; k < nout; k++) {
    double t = 0;
    ASSERT_EQ(Zarn(mem, touts[k], y, &t, NORMAL), RESULT_OK) << "tout " << touts[k];
    ASSERT_EQ(t, touts[k]);
    check(t, y->data);
  }
  ZarnRelease(mem);
  VecDestroy(y);
  VecDestroy(abstol);
}

void oscillator_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  static_cast<RhsCounter*>(data)->calls += 1;
  ydot->data[0] = y->data[1];
  ydot->data[1] = -y->data[0];
}

// y' = -1000 (y - cos t) - sin t, solution cos t for y(0) = 1.
void stiff_rhs(int, double t, const Vector* y, Vector* ydot, void* data) {
  static_cast<RhsCounter*>(data)->calls += 1;
  ydot->data[0] = -1000.0 * (y->data[0] - std::cos(t)) - std::sin(t);
}
void stiff_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*, double,
               double, void*, int*, Vector*, Vector*, Vector*) {
  J->cols[0][0] = -1000.0;
}

constexpr double kMu = 1000.0;
void vdp_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  static_cast<RhsCounter*>(data)->calls += 1;
  const double u = y->data[0], v = y->data[1];
  ydot->data[0] = v;
  ydot->data[1] = kMu * (1.0 - u * u) * v - u;
}
int vdp_jac_calls = 0;
void vdp_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*, Vector*, double,
             double, void*, int*, Vector*, Vector*, Vector*) {
  vdp_jac_calls++;
  const double u = y->data[0], v = y->data[1];
  J->cols[1][0] = 1.0;
  J->cols[0][1] = -2.0 * kMu * u * v - 1.0;
  J->cols[1][1] = kMu * (1.0 - u * u);
}

int robertson_jac_calls = 0;
void robertson_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*, Vector*,
                   double, double, void*, int*, Vector*, Vector*, Vector*) {
  robertson_jac_calls++;
  robertson_jacobian_elements(y->data, [J](int i, int j, double v) { J->cols[j][i] = v; });
}

struct Method {
  const char* name;
  int lmm, iter;
};
constexpr Method kMethods[] = {{"Adams/functional", ADAMS, FUNCTIONAL},
                               {"Adams/Newton", ADAMS, NEWTON},
                               {"BDF/functional", BDF, FUNCTIONAL},
                               {"BDF/Newton", BDF, NEWTON}};

}  // namespace

// y' = -y: the global error stays proportional to the tolerance, for every method and corrector.
TEST(Accuracy, ExponentialDecay) {
  const Problem p{1, decay_rhs, nullptr};
  double touts[10];
  for (int k = 0; k < 10; k++)
    touts[k] = 0.5 * (k + 1);
  for (const Method& m : kMethods) {
    for (double rtol : {1e-6, 1e-10}) {
      const double y0[] = {1.0};
      const double atol[] = {rtol * 1e-2};
      int iopt[16] = {};
      RhsCounter counter;
      double worst = 0;
      integrate(p, y0, m.lmm, m.iter, false, rtol, atol, touts, 10, iopt, &counter,
                [&](double t, const double* y) {
                  const double err = std::fabs(y[0] - std::exp(-t)) / std::exp(-t);
                  worst = err > worst ? err : worst;
                });
      EXPECT_LT(worst, kPerStepSlack * rtol * iopt[STEPS]) << m.name << " rtol " << rtol;
      EXPECT_EQ(iopt[RHS_EVALS], counter.calls) << m.name;
    }
  }
}

// A non-stiff oscillator with Adams and functional iteration; at a tight tolerance the order
// climbs well above what BDF allows.
TEST(Accuracy, HarmonicOscillatorAdams) {
  const Problem p{2, oscillator_rhs, nullptr};
  double touts[20];
  for (int k = 0; k < 20; k++)
    touts[k] = k + 1.0;
  const double y0[] = {1.0, 0.0};
  const double rtol = 1e-10;
  const double atol[] = {1e-12, 1e-12};
  int iopt[16] = {};
  RhsCounter counter;
  double worst = 0;
  int highest_order = 0;
  integrate(p, y0, ADAMS, FUNCTIONAL, false, rtol, atol, touts, 20, iopt, &counter,
            [&](double t, const double* y) {
              const double e0 = std::fabs(y[0] - std::cos(t));
              const double e1 = std::fabs(y[1] + std::sin(t));
              worst = e0 > worst ? e0 : worst;
              worst = e1 > worst ? e1 : worst;
              highest_order = iopt[ORDER_USED] > highest_order ? iopt[ORDER_USED] : highest_order;
            });
  // Twenty time units of an undamped oscillation: the error may grow linearly in t.
  EXPECT_LT(worst, 20 * kGlobalErrorFactor * rtol);
  EXPECT_GT(highest_order, 5);
}

// A stiff linear problem: BDF with Newton follows cos t with steps far beyond the explicit
// stability limit (2/1000), with a supplied Jacobian and with difference quotients.
TEST(Accuracy, StiffLinearProblem) {
  const Problem p{1, stiff_rhs, stiff_jac};
  double touts[10];
  for (int k = 0; k < 10; k++)
    touts[k] = k + 1.0;
  for (bool supplied : {true, false}) {
    const double y0[] = {1.0};
    const double rtol = 1e-6;
    const double atol[] = {1e-8};
    int iopt[16] = {};
    RhsCounter counter;
    double worst = 0;
    integrate(p, y0, BDF, NEWTON, supplied, rtol, atol, touts, 10, iopt, &counter,
              [&](double t, const double* y) {
                const double err = std::fabs(y[0] - std::cos(t));
                worst = err > worst ? err : worst;
              });
    EXPECT_LT(worst, kGlobalErrorFactor * rtol) << "supplied " << supplied;
    EXPECT_LT(iopt[STEPS], 1000) << "supplied " << supplied;
    EXPECT_EQ(iopt[RHS_EVALS], counter.calls);
  }
}

// Van der Pol, mu = 1000 (y1'' - mu (1 - y1^2) y1' + y1 = 0), from (2, 0): the relaxation
// oscillation has the period
// T = (3 - 2 ln 2) mu + 3 a mu^(-1/3) + O(ln(mu)/mu) with a = 2.338107 (minus the first zero of the
// Airy function), and y1 is near -2 after half a period and near 2 after a whole one.
// The supplied and the difference-quotient Jacobian give the same solution within tolerance.
TEST(Accuracy, VanDerPolOnePeriod) {
  const double period = (3.0 - 2.0 * std::log(2.0)) * kMu + 3.0 * 2.338107 / std::cbrt(kMu) -
                        (2.0 / 3.0) * std::log(kMu) / kMu;
  const double touts[] = {0.25 * period, 0.5 * period, 0.75 * period, period};
  constexpr double kNearTurningValue = 0.02;  // |y1 - (+-2)| on the slow branch near the turn
  constexpr double kAgreement = 1e-3;         // two runs at rtol 1e-6 through two jumps
  double results[2][4];
  int counts[2][5];
  const Problem p{2, vdp_rhs, vdp_jac};
  for (int run = 0; run < 2; run++) {
    const double y0[] = {2.0, 0.0};
    const double atol[] = {1e-8, 1e-8};
    int iopt[16] = {};
    iopt[STEP_LIMIT] = 5000;  // each jump takes several hundred steps
    RhsCounter counter;
    vdp_jac_calls = 0;
    int k = 0;
    integrate(p, y0, BDF, NEWTON, run == 0, 1e-6, atol, touts, 4, iopt, &counter,
              [&](double, const double* y) { results[run][k++] = y[0]; });
    counts[run][0] = iopt[STEPS];
    counts[run][1] = iopt[RHS_EVALS];
    counts[run][2] = iopt[JAC_EVALS];
    counts[run][3] = iopt[ERR_FAILS];
    counts[run][4] = iopt[CONV_FAILS];
    EXPECT_EQ(iopt[RHS_EVALS], counter.calls);
    if (run == 0) {
      EXPECT_EQ(vdp_jac_calls, iopt[JAC_EVALS]);
    }
    EXPECT_NEAR(results[run][1], -2.0, kNearTurningValue) << "half period, run " << run;
    EXPECT_NEAR(results[run][3], 2.0, kNearTurningValue) << "full period, run " << run;
  }
  for (int k = 0; k < 4; k++)
    EXPECT_NEAR(results[0][k], results[1][k], kAgreement) << k;
  for (int run = 0; run < 2; run++) {
    std::printf(
        "Van der Pol mu=1000 to t=%.4f (%s Jacobian): steps %d, f evals %d, J evals %d, "
        "error-test failures %d, corrector failures %d\n",
        period, run == 0 ? "supplied" : "difference-quotient", counts[run][0], counts[run][1],
        counts[run][2], counts[run][3], counts[run][4]);
  }
}

// Robertson's reaction with rtol 1e-6 and atol (1e-8, 1e-14, 1e-8), output at 0.4 * 10^k up to
// 4e10: the known values at t = 40, and y1 + y2 + y3 = 1 (the right side sums to 0) throughout.
TEST(Accuracy, RobertsonToFourE10) {
  constexpr double kReferenceRel = 1e-4;
  constexpr double kConservation = 1e-6;
  const double reference40[] = {0.7158271, 9.185535e-6, 0.2841637};
  double touts[12];
  touts[0] = 0.4;
  for (int k = 1; k < 12; k++)
    touts[k] = touts[k - 1] * 10.0;
  const Problem p{3, robertson_test_rhs, robertson_jac};
  for (bool supplied : {true, false}) {
    const double y0[] = {1.0, 0.0, 0.0};
    const double atol[] = {1e-8, 1e-14, 1e-8};
    int iopt[16] = {};
    RhsCounter counter;
    robertson_jac_calls = 0;
    integrate(p, y0, BDF, NEWTON, supplied, 1e-6, atol, touts, 12, iopt, &counter,
              [&](double t, const double* y) {
                EXPECT_NEAR(y[0] + y[1] + y[2], 1.0, kConservation) << "t " << t;
                if (t == 40.0) {
                  for (int i = 0; i < 3; i++) {
                    EXPECT_NEAR(y[i], reference40[i], kReferenceRel * reference40[i]) << i;
                  }
                }
              });
    EXPECT_EQ(iopt[RHS_EVALS], counter.calls);
    if (supplied) {
      EXPECT_EQ(robertson_jac_calls, iopt[JAC_EVALS]);
    }
    std::printf(
        "Robertson to t=4e10 (%s Jacobian): steps %d, f evals %d, J evals %d, "
        "error-test failures %d, corrector failures %d, setups %d\n",
        supplied ? "supplied" : "difference-quotient", iopt[STEPS], iopt[RHS_EVALS],
        iopt[JAC_EVALS], iopt[ERR_FAILS], iopt[CONV_FAILS], iopt[SETUPS]);
  }
}
