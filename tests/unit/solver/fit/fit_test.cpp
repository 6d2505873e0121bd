// fit_test.cpp — the direct search on substitute objectives (its control flow, strict
// comparisons and stopping rules), the adjustable constants, and the least-squares objective on
// mechanisms with known solutions.
#include "solver/fit/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"

namespace {

constexpr double kUnitRoundoff = 0x1p-52;
constexpr double kTightRel = 64 * kUnitRoundoff;
// The objective's integrations run at reltol 1e-10; their values agree with the closed forms
// to well within this.
constexpr double kIntegrationRel = 1e-6;

// Substitute objectives record every point they are given.
int recorded_dimension = 0;
std::vector<std::vector<double>> recorded_points;
std::vector<double> scripted_values;

void record(const double* k) {
  recorded_points.emplace_back(k, k + recorded_dimension);
}

double constant_objective(const double* k) {
  record(k);
  return 5.0;
}
double shifted_square(const double* k) {
  record(k);
  return (k[0] - 3.0) * (k[0] - 3.0);
}
double bowl_at_one_one(const double* k) {
  record(k);
  return (k[0] - 1.0) * (k[0] - 1.0) + (k[1] - 1.0) * (k[1] - 1.0);
}
double bowl_at_minus_one_one(const double* k) {
  record(k);
  return (k[0] + 1.0) * (k[0] + 1.0) + (k[1] - 1.0) * (k[1] - 1.0);
}
// Returns the scripted values in call order, whatever the point.
double scripted(const double* k) {
  record(k);
  const std::size_t call = recorded_points.size() - 1;
  return call < scripted_values.size() ? scripted_values[call] : 1e300;
}

class PatternSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded_points.clear();
    scripted_values.clear();
  }
  void TearDown() override { fit_objective = sum_of_squares; }
  void use(FitObjectiveFn objective, int dimension) {
    fit_objective = objective;
    recorded_dimension = dimension;
  }
};

