// zarn_step_test.cpp — the step's recovery from failures: corrector failures (recoverable and
// not), error-test failures with their step reductions and order drop, the hmin limit, and a
// linear solver that needs no setup.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kTightRel = 64 * kUnitRoundoff;

// A linear solver whose results are set by the test; its matrix is the identity.
struct FakeSolver {
  static int setup_active, setup_result, solve_result, setups;
  static int init(IntegratorState*, int* active) {
    *active = setup_active;
    return 0;
  }
  static int setup(IntegratorState*, int, Vector*, Vector*, int* jac_current, Vector*, Vector*,
                   Vector*) {
    setups++;
    *jac_current = 1;
    return setup_result;
  }
  static int solve(IntegratorState*, Vector*, Vector*, Vector*) { return solve_result; }
  static void free_hook(IntegratorState*) {}
  static void attach(void* handle, int active, int setup_r, int solve_r) {
    IntegratorState* mem = static_cast<IntegratorState*>(handle);
    mem->ls_init = init;
    mem->ls_setup = setup;
    mem->ls_solve = solve;
    mem->ls_free = free_hook;
    setup_active = active;
    setup_result = setup_r;
    solve_result = solve_r;
    setups = 0;
  }
};
int FakeSolver::setup_active, FakeSolver::setup_result, FakeSolver::solve_result,
    FakeSolver::setups;

// An integrator for one equation with a given first step and limits.
struct StepRun {
  OwnedVector y{1.0};
  OwnedVector yout{0.0};
  double rtol = 1e-6, atol = 1e-6;
  int iopt[16] = {};
  double ropt[7] = {};
  RhsCounter counter;
  CapturedStream err;
  void* mem = nullptr;
  double t = 0;
  StepRun(RightSideFn f, int iter, double h0, double hmin) {
    ropt[INITIAL_STEP] = h0;
    ropt[HMIN] = hmin;
    mem = ZarnMalloc(1, f, 0.0, y.get(), BDF, iter, SS, &rtol, &atol, &counter, err.get(), TRUE,
                     iopt, ropt, nullptr);
  }
  ~StepRun() { ZarnRelease(mem); }
  IntegratorState* state() const { return static_cast<IntegratorState*>(mem); }
  int go(double tout, int itask = NORMAL) { return Zarn(mem, tout, yout.get(), &t, itask); }
};

// f = 0 at t = t0 and 1e20 after: the local error does not shrink with the step.
void jump_rhs(int, double t, const Vector*, Vector* ydot, void*) {
  ydot->data[0] = t > 0 ? 1e20 : 0.0;
}

}  // namespace

// ls_init may declare that no setup is needed: ls_setup is then never called.
TEST(Step, InactiveSetupIsNeverCalled) {
  StepRun run(decay_rhs, NEWTON, 0.0, 0.0);
  FakeSolver::attach(run.mem, 0, 0, 0);
  ASSERT_EQ(run.go(1.0), RESULT_OK);
  EXPECT_EQ(FakeSolver::setups, 0);
  EXPECT_EQ(run.iopt[SETUPS], 0);
  EXPECT_NEAR(run.yout[0], std::exp(-1.0), 1e-4);
}

// Recoverable corrector failures: ten per step, each of the first nine shrinking h to a quarter;
// with |h| at hmin a single one ends the step.
TEST(Step, CorrectorFailures) {
  struct Case {
    const char* why;
    double hmin;
    int expected_failures;
    double expected_h;
  };
  const Case cases[] = {
      {"ten failures", 0.0, 10, 0.0625 * std::pow(0.25, 9)},
      {"at hmin", 0.0625, 1, 0.0625},
  };
  for (const Case& c : cases) {
    StepRun run(decay_rhs, NEWTON, 0.0625, c.hmin);
    FakeSolver::attach(run.mem, 0, 0, 1);
    EXPECT_EQ(run.go(1.0), RESULT_CONVERGENCE_FAILED) << c.why;
    EXPECT_EQ(run.iopt[CONV_FAILS], c.expected_failures) << c.why;
    EXPECT_EQ(run.ropt[LAST_STEP], c.expected_h) << c.why;
    EXPECT_EQ(run.iopt[STEPS], 0) << c.why;
    EXPECT_EQ(run.t, 0.0) << c.why;
    EXPECT_EQ(run.yout[0], 1.0) << c.why;
    EXPECT_EQ(run.err.text(), formatted("Zarn-- At t=0 and step size h=%g, the corrector\n"
                                        "convergence failed repeatedly or with |h| = hmin.\n\n",
                                        c.expected_h))
        << c.why;
  }
}

// The convfail values the Newton corrector hands to ls_setup. The solve always fails recoverably:
// the first attempt's setup (CONVFAIL_NONE) leaves stale Jacobian data, so the solve is retried
// once after a setup with CONVFAIL_BAD_JACOBIAN; that setup refreshes the data and the failure
// counts. Each of the nine further attempts follows a corrector failure: CONVFAIL_OTHER.
namespace recording {
std::string convfails;
int setup(IntegratorState*, int convfail, Vector*, Vector*, int* jac_current, Vector*, Vector*,
          Vector*) {
  convfails += std::to_string(convfail);
  *jac_current = convfail == CONVFAIL_NONE ? 0 : 1;
  return 0;
}
}  // namespace recording

