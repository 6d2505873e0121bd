// zarn_setup_test.cpp — creating and releasing an integrator (argument checks in their order,
// option inputs and outputs) and the driver's entry checks, first step, interpolation, limits and
// messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kTightRel = 64 * kUnitRoundoff;

// A baseline of valid ZarnMalloc arguments that a case may spoil.
struct MallocArgs {
  int N = 2;
  RightSideFn f = decay_rhs;
  double t0 = 0.0;
  OwnedVector y0{1.0, 2.0};
  int lmm = BDF;
  int iter = FUNCTIONAL;
  int itol = SS;
  double rtol = 1e-6;
  double atol = 1e-8;
  OwnedVector atol_vector{1e-8, 1e-8};
  bool reltol_null = false, abstol_null = false, y0_null = false;
  int optIn = FALSE;
  int iopt[16] = {};
  double ropt[7] = {};
  bool iopt_null = false, ropt_null = false;
  RhsCounter counter;

  void* make(FILE* err) {
    void* abstol = abstol_null  ? nullptr
                   : itol == SV ? static_cast<void*>(atol_vector.get())
                                : static_cast<void*>(&atol);
    return ZarnMalloc(N, f, t0, y0_null ? nullptr : y0.get(), lmm, iter, itol,
                      reltol_null ? nullptr : &rtol, abstol, &counter, err, optIn,
                      iopt_null ? nullptr : iopt, ropt_null ? nullptr : ropt, nullptr);
  }
};

IntegratorState* state_of(void* mem) {
  return static_cast<IntegratorState*>(mem);
}

}  // namespace

// Each case also spoils a later check, to show that only the first failing check reports.
TEST(ZarnMalloc, ChecksArgumentsInOrder) {
  struct Case {
    const char* expected;
    void (*spoil)(MallocArgs&);
  };
  const Case cases[] = {
      {"ZarnMalloc-- y0=NULL illegal.\n\n",
       [](MallocArgs& a) {
         a.y0_null = true;
         a.N = 0;
       }},
      {"ZarnMalloc-- N=0 < 1 illegal.\n\n",
       [](MallocArgs& a) {
         a.N = 0;
         a.lmm = 5;
       }},
      {"ZarnMalloc-- lmm=2 illegal.\nThe legal values are ADAMS=0 and BDF=1.\n\n",
       [](MallocArgs& a) {
         a.lmm = 2;
         a.iter = 7;
       }},
      {"ZarnMalloc-- iter=2 illegal.\nThe legal values are FUNCTIONAL=0 and NEWTON=1.\n\n",
       [](MallocArgs& a) {
         a.iter = 2;
         a.itol = 9;
       }},
      {"ZarnMalloc-- itol=-1 illegal.\nThe legal values are SS=0 and SV=1.\n\n",
       [](MallocArgs& a) {
         a.itol = -1;
         a.f = nullptr;
       }},
      {"ZarnMalloc-- f=NULL illegal.\n\n",
       [](MallocArgs& a) {
         a.f = nullptr;
         a.reltol_null = true;
       }},
      {"ZarnMalloc-- reltol=NULL illegal.\n\n",
       [](MallocArgs& a) {
         a.reltol_null = true;
         a.abstol_null = true;
       }},
      {"ZarnMalloc-- *reltol=-0.5 < 0 illegal.\n\n",
       [](MallocArgs& a) {
         a.rtol = -0.5;
         a.abstol_null = true;
       }},
      {"ZarnMalloc-- abstol=NULL illegal.\n\n",
       [](MallocArgs& a) {
         a.abstol_null = true;
         a.optIn = 4;
       }},
      {"ZarnMalloc-- Some abstol component < 0.0 illegal.\n\n",
       [](MallocArgs& a) {
         a.atol = -1e-9;
         a.optIn = 4;
       }},
      {"ZarnMalloc-- Some abstol component < 0.0 illegal.\n\n",
       [](MallocArgs& a) {
         a.itol = SV;
         a.atol_vector.get()->data[1] = -1e-9;
       }},
      {"ZarnMalloc-- optIn=4 illegal.\nThe legal values are FALSE=0 and TRUE=1.\n\n",
       [](MallocArgs& a) { a.optIn = 4; }},
      {"ZarnMalloc-- optIn=TRUE, but iopt=ropt=NULL.\n\n",
       [](MallocArgs& a) {
         a.optIn = TRUE;
         a.iopt_null = true;
         a.ropt_null = true;
       }},
      {"ZarnMalloc-- Inconsistent step size limits:\nropt[HMIN]=2 > ropt[HMAX]=1.\n\n",
       [](MallocArgs& a) {
         a.optIn = TRUE;
         a.ropt[HMIN] = 2;
         a.ropt[HMAX] = 1;
       }},
      {"ZarnMalloc-- Some initial ewt component = 0.0 illegal.\n\n",
       [](MallocArgs& a) {
         a.y0.get()->data[0] = 0.0;
         a.atol = 0.0;
       }},
  };
  for (const Case& c : cases) {
    MallocArgs args;
    c.spoil(args);
    CapturedStream err;
    void* mem = args.make(err.get());
    EXPECT_EQ(mem, nullptr) << c.expected;
    EXPECT_EQ(err.text(), c.expected);
    ZarnRelease(mem);
  }
}

