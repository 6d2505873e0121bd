// report_test.cpp — the fit's statistics against closed forms, the constants the data cannot
// determine, the report naming them, and the evaluations behind them: parallel evaluations and
// Jacobians give the bits of sequential ones and touch no record; the starts' draws.
#include "solver/fit/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "solver/fit/fit.h"
#include "solver/fit/fit_check.h"
#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_lm.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_profile.h"
#include "solver/fit/report_format.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

namespace {

// The statistics come from central differences of integrations at reltol 1e-10; they agree with
// the closed forms to well within this.
constexpr double kStatisticsRel = 1e-5;

class FitStatisticsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_observations();
    reset_run_state();
    fit_options = FitOptions{};
  }

  // Reaction lines, then (name, starting concentration) pairs; reltol 1e-10, abstol 1e-14.
  void load(const std::vector<std::string>& lines,
            const std::vector<std::pair<std::string, double>>& start) {
    load_mechanism_to_integrate(lines, start);
    problem.fit_tolerance = 1e-8;
    problem.fit_max_iterations = 100;
  }

  void observe(const std::string& text) {
    // Named after the test: ctest runs the tests of this file at the same time.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string path = write_temp_file("tarvo_report_obs_" + name + ".txt", text);
    ASSERT_EQ(read_observations(path.c_str()), 0);
    fit_data_from_problem(&data);
  }

  static std::string row(double t, const std::vector<double>& values) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", t);
    std::string line = text;
    for (double v : values) {
      std::snprintf(text, sizeof text, " %.17g", v);
      line += text;
    }
    return line + "\n";
  }

  // A fixed pattern of residuals, about 1e-2, signs alternating.
  static double pattern(int i) { return 0.01 * (i % 2 == 1 ? 1.0 : -1.0) * (1.0 + 0.1 * i); }

  FitData data;
};

// A --> B with one constant, A observed: r_i = e_i exactly at k, dA/dk = -t A0 exp(-k t), so
// se = s / sqrt(sum (t A0 exp(-k t))^2) with s^2 = sum e_i^2 / (n - 1).
TEST_F(FitStatisticsTest, OneConstantMatchesTheClosedForm) {
  const double k = 0.7, a0 = 2.0;
  load({"0.7 A --> B *"}, {{"A", a0}});
  std::string text = "TIME A\n1 1\n";
  double ssr = 0.0, sensitivity = 0.0;
  const int n = 10;
  for (int i = 1; i <= n; ++i) {
    const double t = 0.5 * i;
    text += row(t, {a0 * std::exp(-k * t) - pattern(i)});
    ssr += pattern(i) * pattern(i);
    sensitivity += std::pow(t * a0 * std::exp(-k * t), 2);
  }
  observe(text);
  const FitStatistics stats = compute_fit_statistics(data, {k}, 1);
  ASSERT_TRUE(stats.have_errors) << stats.no_errors_reason;
  EXPECT_EQ(stats.values, n);
  EXPECT_EQ(stats.degrees_of_freedom, n - 1);
  EXPECT_NEAR(stats.sum_of_squares, ssr, kStatisticsRel * ssr);
  const double s = std::sqrt(ssr / (n - 1));
  EXPECT_NEAR(stats.residual_sd, s, kStatisticsRel * s);
  const double se = s / std::sqrt(sensitivity);
  EXPECT_NEAR(stats.standard_error[0], se, kStatisticsRel * se);
  EXPECT_NEAR(stats.t_quantile, 2.2621571627409915, 1e-9);  // Student t, 0.975, 9 dof
  EXPECT_NEAR(stats.aic, n * std::log(stats.sum_of_squares / n) + 2.0, 1e-12);
  EXPECT_NEAR(stats.bic, n * std::log(stats.sum_of_squares / n) + std::log(n * 1.0), 1e-12);
  EXPECT_EQ(stats.correlation[0], 1.0);
  EXPECT_TRUE(stats.determined[0]);
  // Column statistics: weighted RMS and the largest residual with its time.
  ASSERT_EQ(stats.columns.size(), 1u);
  EXPECT_NEAR(stats.columns[0].rms_residual, std::sqrt(ssr / n), kStatisticsRel);
  EXPECT_NEAR(stats.columns[0].largest_residual, pattern(10), 1e-8);
  EXPECT_EQ(stats.columns[0].largest_time, 5.0);
}

