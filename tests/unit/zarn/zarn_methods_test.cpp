// zarn_methods_test.cpp — method coefficients, order change of the history array, and the
// choice of the next step size and order, on hand-built integrator states.
#include <gtest/gtest.h>

#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kCoefRel = 64 * kUnitRoundoff;

// A state at constant step size h = 1 with every Vector of length 2 allocated.
struct StateFixture {
  IntegratorState s{};
  explicit StateFixture(int lmm, int order) {
    s.lmm = lmm;
    s.max_order = lmm == ADAMS ? 12 : 5;
    s.order = order;
    s.coef_count = order + 1;
    s.order_wait = 1;
    s.h = 1.0;
    s.history_scale = 1.0;
    for (double& tau : s.step_history)
      tau = 1.0;
    for (int j = 0; j <= s.max_order; j++)
      s.history[j] = VecCreate(2, nullptr);
    s.ewt = VecCreate(2, nullptr);
    s.correction = VecCreate(2, nullptr);
    s.scratch = VecCreate(2, nullptr);
    VecFill(1.0, s.ewt);
    VecFill(0.0, s.correction);
    for (int j = 0; j <= s.max_order; j++) {
      s.history[j]->data[0] = 1.0 + j;
      s.history[j]->data[1] = -0.5 * j;
    }
  }
  ~StateFixture() {
    for (int j = 0; j <= s.max_order; j++)
      VecDestroy(s.history[j]);
    VecDestroy(s.ewt);
    VecDestroy(s.correction);
    VecDestroy(s.scratch);
  }
};

void expect_rel(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, kCoefRel * (expected > 0 ? expected : -expected) + 1e-300) << what;
}

}  // namespace

// Constant-step values of the coefficients as the error-constant theory gives them.
TEST(MethodCoefficients, ConstantStepTables) {
  struct Case {
    const char* why;
    int lmm, q;
    double l[6];   // l[0..q]
    double tc[6];  // test_coef[1..5]; NaN entries not checked
  };
  const double nan = __builtin_nan("");
  const Case cases[] = {
      {"BDF order 1", BDF, 1, {1, 1}, {0, 0, 2, nan, 0.2, 2}},
      {"BDF order 2", BDF, 2, {1, 1.5, 0.5}, {0, 1, 4.5, 22.0 / 3.0, 0.45, 6}},
      // BDF5 in Nordsieck form: l = (1, 137/60, 15/8, 17/24, 1/8, 1/120).
      {"BDF order 5",
       BDF,
       5,
       {1, 137.0 / 60, 15.0 / 8, 17.0 / 24, 1.0 / 8, 1.0 / 120},
       {0, nan, 13.7, nan, 1.37, 720}},
      {"Adams order 1", ADAMS, 1, {1, 1}, {0, 1, 2, 12, 0.2, 1}},
      {"Adams order 2", ADAMS, 2, {1, 2, 1}, {0, 1, 6, 12, 0.6, 2}},
  };
  for (const Case& c : cases) {
    StateFixture f(c.lmm, c.q);
    set_method_coefficients(&f.s);
    for (int i = 0; i <= c.q; i++)
      expect_rel(f.s.method_coef[i], c.l[i], c.why);
    for (int i = 1; i <= 5; i++) {
      if (c.tc[i] == c.tc[i])
        expect_rel(f.s.test_coef[i], c.tc[i], c.why);
    }
  }
}

// The order-1 values hold for any step history.
TEST(MethodCoefficients, OrderOneIgnoresStepHistory) {
  for (int lmm : {ADAMS, BDF}) {
    StateFixture f(lmm, 1);
    f.s.step_history[1] = 0.3;
    f.s.step_history[2] = 7.0;
    set_method_coefficients(&f.s);
    EXPECT_EQ(f.s.method_coef[0], 1.0);
    EXPECT_EQ(f.s.method_coef[1], 1.0);
    EXPECT_EQ(f.s.test_coef[2], 2.0);
    EXPECT_EQ(f.s.test_coef[4], 0.2);
  }
}