TEST(Step, NewtonRetryAndSetupReasons) {
  StepRun run(decay_rhs, NEWTON, 0.0625, 0.0);
  FakeSolver::attach(run.mem, 1, 0, 1);
  run.state()->ls_setup = recording::setup;
  recording::convfails.clear();
  EXPECT_EQ(run.go(1.0), RESULT_CONVERGENCE_FAILED);
  EXPECT_EQ(recording::convfails, "01222222222");
  EXPECT_EQ(run.iopt[SETUPS], 11);
  EXPECT_EQ(run.iopt[NEWTON_ITERS], 11);
  EXPECT_EQ(run.iopt[CONV_FAILS], 10);
}

// Unrecoverable hook failures end the step at once, without retry.
TEST(Step, UnrecoverableHookFailures) {
  {
    StepRun run(decay_rhs, NEWTON, 0.0, 0.0);
    FakeSolver::attach(run.mem, 1, -1, 0);
    EXPECT_EQ(run.go(1.0), RESULT_SETUP_FAILED);
    EXPECT_EQ(FakeSolver::setups, 1);
    EXPECT_EQ(run.err.text(),
              "Zarn-- At t=0, the setup routine failed in an unrecoverable manner.\n\n");
  }
  {
    StepRun run(decay_rhs, NEWTON, 0.0, 0.0);
    FakeSolver::attach(run.mem, 1, 0, -1);
    EXPECT_EQ(run.go(1.0), RESULT_SOLVE_FAILED);
    EXPECT_EQ(run.iopt[NEWTON_ITERS], 1);
    EXPECT_EQ(run.err.text(),
              "Zarn-- At t=0, the solve routine failed in an unrecoverable manner.\n\n");
  }
}

// Error-test failures: the step shrinks by at least 0.1 each time (the error here does not
// shrink with h), the order-1 restart follows the third, and the seventh ends the step; with
// |h| at hmin the first one ends it.
TEST(Step, ErrorTestFailures) {
  struct Case {
    const char* why;
    double hmin;
    int expected_failures;
    double expected_h;
  };
  const Case cases[] = {
      {"seven failures", 0.0, 7, 1e-6},
      {"at hmin", 1.0, 1, 1.0},
  };
  for (const Case& c : cases) {
    StepRun run(jump_rhs, FUNCTIONAL, 1.0, c.hmin);
    run.rtol = 0.0;
    EXPECT_EQ(run.go(10.0), RESULT_ERROR_TEST_FAILED) << c.why;
    EXPECT_EQ(run.iopt[ERR_FAILS], c.expected_failures) << c.why;
    EXPECT_NEAR(run.ropt[LAST_STEP], c.expected_h, kTightRel * c.expected_h) << c.why;
    EXPECT_EQ(run.state()->tcur, 0.0) << c.why;
    EXPECT_EQ(run.err.text(),
              formatted("Zarn-- At t=0 and step size h=%g, the error test\nfailed repeatedly or "
                        "with |h| = hmin.\n\n",
                        run.ropt[LAST_STEP]))
        << c.why;
  }
}

// After a step that needed a retry the next step keeps h and order.
TEST(Step, StepAfterFailureKeepsSizeAndOrder) {
  StepRun run(decay_rhs, FUNCTIONAL, 0.5, 0.0);  // far too large: the first attempt fails
  ASSERT_EQ(run.go(10.0, ONE_STEP), RESULT_OK);
  ASSERT_GT(run.iopt[ERR_FAILS] + run.iopt[CONV_FAILS], 0);
  const double h = run.state()->hu;
  ASSERT_EQ(run.go(10.0, ONE_STEP), RESULT_OK);
  EXPECT_EQ(run.state()->hu, h);
  EXPECT_EQ(run.state()->order_used, 1);
}

// A different next order without a new step size is not applied.
TEST(Step, OrderChangeNeedsNewStepSize) {
  StepRun run(decay_rhs, FUNCTIONAL, 0.0, 0.0);
  ASSERT_EQ(run.go(10.0, ONE_STEP), RESULT_OK);
  IntegratorState* s = run.state();
  s->next_h = s->h;
  s->next_order = s->order + 1;
  const int order = s->order;
  ASSERT_EQ(run.go(10.0, ONE_STEP), RESULT_OK);
  EXPECT_EQ(s->order_used, order);
}

// predict followed by restore gives back the history up to rounding and tcur exactly.
TEST(Step, PredictRestoreRoundTrip) {
  StepRun run(decay_rhs, FUNCTIONAL, 0.0, 0.0);
  for (int k = 0; k < 12; k++)
    ASSERT_EQ(run.go(10.0, ONE_STEP), RESULT_OK);
  IntegratorState* s = run.state();
  ASSERT_GT(s->order, 1);
  double saved[6];
  for (int j = 0; j <= s->order; j++)
    saved[j] = s->history[j]->data[0];
  const double t = s->tcur;
  predict(s);
  EXPECT_NE(s->history[0]->data[0], saved[0]);
  restore(s, t);
  EXPECT_EQ(s->tcur, t);
  for (int j = 0; j <= s->order; j++) {
    EXPECT_NEAR(s->history[j]->data[0], saved[j], 16 * kTightRel) << j;
  }
}