// The stopping rules: step reduction to the tolerance, zero steps, the iteration limit.
TEST_F(PatternSearchTest, IterationCountsFollowTheStoppingRules) {
  struct Case {
    const char* why;
    FitObjectiveFn objective;
    std::vector<double> start;
    double rho, eps;
    int max_iterations;
    int iterations;
    std::vector<double> result;
  };
  // With rho 0.5 the step scale after the j-th reduction is 0.5^(j+1); 0.5^27 < 1e-8 < 0.5^26.
  const std::vector<Case> cases = {
      {"flat objective: 26 reductions",
       constant_objective,
       {1.5, -2.0},
       0.5,
       1e-8,
       100,
       26,
       {1.5, -2.0}},
      {"no adjustable constants: 26 reductions", constant_objective, {}, 0.5, 1e-8, 100, 26, {}},
      {"(k-3)^2 from 2 reaches exactly 3", shifted_square, {2.0}, 0.5, 1e-8, 100, 26, {3.0}},
      {"fit step 0: no iteration", shifted_square, {2.0}, 0.0, 1e-8, 100, 0, {2.0}},
      {"iteration limit 0: no iteration", shifted_square, {2.0}, 0.5, 1e-8, 0, 0, {2.0}},
      {"step not above tolerance: no iteration", shifted_square, {2.0}, 0.5, 0.5, 100, 0, {2.0}},
      {"fit step 1 never shrinks: runs to the limit",
       constant_objective,
       {1.0},
       1.0,
       1e-8,
       7,
       7,
       {1.0}},
      {"fit step above 1 grows: runs to the limit",
       constant_objective,
       {1.0},
       1.5,
       1e-8,
       9,
       9,
       {1.0}},
      {"a small limit cuts the reductions short",
       constant_objective,
       {1.0},
       0.5,
       1e-8,
       3,
       3,
       {1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    use(c.objective, static_cast<int>(c.start.size()));
    std::vector<double> q(c.start.size(), -99.0);
    EXPECT_EQ(pattern_search(static_cast<int>(c.start.size()), c.start.data(), q.data(), c.rho,
                             c.eps, c.max_iterations),
              c.iterations);
    EXPECT_EQ(q, c.result);
  }
}

// The first probes show the initial steps: |p * rho|, and the absolute rho for a zero start.
TEST_F(PatternSearchTest, InitialStepsAreRelativeAndAbsoluteAtZero) {
  use(constant_objective, 2);
  const double p[2] = {0.0, 4.0};
  double q[2];
  pattern_search(2, p, q, 0.5, 1e-8, 1);
  const std::vector<std::vector<double>> expected = {
      {0.0, 4.0}, {0.5, 4.0}, {-0.5, 4.0}, {0.0, 6.0}, {0.0, 2.0}};
  ASSERT_EQ(recorded_points, expected);
}

// The pattern point itself is never evaluated: after the gain 2 -> 3 the search moves the base
// to 3 and probes 5 and 3 around the pattern point 4, comparing against the value at 3.
TEST_F(PatternSearchTest, PatternPointIsNeverEvaluated) {
  use(shifted_square, 1);
  const double p[1] = {2.0};
  double q[1];
  pattern_search(1, p, q, 0.5, 1e-8, 100);
  ASSERT_GE(recorded_points.size(), 4u);
  const std::vector<std::vector<double>> first(recorded_points.begin(),
                                               recorded_points.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::vector<double>>{{2.0}, {3.0}, {5.0}, {3.0}}));
  for (const auto& point : recorded_points) {
    EXPECT_NE(point[0], 4.0);
  }
}

// When the exploration after a pattern move lands back on the base point, its lower value is
// not taken over: the next iteration explores around the base with the base's value.
TEST_F(PatternSearchTest, ImprovementOfATooSmallPatternMoveIsDropped) {
  use(scripted, 1);
  // Calls: base 1 -> 10; probe 1.5 -> 9 (gain); pattern point 2 explored: 2.5 -> 20, 1.5 -> 8
  // (a gain, but back at the base 1.5: dropped, no reduction). Next iteration around 1.5 with
  // reference 9: 1.0 -> 8.5 is a gain only against 9, not against 8. Pattern point 0.5: 0.0 and
  // 1.0 both 100: no gain; reduction; the limit of 2 iterations ends the search at 1.0.
  scripted_values = {10, 9, 20, 8, 8.5, 100, 100};
  const double p[1] = {1.0};
  double q[1];
  EXPECT_EQ(pattern_search(1, p, q, 0.5, 1e-8, 2), 2);
  EXPECT_EQ(q[0], 1.0);
  EXPECT_EQ(recorded_points,
            (std::vector<std::vector<double>>{{1.0}, {1.5}, {2.5}, {1.5}, {1.0}, {0.0}, {1.0}}));
}

// One exploratory move: accepted moves carry into later probes, failed plus-probes leave the
// step reversed, and without any gain the reference value comes back unchanged.
TEST_F(PatternSearchTest, ExplorationProbesEachCoordinateInTurn) {
  struct Case {
    const char* why;
    FitObjectiveFn objective;
    double f_ref;
    double f_min;
    std::vector<double> point;
    std::vector<double> steps;
    std::vector<std::vector<double>> probes;
  };
  const std::vector<Case> cases = {
      {"both plus moves gain", bowl_at_one_one, 2.0, 0.0, {1, 1}, {1, 1}, {{1, 0}, {1, 1}}},
      {"first coordinate gains on the minus side",
       bowl_at_minus_one_one,
       2.0,
       0.0,
       {-1, 1},
       {-1, 1},
       {{1, 0}, {-1, 0}, {-1, 1}}},
      {"an equal value is no gain",
       constant_objective,
       5.0,
       5.0,
       {0, 0},
       {-1, -1},
       {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    recorded_points.clear();
    use(c.objective, 2);
    double point[2] = {0.0, 0.0};
    double steps[2] = {1.0, 1.0};
    EXPECT_EQ(explore_neighbourhood(steps, point, c.f_ref, 2), c.f_min);
    EXPECT_EQ(std::vector<double>(point, point + 2), c.point);
    EXPECT_EQ(std::vector<double>(steps, steps + 2), c.steps);
    EXPECT_EQ(recorded_points, c.probes);
  }
}

// Builds the program's mechanism and run state as the driver does, then reads observations.
class FitObjectiveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_run_state();
    std::remove(observations_path().c_str());
  }

  static std::string observations_path() {
    return ::testing::TempDir() + "tarvo_fit_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }

  // Reaction lines, then (name, starting concentration) pairs; tolerances reltol 1e-10 and
  // absolute 1e-14.
  void load(const std::vector<std::string>& lines,
            const std::vector<std::pair<std::string, double>>& start) {
    load_mechanism_to_integrate(lines, start);
  }

  void observe(const std::string& text) {
    std::FILE* file = std::fopen(observations_path().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
    ASSERT_EQ(read_observations(observations_path().c_str()), 0);
  }

  static std::vector<double> constants() {
    std::vector<double> out;
    for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
         node = list_next(problem.reaction_list, node)) {
      out.push_back(static_cast<const Reaction*>(node->element)->rate_constant);
    }
    return out;
  }
};

// Only adjustable reactions take part, in list order.
TEST_F(FitObjectiveTest, AdjustableConstantsInListOrder) {
  load({"1.5 A --> B", "2.5 B --> C *", "3.5 C --> A", "4.5 C --> B *"}, {});
  ASSERT_EQ(problem.adjustable_count, 2);
  double k[2] = {0.0, 0.0};
  get_adjustable_constants(problem.reaction_list, k);
  EXPECT_EQ(std::vector<double>(k, k + 2), (std::vector<double>{2.5, 4.5}));
  const double fitted[2] = {7.0, 8.0};
  set_adjustable_constants(problem.reaction_list, fitted);
  EXPECT_EQ(constants(), (std::vector<double>{1.5, 7.0, 3.5, 8.0}));
}

// With a zero rate constant the state stays at its start, so the objective is exact: weights
// multiply the residuals before squaring (2 counts a column four times, 0 removes it) and the
// time column's weight is never used.
TEST_F(FitObjectiveTest, WeightsScaleResidualsBeforeSquaring) {
  struct Case {
    const char* weights;
    double expected;
  };
  // Residuals at every row: A 1 - 0.75 = 0.25, B 0 - 0.5 = -0.5; two rows.
  const std::vector<Case> cases = {
      {"1 1 1", 2 * (0.0625 + 0.25)},
      {"1 2 0", 2 * (4 * 0.0625)},
      {"1 0 1", 2 * 0.25},
      {"9 0 0", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    load({"0 A --> B *"}, {{"A", 1.0}});
    observe(std::string("TIME A B\n") + c.weights + "\n1 0.75 0.5\n2 0.75 0.5\n");
    const double k[1] = {0.0};
    EXPECT_NEAR(sum_of_squares(k), c.expected, kTightRel * c.expected);
  }
}

// A --> B from A(0) = 1: A(t) = exp(-k t). The integration runs forward through the rows in
// file order, and the constant evaluated stays in the reaction.
TEST_F(FitObjectiveTest, ObjectiveOfFirstOrderDecay) {
  load({"1 A --> B *"}, {{"A", 1.0}});
  observe("TIME A B\n1 1 1\n1 0 0\n2 0.5 1\n");
  const double k[1] = {0.5};
  const double a1 = std::exp(-0.5), a2 = std::exp(-1.0);
  const double expected = a1 * a1 + (1 - a1) * (1 - a1) + (a2 - 0.5) * (a2 - 0.5) + a2 * a2;
  EXPECT_NEAR(sum_of_squares(k), expected, kIntegrationRel * expected);
  EXPECT_EQ(constants(), (std::vector<double>{0.5}));
  // Each evaluation starts again from the saved initial concentrations.
  EXPECT_NEAR(sum_of_squares(k), expected, kIntegrationRel * expected);
}

// A failed integration counts as +infinity (never an improvement); a failed set-up ends the run.
TEST_F(FitObjectiveTest, IntegratorFailures) {
  load({"1 A --> B *"}, {{"A", 1.0}});
  observe("TIME A\n1 1\n1 0\n2 0\n");
  problem.iopt[1] = 1;  // one step per call cannot reach time 1
  const double k[1] = {1.0};
  ::testing::internal::CaptureStdout();
  const double value = sum_of_squares(k);
  const std::string said = ::testing::internal::GetCapturedStdout();
  problem.iopt[1] = 5000;
  EXPECT_EQ(value, HUGE_VAL);
  EXPECT_EQ(problem.objective_failures, problem.objective_calls);
  EXPECT_NE(said.find("Zarn--"), std::string::npos) << said;

  observe("TIME A\n1 1\n1 0\n");
  problem.abstol->data[0] = -1.0;
  ::testing::internal::CaptureStdout();
  try {
    sum_of_squares(k);
    ADD_FAILURE() << "a rejected tolerance must end the run";
  } catch (const FatalExit& fatal) {
    EXPECT_EQ(fatal.status, 1);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string tail = "ZarnMalloc failed.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// The search on the real objective recovers the constants of A <=> B from noise-free data:
// A(t) = Aeq + (1 - Aeq) exp(-(kf + kr) t), Aeq = kr / (kf + kr), for kf 1 and kr 0.25.
TEST_F(FitObjectiveTest, RecoversReversibleConstantsFromExactData) {
  load({"1.7 A --> B *", "0.6 B --> A *"}, {{"A", 1.0}});
  const double kf = 1.0, kr = 0.25, sum = kf + kr, a_eq = kr / sum;
  std::string text = "TIME A B\n1 1 1\n";
  for (int i = 1; i <= 10; ++i) {
    const double t = 0.4 * i;
    const double a = a_eq + (1 - a_eq) * std::exp(-sum * t);
    char row[128];
    std::snprintf(row, sizeof row, "%.17g %.17g %.17g\n", t, a, 1 - a);
    text += row;
  }
  observe(text);
  double p[2], q[2];
  get_adjustable_constants(problem.reaction_list, p);
  pattern_search(2, p, q, 0.5, 1e-8, 100);
  constexpr double kRecoveredRel = 1e-4;
  EXPECT_NEAR(q[0], kf, kRecoveredRel * kf);
  EXPECT_NEAR(q[1], kr, kRecoveredRel * kr);
}

// The terms behind the objective, for the plot's residual panel: one per species column and row
// in the objective's order, model values of exp(-0.5 t), residuals (model - observed) * weight,
// and squared and summed they give the objective's very bits.
TEST_F(FitObjectiveTest, ResidualTermsAddUpToTheObjective) {
  load({"1 A --> B *"}, {{"A", 1.0}});
  observe("TIME A B\n1 2 0.5\n1 0.5 0.25\n2 0.5 1\n");
  const double k[1] = {0.5};
  std::vector<FitResidual> terms;
  ASSERT_TRUE(fit_residuals(k, &terms));
  ASSERT_EQ(terms.size(), 4u);
  const double a1 = std::exp(-0.5), a2 = std::exp(-1.0);
  const struct {
    double time;
    const char* name;
    double model, weighted;
  } expected[] = {{1, "A", a1, (a1 - 0.5) * 2},
                  {1, "B", 1 - a1, (1 - a1 - 0.25) * 0.5},
                  {2, "A", a2, (a2 - 0.5) * 2},
                  {2, "B", 1 - a2, (1 - a2 - 1) * 0.5}};
  double sum = 0.0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(terms[i].time, expected[i].time);
    EXPECT_EQ(terms[i].column->name, expected[i].name);
    EXPECT_NEAR(terms[i].model, expected[i].model, kIntegrationRel);
    EXPECT_NEAR(terms[i].weighted_residual, expected[i].weighted, kIntegrationRel);
    sum = sum + terms[i].weighted_residual * terms[i].weighted_residual;
  }
  EXPECT_EQ(sum, sum_of_squares(k));
}

}  // namespace