// Limits that are not crossed are accepted: a lower limit above an unset upper limit, equal ones.
TEST(ZarnMalloc, AcceptsStepLimitsThatDoNotCross) {
  for (double hmax : {0.0, 2.0}) {
    MallocArgs args;
    args.optIn = TRUE;
    args.ropt[HMIN] = 2;
    args.ropt[HMAX] = hmax;
    CapturedStream err;
    void* mem = args.make(err.get());
    EXPECT_NE(mem, nullptr) << "hmax " << hmax;
    EXPECT_EQ(err.text(), "");
    ZarnRelease(mem);
  }
}

// Option outputs after set-up, and the workspace from the order limit.
TEST(ZarnMalloc, WritesOptionOutputsAndWorkspace) {
  struct Case {
    int lmm, optIn, max_order_in, expected_max_order;
  };
  const Case cases[] = {{BDF, TRUE, 3, 3},    {BDF, TRUE, 7, 5},  {BDF, TRUE, 0, 5},
                        {BDF, TRUE, -2, 5},   {BDF, FALSE, 3, 5}, {ADAMS, TRUE, 7, 7},
                        {ADAMS, TRUE, 20, 12}};
  for (const Case& c : cases) {
    MallocArgs args;
    args.lmm = c.lmm;
    args.optIn = c.optIn;
    args.iopt[MAX_ORDER] = c.max_order_in;
    for (int slot = STEPS; slot <= INT_WORKSPACE; slot++)
      args.iopt[slot] = -99;
    args.ropt[INITIAL_STEP] = 0.25;
    args.ropt[LAST_STEP] = args.ropt[NEXT_STEP] = args.ropt[TOL_SCALE] = -99;
    args.t0 = 3.5;
    void* mem = args.make(nullptr);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(state_of(mem)->max_order, c.expected_max_order);
    EXPECT_EQ(args.iopt[REAL_WORKSPACE], (c.expected_max_order + 5) * args.N);
    EXPECT_EQ(args.iopt[INT_WORKSPACE], 0);
    for (int slot = STEPS; slot <= ORDER_NEXT; slot++)
      EXPECT_EQ(args.iopt[slot], 0) << slot;
    EXPECT_EQ(args.ropt[LAST_STEP], 0.0);
    EXPECT_EQ(args.ropt[NEXT_STEP], 0.0);
    EXPECT_EQ(args.ropt[CURRENT_T], 3.5);
    EXPECT_EQ(args.ropt[TOL_SCALE], 1.0);
    // With optIn FALSE the given first step is discarded so that it will be estimated.
    EXPECT_EQ(args.ropt[INITIAL_STEP], c.optIn == FALSE ? 0.0 : 0.25);
    EXPECT_EQ(args.counter.calls, 1);  // f(t0, y0) for history[1]
    ZarnRelease(mem);
  }
}

// Only iopt given with optIn TRUE: the real options keep their defaults.
TEST(ZarnMalloc, OnlyIntegerOptionsLeaveRealDefaults) {
  MallocArgs args;
  args.optIn = TRUE;
  args.ropt_null = true;
  void* mem = args.make(nullptr);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(state_of(mem)->hmin, 0.0);
  EXPECT_EQ(state_of(mem)->hmax_inv, 0.0);
  EXPECT_EQ(state_of(mem)->mxstep, 500);
  EXPECT_EQ(state_of(mem)->max_warnings, 10);
  ZarnRelease(mem);
}

