// experiments_fit_test.cpp — the global fit's evaluation against closed forms (each experiment
// from its own start, the fitted starting concentration, rows at the start time, a scaled
// observable, missing cells), the same bits on any number of threads, and lm's maps of bounded
// quantities: inverse of each other, inside the bounds, and the bounds flagged.
#include "solver/fit/experiments_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_options.h"
#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

namespace {

// Integrations at reltol 1e-10 agree with the closed forms to well within this.
constexpr double kClosedFormRel = 1e-7;

// A --> B at k = 0.7 (adjustable); two experiments: "one" from A = 2 with A0 fitted, observing A
// from the start time on; "two" from A = 1, observing signal = eps * B + base with a missing cell.
class ExperimentsFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    load_mechanism_to_integrate({"0.7 A --> B *"}, {{"A", 1.0}});
    problem.output_file_name = "out.txt";
    problem.output_interval = 1.0;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string one =
        write_temp_file("tarvo_xfit_" + test + "_one.csv", "time,A\n0,2\n0,2\n0.5,1\n1,1\n3,1\n");
    const std::string init = write_temp_file("tarvo_xfit_" + test + "_init.txt", "A 2\n");
    const std::string two =
        write_temp_file("tarvo_xfit_" + test + "_two.csv", "time\tsignal\n1\t1\n2\t\n4\t1\n");
    const std::string experiments =
        write_temp_file("tarvo_xfit_" + test + "_experiments.txt",
                        "experiment name=one initial=" + init + " observations=" + one + "\n" +
                            "experiment name=two observations=" + two + "\n" +
                            "fit-initial A one\nparameter eps 2.5\nparameter base 0.1\n"
                            "observable signal = eps * B + base\n");
    ::testing::internal::CaptureStdout();
    read_experiments_file(experiments);
    load_experiments();
    ::testing::internal::GetCapturedStdout();
    fit_data_from_problem(&data);
  }
  void TearDown() override {
    reset_run_state();
    fit_options = FitOptions{};
  }

  std::vector<double> model_at(const std::vector<double>& k, int threads) {
    fit_options.threads = threads;
    FitEvaluator evaluator;
    fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
    std::vector<double> model(static_cast<std::size_t>(data.residual_count()));
    EXPECT_EQ(evaluate_model(&evaluator, data, k.data(), model.data()), 0);
    return model;
  }

  FitData data;
};

TEST_F(ExperimentsFitTest, EachExperimentFromItsOwnStartAgainstTheClosedForm) {
  ASSERT_TRUE(data.global());
  EXPECT_EQ(data.quantity_names, (std::vector<std::string>{"k1", "A@one", "eps", "base"}));
  EXPECT_EQ(data.rows(), 8);
  EXPECT_EQ(data.residual_count(), 8);
  EXPECT_EQ(data.fitted_value_count(), 7);  // the missing cell counts nowhere
  const double k = 0.9, a0 = 3.0, eps = 2.0, base = 0.25;
  const std::vector<double> model = model_at({k, a0, eps, base}, 1);
  // One: A = A0 exp(-k t) from the fitted A0; the rows at the start time are A0 itself.
  const double times_one[] = {0, 0, 0.5, 1, 3};
  for (int r = 0; r < 5; ++r) {
    const double expected = a0 * std::exp(-k * times_one[r]);
    EXPECT_NEAR(model[static_cast<std::size_t>(r)], expected, kClosedFormRel * expected)
        << "row " << r;
  }
  EXPECT_EQ(model[0], a0);
  // Two: from A = 1, signal = eps (1 - exp(-k t)) + base.
  const double times_two[] = {1, 2, 4};
  for (int r = 0; r < 3; ++r) {
    const double expected = eps * (1.0 - std::exp(-k * times_two[r])) + base;
    EXPECT_NEAR(model[static_cast<std::size_t>(5 + r)], expected, kClosedFormRel * expected)
        << "row " << r;
  }
  // The residuals: the missing cell adds nothing, the others are model - observed.
  std::vector<double> residuals(model.size());
  const double sum = weighted_residuals(data, model.data(), residuals.data());
  EXPECT_EQ(residuals[6], 0.0);
  EXPECT_EQ(residuals[5], model[5] - 1.0);
  double expected_sum = 0.0;
  for (const double r : residuals)
    expected_sum += r * r;
  EXPECT_DOUBLE_EQ(sum, expected_sum);
}