// A --> B --> C, A and B observed with weights 1 and 2: the covariance from the analytic
// sensitivities, inverted by hand here.
TEST_F(FitStatisticsTest, TwoConstantsMatchAnIndependentComputation) {
  const double k1 = 1.2, k2 = 0.4, wa = 1.0, wb = 2.0;
  load({"1.2 A --> B *", "0.4 B --> C *"}, {{"A", 1.0}});
  std::string text = "TIME A B\n1 1 2\n";
  double ssr = 0.0;
  double g11 = 0.0, g12 = 0.0, g22 = 0.0;  // J^T J
  const int rows = 8;
  for (int i = 1; i <= rows; ++i) {
    const double t = 0.6 * i, e1 = std::exp(-k1 * t), e2 = std::exp(-k2 * t), d = k2 - k1;
    const double a = e1, b = k1 / d * (e1 - e2);
    const double ea = pattern(i), eb = pattern(i + 3);
    text += row(t, {a - ea / wa, b - eb / wb});
    ssr += ea * ea + eb * eb;
    const double da1 = -t * e1, da2 = 0.0;
    const double db1 = k2 / (d * d) * (e1 - e2) - k1 * t * e1 / d;
    const double db2 = -k1 / (d * d) * (e1 - e2) + k1 / d * t * e2;
    const double ja[2] = {wa * da1, wa * da2}, jb[2] = {wb * db1, wb * db2};
    g11 += ja[0] * ja[0] + jb[0] * jb[0];
    g12 += ja[0] * ja[1] + jb[0] * jb[1];
    g22 += ja[1] * ja[1] + jb[1] * jb[1];
  }
  observe(text);
  const FitStatistics stats = compute_fit_statistics(data, {k1, k2}, 3);
  ASSERT_TRUE(stats.have_errors) << stats.no_errors_reason;
  const int n = 2 * rows;
  EXPECT_EQ(stats.values, n);
  EXPECT_NEAR(stats.sum_of_squares, ssr, kStatisticsRel * ssr);
  const double det = g11 * g22 - g12 * g12;
  const double c11 = g22 / det, c22 = g11 / det, c12 = -g12 / det;
  const double s2 = ssr / (n - 2);
  EXPECT_NEAR(stats.standard_error[0], std::sqrt(s2 * c11), kStatisticsRel * std::sqrt(s2 * c11));
  EXPECT_NEAR(stats.standard_error[1], std::sqrt(s2 * c22), kStatisticsRel * std::sqrt(s2 * c22));
  EXPECT_NEAR(stats.correlation[1], c12 / std::sqrt(c11 * c22), 1e-6);
  EXPECT_NEAR(stats.correlation[2], c12 / std::sqrt(c11 * c22), 1e-6);
}

// Constants the data cannot determine are named, with why, and get no standard error; the
// others keep theirs.
TEST_F(FitStatisticsTest, UndeterminedConstantsAreNamed) {
  struct Case {
    const char* why;
    std::vector<std::string> mechanism;
    const char* header;
    std::vector<bool> determined;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a product never observed, no influence on the observed species",
       {"1 A --> B *", "0.3 B --> D *"},
       "TIME A\n1 1\n",
       {true, false},
       "do not depend on it"},
      {"two parallel reactions: only their sum shows",
       {"1 A --> B *", "0.5 A --> B *"},
       "TIME A B\n1 1 1\n",
       {false, false},
       "combination of k1, k2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    load(c.mechanism, {{"A", 1.0}});
    std::string text = c.header;
    const bool with_b = std::string(c.header).find(" B") != std::string::npos;
    for (int i = 1; i <= 6; ++i) {
      const double t = 0.5 * i, a = std::exp(-1.5 * t) + pattern(i) * 0.1;
      text += with_b ? row(t, {a, 1.0 - a}) : row(t, {a});
    }
    observe(text);
    std::vector<double> k;
    for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
         node = list_next(problem.reaction_list, node))
      k.push_back(static_cast<const Reaction*>(node->element)->rate_constant);
    const FitStatistics stats = compute_fit_statistics(data, k, 2);
    EXPECT_EQ(stats.determined, c.determined);
    for (std::size_t j = 0; j < k.size(); ++j) {
      if (c.determined[j]) {
        EXPECT_TRUE(std::isfinite(stats.standard_error[j]));
      } else {
        EXPECT_TRUE(std::isnan(stats.standard_error[j]));
        EXPECT_NE(stats.undetermined_reason[j].find(c.reason), std::string::npos)
            << stats.undetermined_reason[j];
      }
    }
  }
}