namespace hooks {
int inits = 0, frees = 0;
int init(IntegratorState*, int* active) {
  inits++;
  *active = 1;
  return 0;
}
int setup(IntegratorState*, int, Vector*, Vector*, int*, Vector*, Vector*, Vector*) {
  return 0;
}
int solve(IntegratorState*, Vector*, Vector*, Vector*) {
  return 0;
}
void free_hook(IntegratorState*) {
  frees++;
}
}  // namespace hooks

// The linear solver is freed when it was initialised, and also when it was attached with a
// record of its own but never initialised (the record would be lost otherwise); a solver without
// a record that never ran is not.
TEST(ZarnRelease, FreesAnAttachedLinearSolver) {
  static int solver_record = 0;
  const struct {
    int iter;
    void* ls_mem;
    int ls_ready;
    int frees;
  } cases[] = {{NEWTON, nullptr, 0, 0},        {NEWTON, &solver_record, 0, 1},
               {NEWTON, &solver_record, 1, 1}, {NEWTON, nullptr, 1, 1},
               {FUNCTIONAL, nullptr, 0, 0},    {FUNCTIONAL, &solver_record, 0, 1}};
  for (const auto& c : cases) {
    MallocArgs args;
    args.iter = c.iter;
    void* mem = args.make(nullptr);
    IntegratorState* s = state_of(mem);
    s->ls_init = hooks::init;
    s->ls_setup = hooks::setup;
    s->ls_solve = hooks::solve;
    s->ls_free = hooks::free_hook;
    s->ls_mem = c.ls_mem;
    s->ls_ready = c.ls_ready;
    hooks::frees = 0;
    ZarnRelease(mem);
    EXPECT_EQ(hooks::frees, c.frees) << "iter " << c.iter << ", ls_mem set "
                                     << (c.ls_mem != nullptr) << ", ready " << c.ls_ready;
  }
  ZarnRelease(nullptr);  // ignored
}