// test_coef[1] and [3] are only recomputed when an order change is near (order_wait == 1).
TEST(MethodCoefficients, OrderChangeConstantsKeptWhileWaiting) {
  for (int lmm : {ADAMS, BDF}) {
    StateFixture f(lmm, 3);
    f.s.order_wait = 2;
    f.s.test_coef[1] = -11.0;
    f.s.test_coef[3] = -33.0;
    set_method_coefficients(&f.s);
    EXPECT_EQ(f.s.test_coef[1], -11.0);
    EXPECT_EQ(f.s.test_coef[3], -33.0);
    EXPECT_GT(f.s.test_coef[2], 0.0);
  }
}

// Lowering from order 2 needs no adjustment: the history is left exactly as it was.
TEST(OrderChange, LoweringFromOrderTwoLeavesHistory) {
  for (int lmm : {ADAMS, BDF}) {
    StateFixture f(lmm, 2);
    f.s.step_history[1] = 0.7;
    adjust_order(&f.s, -1);
    for (int j = 0; j <= 3; j++) {
      EXPECT_EQ(f.s.history[j]->data[0], 1.0 + j) << "lmm " << lmm << " slot " << j;
      EXPECT_EQ(f.s.history[j]->data[1], -0.5 * j) << "lmm " << lmm << " slot " << j;
    }
  }
}

// Raising the Adams order only clears the new top slot.
TEST(OrderChange, AdamsRaiseClearsNewTopSlot) {
  StateFixture f(ADAMS, 3);
  adjust_order(&f.s, 1);
  EXPECT_EQ(f.s.history[4]->data[0], 0.0);
  EXPECT_EQ(f.s.history[4]->data[1], 0.0);
  for (int j = 0; j <= 3; j++)
    EXPECT_EQ(f.s.history[j]->data[0], 1.0 + j);
}

// Raising the BDF order builds the new top slot from the correction saved in
// history[max_order]. Order 2, tau[2] = 2h: xi = 3, prod = 3, alpha0 = -3/2, alpha1 = 1 + 1/3,
// so A2 = (3/2 - 4/3)/3 = 1/18; l[2] = 1, so history[2] gains the new slot.
TEST(OrderChange, BdfRaiseBuildsTopSlotFromSavedCorrection) {
  StateFixture f(BDF, 2);
  f.s.step_history[2] = 2.0;
  f.s.history[5]->data[0] = 18.0;
  f.s.history[5]->data[1] = -36.0;
  adjust_order(&f.s, 1);
  expect_rel(f.s.history[3]->data[0], 1.0, "new top slot");
  expect_rel(f.s.history[3]->data[1], -2.0, "new top slot");
  expect_rel(f.s.history[2]->data[0], 3.0 + 1.0, "slot 2");
  expect_rel(f.s.history[2]->data[1], -1.0 - 2.0, "slot 2");
  EXPECT_EQ(f.s.history[1]->data[0], 2.0);  // slots below 2 untouched
}

// At constant step the BDF raise coefficient vanishes (alpha1 = -alpha0).
TEST(OrderChange, BdfRaiseAtConstantStepAddsNothing) {
  StateFixture f(BDF, 3);
  VecFill(5.0, f.s.history[5]);
  adjust_order(&f.s, 1);
  EXPECT_EQ(f.s.history[4]->data[0], 0.0);
  EXPECT_EQ(f.s.history[3]->data[0], 4.0);
}

// Lowering removes the top term: Adams order 3 at constant step, l[2] = 3*xi/2 with xi = 1.
TEST(OrderChange, AdamsLowerFromThree) {
  StateFixture f(ADAMS, 3);
  adjust_order(&f.s, -1);
  // history[2] -= 1.5 * history[3]
  EXPECT_EQ(f.s.history[2]->data[0], 3.0 - 1.5 * 4.0);
  EXPECT_EQ(f.s.history[2]->data[1], -1.0 - 1.5 * -1.5);
}