// The prediction is the Pascal-matrix product z_i <- sum_{j >= i} C(j, i) z_j over the slots
// 0..order, and the restore its inverse, in every component: every order and lengths with and
// without an odd last component. Small integer values keep every sum exact, so the comparison
// is bit for bit. The completion adds l[j] times the correction to every slot.
TEST(Step, HistoryPredictIsThePascalProduct) {
  constexpr int kMaxSlots = ZARN_ADAMS_MAX_ORDER + 1;
  for (int order = 1; order <= ZARN_ADAMS_MAX_ORDER; order++) {
    for (int n : {1, 2, 7}) {
      Vector* z[kMaxSlots];
      for (int j = 0; j <= order; j++) {
        z[j] = VecCreate(n, nullptr);
        for (int i = 0; i < n; i++)
          z[j]->data[i] = static_cast<double>((3 * j + 5 * i) % 11) - 5.0;
      }
      double before[kMaxSlots][7];
      for (int j = 0; j <= order; j++) {
        for (int i = 0; i < n; i++)
          before[j][i] = z[j]->data[i];
      }
      zarn_history_predict(order, z);
      for (int slot = 0; slot <= order; slot++) {
        for (int i = 0; i < n; i++) {
          double expected = 0.0;
          double binomial = 1.0;  // C(j, slot)
          for (int j = slot; j <= order; j++) {
            expected += binomial * before[j][i];
            binomial = binomial * (j + 1) / (j + 1 - slot);
          }
          EXPECT_EQ(z[slot]->data[i], expected) << order << " " << n << " " << slot << " " << i;
        }
      }
      zarn_history_restore(order, z);
      for (int j = 0; j <= order; j++) {
        for (int i = 0; i < n; i++)
          EXPECT_EQ(z[j]->data[i], before[j][i]) << order << " " << n << " " << j << " " << i;
      }
      // The completion z[j] += l[j] e, with coefficients 1, -1 and others.
      double l[kMaxSlots];
      for (int j = 0; j <= order; j++)
        l[j] = j == 0 ? 1.0 : (j == 1 ? -1.0 : 0.5 * j);
      Vector* e = VecCreate(n, nullptr);
      for (int i = 0; i < n; i++)
        e->data[i] = 2.0 * i - 3.0;
      zarn_history_correct(order, l, e, z);
      for (int j = 0; j <= order; j++) {
        for (int i = 0; i < n; i++) {
          EXPECT_EQ(z[j]->data[i], before[j][i] + l[j] * e->data[i])
              << order << " " << n << " " << j << " " << i;
        }
        VecDestroy(z[j]);
      }
      VecDestroy(e);
    }
  }
}

namespace {

// y' = -1 from y = 1: the solution 1 - t goes below 0 at t = 1.
void falling_rhs(int, double, const Vector*, Vector* ydot, void*) {
  ydot->data[0] = -1.0;
}

// Under ZarnSetNonnegative no step ends below -abstol: steps that would are rejected (counted)
// and retried smaller, values between -abstol and 0 are set to 0, so y is held at 0 after t = 1
// where the free integration follows 1 - t to -1; without it nothing is counted.
TEST(Step, NonnegativeHoldsTheFloorAndCountsRejections) {
  constexpr double kAtol = 1e-3;
  for (const int on : {0, 1}) {
    SCOPED_TRACE(on);
    OwnedVector y{1.0};
    double rtol = 1e-4, atol = kAtol;
    int iopt[40] = {};
    double ropt[40] = {};
    iopt[STEP_LIMIT] = 100000;
    void* handle = ZarnMalloc(1, falling_rhs, 0.0, y.get(), BDF, FUNCTIONAL, SS, &rtol, &atol,
                              nullptr, nullptr, TRUE, iopt, ropt, nullptr);
    ASSERT_NE(handle, nullptr);
    ZarnSetNonnegative(handle, on);
    double t = 0.0;
    for (double tout : {0.5, 1.5, 2.0}) {
      ASSERT_EQ(Zarn(handle, tout, y.get(), &t, NORMAL), RESULT_OK) << tout;
      const double exact = 1.0 - tout;
      if (on == 0 || exact > 0.0) {
        EXPECT_NEAR(y.get()->data[0], exact, 1e-3) << tout;
      } else {
        EXPECT_GE(y.get()->data[0], -kAtol) << tout;
        EXPECT_LE(y.get()->data[0], kAtol) << tout;
      }
    }
    if (on == 0) {
      EXPECT_EQ(ZarnNonnegativeFailures(handle), 0);
    } else {
      EXPECT_GT(ZarnNonnegativeFailures(handle), 0);
    }
    ZarnRelease(handle);
  }
}

}  // namespace