TEST(Zarn, EntryChecks) {
  testing::internal::CaptureStdout();
  double t = -1;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(nullptr, 1.0, y.get(), &t, NORMAL), RESULT_NULL_HANDLE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zarn-- zarn_mem=NULL illegal.\n\n");

  MallocArgs args;
  args.t0 = 0.5;
  CapturedStream err;
  void* mem = args.make(err.get());
  EXPECT_EQ(Zarn(mem, 1.0, nullptr, &t, NORMAL), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(Zarn(mem, 1.0, y.get(), nullptr, NORMAL), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, 2), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(t, 0.5);  // *t = tcur before the itask check
  EXPECT_EQ(err.text(),
            "Zarn-- yout=NULL illegal.\n\nZarn-- t=NULL illegal.\n\n"
            "Zarn-- itask=2 illegal.\nThe legal values are NORMAL=0 and ONE_STEP=1.\n\n");
  ZarnRelease(mem);
}

TEST(Zarn, MissingLinearSolverHooks) {
  MallocArgs args;
  args.iter = NEWTON;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
  state_of(mem)->ls_init = hooks::init;
  state_of(mem)->ls_setup = hooks::setup;
  EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(err.text(),
            "Zarn-- The linear solver's init routine is NULL.\n\n"
            "Zarn-- The linear solver's solve routine is NULL.\n\n");
  ZarnRelease(mem);
}

// The first step: errors, and a given step clipped to the upper limit, then the lower one.
TEST(Zarn, FirstStepErrorsAndLimits) {
  {
    MallocArgs args;
    CapturedStream err;
    void* mem = args.make(err.get());
    double t;
    OwnedVector y(2);
    EXPECT_EQ(Zarn(mem, 0.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
    EXPECT_EQ(err.text(), "Zarn-- tout=0 too close to t0=0 to start integration.\n\n");
    ZarnRelease(mem);
  }
  {
    MallocArgs args;
    args.optIn = TRUE;
    args.ropt[INITIAL_STEP] = -0.125;
    CapturedStream err;
    void* mem = args.make(err.get());
    double t;
    OwnedVector y(2);
    EXPECT_EQ(Zarn(mem, 2.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
    EXPECT_EQ(err.text(), "Zarn-- h0=-0.125 and tout-t0=2 inconsistent.\n\n");
    ZarnRelease(mem);
  }
  struct Case {
    const char* why;
    double h0, hmax, hmin, expected;
  };
  const Case cases[] = {
      {"given step kept", 0.01, 0, 0, 0.01},
      {"upper limit", 1.0, 0.25, 0, 0.25},
      {"lower limit", 1e-6, 0, 1e-3, 1e-3},
      {"upper limit first, then lower", 1.0, 0.25, 0.25, 0.25},
  };
  for (const Case& c : cases) {
    MallocArgs args;
    args.f = constant_rhs;  // every first step passes, so hu is the chosen h
    args.optIn = TRUE;
    args.ropt[INITIAL_STEP] = c.h0;
    args.ropt[HMAX] = c.hmax;
    args.ropt[HMIN] = c.hmin;
    void* mem = args.make(nullptr);
    double t;
    OwnedVector y(2);
    ASSERT_EQ(Zarn(mem, 10.0, y.get(), &t, ONE_STEP), RESULT_OK) << c.why;
    EXPECT_NEAR(state_of(mem)->hu, c.expected, kTightRel * c.expected) << c.why;
    EXPECT_EQ(t, state_of(mem)->hu) << c.why;  // from t0 = 0
    ZarnRelease(mem);
  }
}

// y' = +infinity: the bound 1/max(|y'|/(0.1|y| + atol)) on the first step is 0.
void infinite_rhs(int N, double, const Vector*, Vector* ydot, void*) {
  for (int i = 0; i < N; i++)
    ydot->data[i] = HUGE_VAL;
}

// A first step size of 0 or one that is not finite is refused with one message, and the
// first-call work stays undone, so a later call chooses the first step again.
TEST(Zarn, FirstStepZeroOrNotFiniteIsRefused) {
  {
    MallocArgs args;
    args.f = infinite_rhs;
    CapturedStream err;
    void* mem = args.make(err.get());
    double t = -1.0;
    OwnedVector y(2);
    EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
    EXPECT_EQ(err.text(), "Zarn-- At t=0, the first step size h0=0 is zero or not finite.\n\n");
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(state_of(mem)->first_step_chosen, 0);
    EXPECT_EQ(state_of(mem)->step_count, 0);
    ZarnRelease(mem);
  }
  {
    MallocArgs args;
    args.optIn = TRUE;
    args.ropt[INITIAL_STEP] = HUGE_VAL;
    CapturedStream err;
    void* mem = args.make(err.get());
    double t;
    OwnedVector y(2);
    EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
    EXPECT_EQ(err.text(), "Zarn-- At t=0, the first step size h0=inf is zero or not finite.\n\n");
    // history[1] was not scaled by the refused step: it is still y'(t0) = -y0.
    EXPECT_EQ(state_of(mem)->history[1]->data[1], -2.0);
    ZarnRelease(mem);
  }
}

// When the interpolation at a reached tout fails, Zarn reports it as a failure with the state
// reached. Below t = 0 the interpolation's fuzz 100*u*(tcur + hu) is negative, so a step that
// ends exactly on tout = -2 (from t0 = -3 with h0 = 1) leaves tout outside the accepted interval.
TEST(Zarn, FailedInterpolationAtReachedToutIsAFailure) {
  MallocArgs args;
  args.f = constant_rhs;
  args.t0 = -3.0;
  args.optIn = TRUE;
  args.ropt[INITIAL_STEP] = 1.0;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, -2.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(err.text(),
            "ZarnDky-- t=-2 illegal.\nt not in interval tcur-hu=-3 to tcur=-2.\n\n"
            "Zarn-- Trouble interpolating at tout = -2.\ntout too far back in direction of "
            "integration.\n\n");
  EXPECT_EQ(t, state_of(mem)->tcur);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 2.0);
  ZarnRelease(mem);
}

// The estimated first step for y' = -y, y0 = (1, 2), where y'' = y0. With tight tolerances the
// iteration settles on h0 = 0.5*sqrt(2/||y''||). With loose ones hub*hub*||y''|| stays below 2:
// the bound hub = 1/max(|y'_i|/(0.1|y_i| + atol)) = 0.3/2 takes over from 0.1*|tout - t0|, and the
// second pass, still growing by more than 2, keeps the first pass's sqrt(sqrt(hlb*hub)*hub).
TEST(Zarn, FirstStepEstimate) {
  struct Case {
    const char* why;
    double tout, rtol, atol, expected;
  };
  const auto norm_y0 = [](double rtol, double atol) {
    const double w1 = 1.0 / (rtol * 1.0 + atol), w2 = 1.0 / (rtol * 2.0 + atol);
    return std::sqrt((w1 * w1 + 4.0 * w2 * w2) / 2.0);
  };
  const double hlb = 100.0 * kUnitRoundoff * 100.0;  // 100 * u * max(|t0|, |tout|)
  const double hub = 0.15;
  const Case cases[] = {
      {"curvature decides", 1.0, 1e-6, 1e-8, 0.5 * std::sqrt(2.0 / norm_y0(1e-6, 1e-8))},
      {"bound hub decides", 100.0, 0.1, 0.1, 0.5 * std::sqrt(std::sqrt(hlb * hub) * hub)},
  };
  for (const Case& c : cases) {
    MallocArgs args;
    args.rtol = c.rtol;
    args.atol = c.atol;
    void* mem = args.make(nullptr);
    double t;
    OwnedVector y(2);
    ASSERT_EQ(Zarn(mem, c.tout, y.get(), &t, ONE_STEP), RESULT_OK) << c.why;
    ASSERT_EQ(args.iopt[ERR_FAILS] + args.iopt[CONV_FAILS], 0) << c.why;
    EXPECT_NEAR(state_of(mem)->hu, c.expected, 1e-10 * c.expected) << c.why;
    ZarnRelease(mem);
  }
}

namespace counting {
int inits = 0;
int init(IntegratorState* mem, int* active) {
  inits++;
  return dense_ls_init(mem, active);
}
}  // namespace counting

// After a first call that fails before any step, a second call chooses the first step then
// without initialising the linear solver again.
TEST(Zarn, FirstCallWorkRunsOnce) {
  MallocArgs args;
  args.iter = NEWTON;
  CapturedStream err;
  void* mem = args.make(err.get());
  ZarnAttachDense(mem, nullptr, nullptr);
  state_of(mem)->ls_init = counting::init;
  counting::inits = 0;
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, 0.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
  ASSERT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
  EXPECT_EQ(counting::inits, 1);
  EXPECT_EQ(t, 1.0);
  EXPECT_NEAR(y[0], std::exp(-1.0), 1e-4);
  ZarnRelease(mem);
}

// NORMAL with a tout that earlier steps have passed: interpolation only, no step, no outputs.
TEST(Zarn, PassedToutIsInterpolated) {
  MallocArgs args;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2), dky(2);
  ASSERT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
  IntegratorState* s = state_of(mem);
  ASSERT_GT(s->tcur, 1.0);
  const double tback = s->tcur - 0.5 * s->hu;
  const int steps = s->step_count;
  args.iopt[STEPS] = -99;
  ASSERT_EQ(Zarn(mem, tback, y.get(), &t, NORMAL), RESULT_OK);
  EXPECT_EQ(t, tback);
  EXPECT_EQ(s->step_count, steps);
  EXPECT_EQ(args.iopt[STEPS], -99);
  ASSERT_EQ(ZarnDky(mem, tback, 0, dky.get()), DKY_OK);
  EXPECT_EQ(y[0], dky[0]);
  EXPECT_NEAR(y[1], 2.0 * std::exp(-tback), 1e-4);
  // Too far back for the last step.
  EXPECT_EQ(Zarn(mem, 0.0, y.get(), &t, NORMAL), RESULT_ILLEGAL_INPUT);
  EXPECT_EQ(count_of(err.text(),
                     "Zarn-- Trouble interpolating at tout = 0.\ntout too far back "
                     "in direction of integration.\n\n"),
            1);
  ZarnRelease(mem);
}

// ONE_STEP returns after exactly one step with yout = history[0] and *t = tcur.
TEST(Zarn, OneStepTakesOneStep) {
  MallocArgs args;
  void* mem = args.make(nullptr);
  double t;
  OwnedVector y(2);
  for (int k = 1; k <= 3; k++) {
    ASSERT_EQ(Zarn(mem, 100.0, y.get(), &t, ONE_STEP), RESULT_OK);
    EXPECT_EQ(args.iopt[STEPS], k);
    EXPECT_EQ(t, state_of(mem)->tcur);
    EXPECT_EQ(args.ropt[CURRENT_T], t);
    EXPECT_EQ(y[0], state_of(mem)->history[0]->data[0]);
    EXPECT_EQ(y[1], state_of(mem)->history[0]->data[1]);
  }
  // Every call of f is counted, the one of the set-up included.
  EXPECT_EQ(args.iopt[RHS_EVALS], args.counter.calls);
  ZarnRelease(mem);
}

// mxstep = 1 with NORMAL: each call takes one step and reports the step limit.
TEST(Zarn, StepLimitPerCall) {
  MallocArgs args;
  args.optIn = TRUE;
  args.iopt[STEP_LIMIT] = 1;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, 10.0, y.get(), &t, NORMAL), RESULT_STEP_LIMIT);
  EXPECT_EQ(args.iopt[STEPS], 1);
  const std::string expected = formatted(
      "Zarn-- At t=%g, mxstep=1 steps taken on this call "
      "before\nreaching tout=10.\n\n",
      args.ropt[CURRENT_T]);
  EXPECT_EQ(err.text(), expected);
  EXPECT_EQ(t, args.ropt[CURRENT_T]);
  EXPECT_EQ(y[0], state_of(mem)->history[0]->data[0]);
  EXPECT_EQ(Zarn(mem, 10.0, y.get(), &t, NORMAL), RESULT_STEP_LIMIT);
  EXPECT_EQ(args.iopt[STEPS], 2);
  ZarnRelease(mem);
}

// A step too small to change t: the warning 10 times, the closing note after the 10th, then
// silence for the rest of this integrator.
TEST(Zarn, WarnsAboutTooSmallStepTenTimes) {
  MallocArgs args;
  args.f = constant_rhs;
  args.t0 = 1e20;
  args.optIn = TRUE;
  args.iopt[STEP_LIMIT] = 15;
  args.ropt[INITIAL_STEP] = 1e-3;
  args.ropt[HMAX] = 1e-3;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, 2e20, y.get(), &t, NORMAL), RESULT_STEP_LIMIT);
  EXPECT_EQ(Zarn(mem, 2e20, y.get(), &t, NORMAL), RESULT_STEP_LIMIT);
  const std::string text = err.text();
  EXPECT_EQ(count_of(text,
                     "Zarn-- Warning.. internal t=1e+20 and step size h=0.001\nare such "
                     "that t + h == t on the next step.\nThe solver will continue "
                     "anyway.\n\n"),
            10);
  EXPECT_EQ(count_of(text,
                     "Zarn-- The above warning has been issued 10 times and will not "
                     "be\nissued again for this problem.\n\n"),
            1);
  EXPECT_LT(text.find("issued 10 times"), text.find("mxstep"));
  EXPECT_EQ(count_of(text, "mxstep=15 steps"), 2);
  ZarnRelease(mem);
}