TEST_F(ExperimentsFitTest, ThreadsChangeNoBit) {
  const std::vector<double> k = {0.8, 2.2, 2.4, 0.05};
  const std::vector<double> one = model_at(k, 1);
  for (const int threads : {2, 7}) {
    const std::vector<double> many = model_at(k, threads);
    for (std::size_t i = 0; i < one.size(); ++i)
      EXPECT_EQ(std::memcmp(&one[i], &many[i], sizeof(double)), 0) << threads << " threads, " << i;
  }
}

// Each map of lm's search variable: back and forth gives the value, any variable lands inside
// the bounds, and values near a bound are flagged as at it.
TEST_F(ExperimentsFitTest, BoundedSearchVariablesStayInside) {
  const struct {
    int quantity;  // 0: the rate constant (log scale), 2: eps (linear)
    double low, high, value;
  } cases[] = {
      {0, -HUGE_VAL, HUGE_VAL, 0.7},
      {0, 0.1, HUGE_VAL, 0.7},
      {0, 1e-3, 10, 0.7},
      {0, 0.0, 10, 0.7},
      {2, -HUGE_VAL, HUGE_VAL, -3},
      {2, 1, HUGE_VAL, 2.5},
      {2, -HUGE_VAL, 4, 2.5},
      {2, -1, 4, 2.5},
  };
  for (const auto& c : cases) {
    data.low.assign(4, -HUGE_VAL);
    data.high.assign(4, HUGE_VAL);
    data.low[static_cast<std::size_t>(c.quantity)] = c.low;
    data.high[static_cast<std::size_t>(c.quantity)] = c.high;
    const double x = data.search_variable(c.quantity, c.value);
    EXPECT_NEAR(data.quantity_value(c.quantity, x), c.value, 1e-14 * (1 + std::fabs(c.value)))
        << c.low << " " << c.high;
    for (const double far : {-40.0, -5.0, 5.0, 40.0}) {
      const double v = data.quantity_value(c.quantity, x + far);
      EXPECT_TRUE(v >= c.low && v <= c.high) << v << " outside [" << c.low << ", " << c.high << "]";
      if (c.quantity == 0) {
        EXPECT_GE(v, 0.0) << "a rate constant stays positive";
      }
    }
    bool upper = false;
    EXPECT_FALSE(data.at_bound(c.quantity, c.value, c.value, &upper));
    if (std::isfinite(c.high)) {
      EXPECT_TRUE(data.at_bound(c.quantity, c.high, c.value, &upper));
      EXPECT_TRUE(upper);
    }
    if (std::isfinite(c.low)) {
      EXPECT_TRUE(data.at_bound(c.quantity, c.low, c.value, &upper));
      EXPECT_FALSE(upper);
      EXPECT_FALSE(std::isfinite(data.search_variable(c.quantity, c.low)))
          << "a start on the bound has no search variable";
    }
  }
  // Without bounds a rate constant is searched on its logarithm, as in every fit.
  data.low.clear();
  data.high.clear();
  EXPECT_EQ(data.search_variable(0, 0.7), std::log(0.7));
  EXPECT_EQ(data.quantity_value(0, std::log(0.7)), std::exp(std::log(0.7)));
  EXPECT_EQ(data.search_variable(2, -3.0), -3.0);
  const double outside[] = {0.7, 1.0, 6.0, 0.1};
  data.low = {-HUGE_VAL, -HUGE_VAL, 1.0, -HUGE_VAL};
  data.high = {HUGE_VAL, HUGE_VAL, 5.0, HUGE_VAL};
  EXPECT_TRUE(data.outside_bounds(outside));
  const double inside[] = {0.7, 1.0, 5.0, 0.1};
  EXPECT_FALSE(data.outside_bounds(inside));
}

}  // namespace