// The text report names the undetermined constant with its reaction.
TEST_F(FitStatisticsTest, ReportNamesTheUndeterminedConstant) {
  load({"1 A --> B *", "0.3 B --> D *"}, {{"A", 1.0}});
  std::string text = "TIME A\n1 1\n";
  for (int i = 1; i <= 6; ++i)
    text += row(0.5 * i, {std::exp(-0.5 * i) + pattern(i) * 0.1});
  observe(text);
  FitOutcome outcome;
  outcome.start = {1.0, 0.3};
  outcome.fitted = {1.0, 0.3};
  const std::string path = ::testing::TempDir() + "tarvo_report.txt";
  write_fit_report(path, data, outcome);
  ASSERT_FALSE(fit_report_failed());
  std::ifstream in(path);
  std::stringstream report;
  report << in.rdbuf();
  const std::string said = report.str();
  const std::size_t heading = said.find("The data cannot determine these constants:\n");
  ASSERT_NE(heading, std::string::npos) << said;
  EXPECT_NE(
      said.find("  k2 (reaction 2: B --> D): the observed species do not depend on it", heading),
      std::string::npos)
      << said;
  EXPECT_EQ(said.find("  k1 (reaction 1", heading), std::string::npos) << said;
  std::remove(path.c_str());
}

// Evaluations on four threads give the bits of the same evaluations one after another and leave
// the records as they were; the lm search gives the same constants with 1 and 3 threads.
TEST_F(FitStatisticsTest, ParallelEvaluationsMatchSequentialOnesBitForBit) {
  load({"1.2 A --> B *", "0.4 B --> C *", "0.1 C --> A"}, {{"A", 1.0}});
  std::string text = "TIME A B C\n1 1 1 1\n";
  for (int i = 1; i <= 8; ++i) {
    const double t = 0.6 * i, a = std::exp(-t);
    text += row(t, {a + pattern(i), (1 - a) * 0.6, (1 - a) * 0.4 + pattern(i + 1)});
  }
  observe(text);
  const std::size_t m = static_cast<std::size_t>(data.residual_count());
  const int count = 8;
  std::vector<std::vector<double>> sequential(count, std::vector<double>(m));
  std::vector<std::vector<double>> parallel(count, std::vector<double>(m));
  auto point = [](int i) { return std::vector<double>{0.5 + 0.25 * i, 0.1 * (i + 1)}; };
  FitEvaluator one;
  fit_evaluator_init(&one, ProbeMessages::kCapture, nullptr);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(evaluate_model(&one, data, point(i).data(), sequential[i].data()), 0);
  std::vector<FitEvaluator> evaluators(4);
  for (FitEvaluator& evaluator : evaluators)
    fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
  run_parallel(count, 4, [&](int i, int worker) {
    evaluate_model(&evaluators[static_cast<std::size_t>(worker)], data, point(i).data(),
                   parallel[static_cast<std::size_t>(i)].data());
  });
  EXPECT_EQ(parallel, sequential);
  // The records still hold the mechanism's constants and the starting concentrations.
  std::vector<double> constants;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node))
    constants.push_back(static_cast<const Reaction*>(node->element)->rate_constant);
  EXPECT_EQ(constants, (std::vector<double>{1.2, 0.4, 0.1}));
  EXPECT_EQ(
      static_cast<const Species*>(list_next(problem.species_list, nullptr)->element)->concentration,
      static_cast<const Species*>(list_next(problem.species_list, nullptr)->element)
          ->initial_concentration);

  fit_options.method = FitMethod::kLevenbergMarquardt;
  fit_options.starts = 3;
  fit_options.threads = 1;
  const FitOutcome alone = fit_by_levenberg_marquardt(data, {2.0, 1.0});
  fit_options.threads = 3;
  const FitOutcome shared = fit_by_levenberg_marquardt(data, {2.0, 1.0});
  EXPECT_EQ(alone.fitted, shared.fitted);
  EXPECT_EQ(alone.sum_of_squares, shared.sum_of_squares);
  EXPECT_EQ(alone.evaluations, shared.evaluations);
  ASSERT_EQ(alone.starts.size(), 3u);
  for (std::size_t s = 0; s < 3; ++s)
    EXPECT_EQ(alone.starts[s].fitted, shared.starts[s].fitted);
  EXPECT_LT(alone.sum_of_squares, HUGE_VAL);
}