// Tolerances below what the arithmetic can give: TOL_SCALE reports twice u*||y||.
TEST(Zarn, TooMuchAccuracyRequested) {
  MallocArgs args;
  args.rtol = 0.0;
  args.atol = 1e-20;
  CapturedStream err;
  void* mem = args.make(err.get());
  double t;
  OwnedVector y(2);
  EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_ACCURACY_LIMIT);
  EXPECT_EQ(err.text(), "Zarn-- At t=0, too much accuracy requested.\n\n");
  // ||y|| with weights 1e20 for y = (1, 2): 1e20 * sqrt(2.5).
  const double expected = 2 * kUnitRoundoff * 1e20 * std::sqrt(2.5);
  EXPECT_NEAR(args.ropt[TOL_SCALE], expected, kTightRel * expected);
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(y[1], 2.0);
  ZarnRelease(mem);
}

TEST(ZarnDky, Limits) {
  MallocArgs args;
  CapturedStream err;
  void* mem = args.make(err.get());
  OwnedVector dky(2);
  // Before the first step the polynomial is y0 itself, valid only at t0 (hu = 0).
  ASSERT_EQ(ZarnDky(mem, 0.0, 0, dky.get()), DKY_OK);
  EXPECT_EQ(dky[0], 1.0);
  EXPECT_EQ(dky[1], 2.0);
  EXPECT_EQ(ZarnDky(mem, 1e-3, 0, dky.get()), DKY_ILLEGAL_T);

  double t;
  OwnedVector y(2);
  ASSERT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
  IntegratorState* s = state_of(mem);
  const int q = s->order;
  EXPECT_EQ(ZarnDky(mem, s->tcur, q, dky.get()), DKY_OK);
  EXPECT_EQ(ZarnDky(mem, s->tcur, q + 1, dky.get()), DKY_ILLEGAL_K);
  EXPECT_EQ(ZarnDky(mem, s->tcur, -1, dky.get()), DKY_ILLEGAL_K);
  ASSERT_EQ(ZarnDky(mem, s->tcur, 0, dky.get()), DKY_OK);
  EXPECT_EQ(dky[0], s->history[0]->data[0]);
  // The first derivative of the interpolant is y' = -y.
  ASSERT_EQ(ZarnDky(mem, s->tcur - 0.25 * s->hu, 1, dky.get()), DKY_OK);
  EXPECT_NEAR(dky[1], -2.0 * std::exp(-(s->tcur - 0.25 * s->hu)), 1e-3);
  EXPECT_EQ(ZarnDky(mem, s->tcur + s->hu, 0, dky.get()), DKY_ILLEGAL_T);
  const std::string expected_k = "ZarnDky-- k=" + std::to_string(q + 1) + " illegal.\n\n";
  const std::string text = err.text();
  EXPECT_NE(text.find("ZarnDky-- t=0.001 illegal.\nt not in interval tcur-hu=0 to tcur=0.\n\n"),
            std::string::npos);
  EXPECT_NE(text.find(expected_k), std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_EQ(ZarnDky(mem, s->tcur, 0, nullptr), DKY_NULL_OUTPUT);
  EXPECT_EQ(ZarnDky(nullptr, s->tcur, 0, dky.get()), DKY_NULL_HANDLE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ZarnDky-- dky=NULL illegal.\n\nZarnDky-- zarn_mem=NULL illegal.\n\n");
  ZarnRelease(mem);
}

// The trace writes one line per successful step with the counters as they stand then.
TEST(ZarnSetTrace, OneLinePerStep) {
  MallocArgs args;
  args.iter = NEWTON;
  void* mem = args.make(nullptr);
  ZarnAttachDense(mem, nullptr, nullptr);
  CapturedStream trace;
  ZarnSetTrace(mem, trace.get());
  double t;
  OwnedVector y(2);
  ASSERT_EQ(Zarn(mem, 2.0, y.get(), &t, NORMAL), RESULT_OK);
  const std::string text = trace.text();
  EXPECT_EQ(count_of(text, "\n"), args.iopt[STEPS]);
  const std::size_t last = text.rfind('\n', text.size() - 2);
  int steps, order, nfe, nsetups, nni, netf, ncfn;
  double tn, hu;
  ASSERT_EQ(std::sscanf(text.c_str() + (last == std::string::npos ? 0 : last + 1),
                        "%d %lg %lg %d %d %d %d %d %d", &steps, &tn, &hu, &order, &nfe, &nsetups,
                        &nni, &netf, &ncfn),
            9);
  EXPECT_EQ(steps, args.iopt[STEPS]);
  EXPECT_EQ(tn, args.ropt[CURRENT_T]);
  EXPECT_EQ(nfe, args.iopt[RHS_EVALS]);
  EXPECT_EQ(nsetups, args.iopt[SETUPS]);
  EXPECT_EQ(nni, args.iopt[NEWTON_ITERS]);
  EXPECT_EQ(netf, args.iopt[ERR_FAILS]);
  EXPECT_EQ(ncfn, args.iopt[CONV_FAILS]);
  ZarnSetTrace(mem, nullptr);
  ZarnRelease(mem);
}