// Growth threshold and caps of the step ratio, and the upper limit on |h|.
TEST(StepSelection, FinishStepRatio) {
  struct Case {
    const char* why;
    double ratio, ratio_max, h, hmax_inv;
    double expected_ratio;
  };
  const Case cases[] = {
      {"a gain below 1.5 is not taken", 1.49, 10, 1, 0, 1},
      {"a gain of 1.5 is taken", 1.5, 10, 1, 0, 1.5},
      {"growth capped by 10", 1e6, 10, 1, 0, 10},
      {"first step may grow by 10000", 1e6, 10000, 1, 0, 10000},
      {"upper limit reached exactly", 10, 10, 0.05, 10, 2},
      {"at the upper limit the ratio becomes 1", 4, 10, 0.1, 10, 1},
  };
  for (const Case& c : cases) {
    IntegratorState s{};
    s.step_ratio = c.ratio;
    s.step_ratio_max = c.ratio_max;
    s.h = c.h;
    s.hmax_inv = c.hmax_inv;
    finish_step_ratio(&s);
    EXPECT_EQ(s.step_ratio, c.expected_ratio) << c.why;
    EXPECT_EQ(s.next_h, c.h * c.expected_ratio) << c.why;
    EXPECT_EQ(s.step_ratio_max, 10.0) << c.why;
  }
}

// Ties keep the order; lowering wins a tie with raising; only a strictly larger g1 lowers.
TEST(StepSelection, SelectOrderTies) {
  struct Case {
    const char* why;
    double g1, g0, g2;
    int expected_order;
    double expected_ratio;
  };
  const Case cases[] = {
      {"keep wins a tie with raise", 2, 3, 3, 3, 3},
      {"keep wins a tie with lower", 3, 3, 2, 3, 3},
      {"lower wins a tie with raise", 4, 3, 4, 2, 4},
      {"raise when largest", 2, 3, 4, 4, 4},
      {"lower when largest", 5, 3, 4, 2, 5},
      {"all gains small: keep, ratio 1", 1.4, 1.2, 1.3, 3, 1},
  };
  for (const Case& c : cases) {
    StateFixture f(BDF, 3);
    f.s.correction->data[0] = 9.0;
    select_order(&f.s, c.g1, c.g0, c.g2);
    EXPECT_EQ(f.s.next_order, c.expected_order) << c.why;
    EXPECT_EQ(f.s.step_ratio, c.expected_ratio) << c.why;
    // Raising saves the correction for the new top slot.
    EXPECT_EQ(f.s.history[5]->data[0], c.expected_order == 4 ? 9.0 : 6.0) << c.why;
  }
}

// dsm = 0 gives the gain 1e6, capped by step_ratio_max; a step with failures keeps h and order.
TEST(StepSelection, ChooseNextStep) {
  {
    StateFixture f(BDF, 1);
    f.s.order_wait = 1;
    f.s.step_ratio_max = 10000;
    choose_next_step(&f.s, 0.0);
    EXPECT_EQ(f.s.step_ratio, 10000.0);
    EXPECT_EQ(f.s.next_h, 10000.0);
    EXPECT_EQ(f.s.next_order, 1);
  }
  {
    StateFixture f(BDF, 2);
    f.s.order_wait = 1;
    f.s.step_ratio_max = 1;
    choose_next_step(&f.s, 0.0);
    EXPECT_EQ(f.s.next_h, f.s.h);
    EXPECT_EQ(f.s.next_order, 2);
    EXPECT_EQ(f.s.order_wait, 2);
    EXPECT_EQ(f.s.step_ratio_max, 10.0);
  }
  // The order cannot leave its range: no lower gain at order 1, no higher gain at max_order.
  {
    StateFixture f(BDF, 1);
    EXPECT_EQ(lower_order_gain(&f.s), 0.0);
    StateFixture g(BDF, 5);
    EXPECT_EQ(raise_order_gain(&g.s), 0.0);
  }
}