// The starts: the given point first, then draws within a factor of 10, the same for the same
// seed and other for another.
TEST(FitStarts, DrawsAreReproducibleAndWithinAFactorOfTen) {
  const std::vector<double> start = {2.0, 1e-3, 50.0};
  const auto a = draw_fit_starts(start, 200, 42);
  const auto b = draw_fit_starts(start, 200, 42);
  const auto c = draw_fit_starts(start, 200, 43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(a[0], start);
  double lowest = 1.0, highest = 1.0;
  for (std::size_t s = 1; s < a.size(); ++s) {
    for (std::size_t i = 0; i < start.size(); ++i) {
      const double ratio = a[s][i] / start[i];
      EXPECT_GE(ratio, 0.1 * (1 - 1e-15));
      EXPECT_LT(ratio, 10.0 * (1 + 1e-15));
      lowest = std::fmin(lowest, ratio);
      highest = std::fmax(highest, ratio);
    }
  }
  // 600 draws cover the range: some within 20 % of either end.
  EXPECT_LT(lowest, 0.12);
  EXPECT_GT(highest, 8.0);
}

}  // namespace

// The log-scale interval: k exp(-+ t se / k), symmetric about k on the log scale (low * high =
// k^2) and above 0 even where the linear interval k -+ t se reaches below it.
TEST(LogScaleInterval, IsSymmetricOnTheLogScaleAndPositive) {
  struct Case {
    double k, se, t;
  };
  for (const Case c : {Case{2.0, 0.1, 2.0}, Case{1e-3, 2e-3, 2.26}, Case{5e4, 1e5, 12.7}}) {
    double low = 0.0, high = 0.0;
    ASSERT_TRUE(log_scale_interval(c.k, c.se, c.t, &low, &high));
    EXPECT_GT(low, 0.0) << c.k;
    EXPECT_NEAR(low * high, c.k * c.k, 1e-12 * c.k * c.k);
    EXPECT_NEAR(std::log(high / c.k), c.t * c.se / c.k, 1e-12 * c.t * c.se / c.k);
  }
  double low = 0.0, high = 0.0;
  EXPECT_FALSE(log_scale_interval(-1.0, 0.1, 2.0, &low, &high));
  EXPECT_TRUE(std::isnan(low) && std::isnan(high));
  EXPECT_FALSE(log_scale_interval(0.0, 0.1, 2.0, &low, &high));
  EXPECT_FALSE(log_scale_interval(1.0, NAN, 2.0, &low, &high));
}

// The first-order test on A --> B, A observed: the scaled gradient is the cosine between the
// residuals e and the sensitivity dA/dk = -t A0 exp(-k t), computed here in closed form. Residuals
// with a component along the sensitivity: not converged, with that cosine and its sign; the same
// residuals with that component removed: converged.
TEST_F(FitStatisticsTest, FirstOrderTestIsTheCosineOfResidualsAndSensitivity) {
  const double k = 0.7, a0 = 2.0;
  const int n = 10;
  std::vector<double> e(n + 1), j(n + 1);
  double ej = 0.0, jj = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double t = 0.5 * i;
    e[i] = pattern(i) + 0.004;  // a part along the sensitivity, which is negative throughout
    j[i] = -t * a0 * std::exp(-k * t);
    ej += e[i] * j[i];
    jj += j[i] * j[i];
  }
  for (const bool orthogonal : {false, true}) {
    SCOPED_TRACE(orthogonal ? "orthogonal residuals" : "residuals along the sensitivity");
    load({"0.7 A --> B *"}, {{"A", a0}});
    std::string text = "TIME A\n1 1\n";
    double ee = 0.0, dot = 0.0;
    for (int i = 1; i <= n; ++i) {
      const double r = orthogonal ? e[i] - ej / jj * j[i] : e[i];
      text += row(0.5 * i, {a0 * std::exp(-k * 0.5 * i) - r});
      ee += r * r;
      dot += r * j[i];
    }
    observe(text);
    const double cosine = dot / std::sqrt(ee * jj);
    FitOutcome outcome;
    outcome.start = {1.0};
    outcome.fitted = {k};
    const FitStatistics stats = compute_fit_statistics(data, outcome.fitted, 1);
    check_first_order(data, stats, &outcome, 1);
    ASSERT_TRUE(outcome.check.done);
    EXPECT_NEAR(outcome.check.scaled_gradient[0], cosine, 1e-6);
    EXPECT_EQ(outcome.check.converged, orthogonal) << outcome.check.scaled_gradient[0];
    if (!orthogonal) {
      EXPECT_LT(cosine, -10 * kConvergedGradient);  // the fixture means what it says
    }
    reset_observations();
    reset_run_state();
  }
}

// A constant collapsed to 1e-9 of its start: with data of k = 0.7 the sum of squares falls as it
// grows (not converged, negative gradient); with data of k = 0 (A above A0 throughout, so no k >= 0
// fits better) it rises as it grows: the constant is at its lower bound, and the fit converged.
TEST_F(FitStatisticsTest, CollapsedConstantIsJudgedWithAStepOfItsStart) {
  for (const double truth : {0.7, 0.0}) {
    SCOPED_TRACE(truth);
    load({"1e-9 A --> B *"}, {{"A", 1.0}});
    std::string text = "TIME A\n1 1\n";
    for (int i = 1; i <= 8; ++i)
      text += row(0.5 * i, {std::exp(-truth * 0.5 * i) + 0.001 * std::fabs(pattern(i))});
    observe(text);
    FitOutcome outcome;
    outcome.start = {1.0};
    outcome.fitted = {1e-9};
    const FitStatistics stats = compute_fit_statistics(data, outcome.fitted, 1);
    check_first_order(data, stats, &outcome, 1);
    ASSERT_TRUE(outcome.check.done);
    if (truth > 0.0) {
      EXPECT_FALSE(outcome.check.converged);
      EXPECT_LT(outcome.check.scaled_gradient[0], -0.5);
    } else {
      EXPECT_TRUE(outcome.check.converged) << outcome.check.scaled_gradient[0];
      EXPECT_EQ(outcome.check.scaled_gradient[0], 0.0);
    }
    reset_observations();
    reset_run_state();
  }
}

// The profile of the one constant of A --> B (A observed) is the sum of squares itself, S(k) =
// sum (A0 exp(-k t_i) - a_i)^2: its minimum and the two crossings of S_min + chi2(1, 0.95) s^2
// (chi2(1, 0.95) = 1.959963984540054^2, s^2 = S_min / (n - 1)) found here by bisection on the
// closed form.
TEST_F(FitStatisticsTest, ProfileOfOneConstantMatchesTheClosedForm) {
  const double a0 = 2.0, truth = 0.7;
  const int n = 10;
  std::vector<double> t(n), a(n);
  std::string text = "TIME A\n1 1\n";
  for (int i = 0; i < n; ++i) {
    t[i] = 0.5 * (i + 1);
    a[i] = a0 * std::exp(-truth * t[i]) - 3.0 * pattern(i + 1);
    text += row(t[i], {a[i]});
  }
  auto sum = [&](double k) {
    double s = 0.0;
    for (int i = 0; i < n; ++i)
      s += std::pow(a0 * std::exp(-k * t[i]) - a[i], 2);
    return s;
  };
  auto slope = [&](double k) {  // dS/dk
    double s = 0.0;
    for (int i = 0; i < n; ++i)
      s += 2.0 * (a0 * std::exp(-k * t[i]) - a[i]) * (-t[i] * a0 * std::exp(-k * t[i]));
    return s;
  };
  auto bisect = [](auto f, double lo, double hi) {  // f(lo) and f(hi) of opposite signs
    const bool rising = f(hi) > 0.0;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      ((f(mid) > 0.0) == rising ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
  };
  const double k_hat = bisect(slope, 0.3, 1.5);
  const double s_min = sum(k_hat);
  const double quantile = std::pow(1.959963984540054, 2);
  const double threshold = s_min + quantile * s_min / (n - 1);
  const double low = bisect([&](double k) { return sum(k) - threshold; }, 0.1, k_hat);
  const double high = bisect([&](double k) { return sum(k) - threshold; }, k_hat, 3.0);

  load({"0.7 A --> B *"}, {{"A", a0}});
  observe(text);
  const FitProfiles profiles = compute_fit_profiles(data, {k_hat}, s_min, n, 2);
  ASSERT_TRUE(profiles.done) << profiles.reason;
  EXPECT_NEAR(profiles.quantile, quantile, 1e-9);
  EXPECT_NEAR(profiles.threshold, threshold, kStatisticsRel * threshold);
  const ConstantProfile& profile = profiles.constants[0];
  ASSERT_TRUE(profile.done && profile.low_bounded && profile.high_bounded);
  EXPECT_NEAR(profile.low, low, kStatisticsRel * low);
  EXPECT_NEAR(profile.high, high, kStatisticsRel * high);
  // The profile itself: its values against the closed form, the grid increasing.
  for (std::size_t i = 0; i < profile.values.size(); ++i) {
    EXPECT_NEAR(profile.sums[i], sum(profile.values[i]), kStatisticsRel * profile.sums[i]);
    if (i > 0) {
      EXPECT_LT(profile.values[i - 1], profile.values[i]);
    }
  }
}

// A --> B --> C with only A observed: B --> C moves nothing observed, so its profile is flat and
// open on both sides (not identifiable), while A --> B is bounded on both.
TEST_F(FitStatisticsTest, ProfileOfAnUnidentifiableConstantIsOpen) {
  load({"0.7 A --> B *", "0.3 B --> C *"}, {{"A", 1.0}});
  std::string text = "TIME A\n1 1\n";
  double s_min = 0.0;
  for (int i = 1; i <= 8; ++i) {
    text += row(0.5 * i, {std::exp(-0.7 * 0.5 * i) + pattern(i)});
    s_min += pattern(i) * pattern(i);
  }
  observe(text);
  const FitProfiles profiles = compute_fit_profiles(data, {0.7, 0.3}, s_min, 8, 2);
  ASSERT_TRUE(profiles.done) << profiles.reason;
  EXPECT_TRUE(profiles.constants[0].low_bounded && profiles.constants[0].high_bounded);
  EXPECT_FALSE(profiles.constants[1].low_bounded);
  EXPECT_FALSE(profiles.constants[1].high_bounded);
  EXPECT_EQ(profile_interval_text(profiles.constants[1]), "[unbounded, unbounded]");
  // The flat profile reaches kProfileDecades decades to either side.
  EXPECT_NEAR(profiles.constants[1].values.front(), 0.3 * std::pow(10.0, -kProfileDecades), 1e-12);
  EXPECT_NEAR(profiles.constants[1].values.back(), 0.3 * std::pow(10.0, kProfileDecades), 1e-3);
}

// Names are any bytes: the JSON string is valid whatever they are. UTF-8 passes as it is; a byte
// that is not part of a valid sequence (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut at the end) becomes the \u00XX of its value.
TEST(JsonString, AnyBytesGiveValidJson) {
  const struct {
    const char* why;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain, quote and backslash", "A\"\\B", "\"A\\\"\\\\B\""},
      {"control characters", std::string("a\tb\x01", 4), "\"a\\u0009b\\u0001\""},
      {"two-, three- and four-byte UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a Latin-1 byte", "caf\xE9", "\"caf\\u00e9\""},
      {"a stray continuation byte", "\x80X", "\"\\u0080X\""},
      {"an overlong slash", "\xC0\xAF", "\"\\u00c0\\u00af\""},
      {"a three-byte overlong form", "\xE0\x80\xAF", "\"\\u00e0\\u0080\\u00af\""},
      {"a surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"cut at the end", "A\xE2\x82", "\"A\\u00e2\\u0082\""},
      {"0xFF", "\xFF", "\"\\u00ff\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_string(c.bytes), c.json) << c.why;
}
