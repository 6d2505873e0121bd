// plot_test.cpp — the plot's tick choice, its one-step integration and the figure's counts of
// values a log axis cannot show.
#include "solver/plot/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver/input/initial_values.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/plot/plot_axes.h"
#include "solver/plot/plot_svg.h"
#include "solver/plot/plot_trajectory.h"
#include "solver/run/run_state.h"
#include "solver/run/simulation.h"
#include "support/mechanism_fixture.h"
#include "zarn/zarn.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kTickRel = 4 * kUnitRoundoff;  // a tick value is one rounding from exact
constexpr double kIntegrationAbs = 1e-5;        // reltol 1e-8 over a unit-size solution

double pow10_exact(long long mantissa, int exponent) {
  return static_cast<double>(mantissa) * std::pow(10.0, exponent);
}

// Linear ticks: evenly spaced by 1, 2 or 5 times a power of ten, a whole number of steps
// (mantissa = j * step mantissa), the first at or below the data and within a step of it, the
// last likewise above; a handful of them.
TEST(PlotTicks, LinearTicksAreRoundAndCoverTheData) {
  const struct {
    double low, high;
  } cases[] = {{0.0, 1.0},  {0.0, 0.73},    {0.18, 0.61},   {-0.0052, 0.0044}, {3.0, 3.0},
               {0.0, 0.0},  {1e-9, 4e-9},   {2e6, 7.5e6},   {-40.0, -3.0},     {0.999999, 1.000001},
               {0.0, 44.0}, {1e300, 1e301}, {-1e308, 1e308}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
    const std::vector<Tick> ticks = choose_ticks(c.low, c.high, false);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 13u);
    EXPECT_LE(ticks.front().value, c.low);
    EXPECT_GE(ticks.back().value, c.high);
    const long long step = ticks[1].mantissa - ticks[0].mantissa;
    long long leading = step;
    while (leading % 10 == 0)
      leading /= 10;
    EXPECT_TRUE(leading == 1 || leading == 2 || leading == 5) << "step mantissa " << step;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_EQ(ticks[i].exponent, ticks[0].exponent);
      EXPECT_EQ(ticks[i].mantissa, ticks[0].mantissa + static_cast<long long>(i) * step);
      EXPECT_EQ(ticks[i].mantissa % step, 0) << "not a multiple of the step";
      const double exact = pow10_exact(ticks[i].mantissa, ticks[i].exponent);
      EXPECT_NEAR(ticks[i].value, exact, kTickRel * std::fabs(exact));
    }
    if (c.high > c.low) {
      const double step_value = pow10_exact(step, ticks[0].exponent);
      EXPECT_GT(ticks.front().value, c.low - step_value);
      EXPECT_LT(ticks.back().value, c.high + step_value);
    }
  }
}

// Log ticks are the decades from the one at or below the data to the one at or above it.
TEST(PlotTicks, LogTicksAreTheDecadesAroundTheData) {
  const struct {
    double low, high;
    int first, last;
  } cases[] = {{1e-6, 1e11, -6, 11},   {2e-7, 40.0, -7, 2},       {0.2, 0.9, -1, 0},
               {1.0, 1.0, 0, 1},       {3.0, 3.0, 0, 1},          {0.001, 1000.0, -3, 3},
               {9.9e-34, 1.0, -34, 0}, {1e-300, 5e300, -300, 301}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
    const std::vector<Tick> ticks = choose_ticks(c.low, c.high, true);
    ASSERT_EQ(ticks.size(), static_cast<std::size_t>(c.last - c.first + 1));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_EQ(ticks[i].mantissa, 1);
      EXPECT_EQ(ticks[i].exponent, c.first + static_cast<int>(i));
    }
    EXPECT_LE(ticks.front().value, c.low);
    EXPECT_GE(ticks.back().value, c.high);
  }
}

// A point is left out once when it cannot be shown: non-positive on a log axis, or not finite.
TEST(PlotFigureCounts, LeftOutPointsAreCountedOncePerPoint) {
  PlotFigure figure;
  figure.log_x = true;
  PlotPanel panel;
  panel.log_y = true;
  PlotSeries s;
  s.x = {0.0, 1.0, 2.0, -1.0, 3.0, NAN};
  s.y = {0.0, 0.5, 0.0, 1.0, INFINITY, 1.0};
  panel.series.push_back(s);
  figure.panels.push_back(panel);
  const LeftOut left_out = count_left_out(figure);
  EXPECT_EQ(left_out.non_positive, 3);  // (0, 0) once, (2, 0), (-1, 1)
  EXPECT_EQ(left_out.not_finite, 2);
  figure.log_x = false;
  figure.panels[0].log_y = false;
  EXPECT_EQ(count_left_out(figure).non_positive, 0);
}

// Tick labels are the exact decimal values: plain within a few decades of 1, as d x 10^k beyond
// (the whole axis in one form), with the minus sign; decades on a log axis as 10^k.
TEST(PlotLabels, LabelsAreExactDecimals) {
  const std::string minus = "\xE2\x88\x92";
  const std::string times = "\xC3\x97";
  const struct {
    double y_low, y_high;
    bool log_y;
    std::vector<std::string> labels;
  } cases[] = {
      {0.0, 1.0, false, {">0<", ">0.2<", ">0.4<", ">1<"}},
      {-0.0052, 0.0044, false, {">" + minus + "0.006<", ">" + minus + "0.002<", ">0.004<"}},
      {2e6, 7.5e6, false, {">2" + times + "10<tspan dy=\"-5\" font-size=\"9\">6</tspan>"}},
      {0.0, 7.5e6, false, {">0<", ">8" + times + "10<tspan"}},
      {1.5e-5,
       3.5e-5,
       false,
       {">1.5" + times + "10<tspan dy=\"-5\" font-size=\"9\">" + minus + "5<"}},
      {1e-3,
       20.0,
       true,
       {">10<tspan dy=\"-5\" font-size=\"9\">" + minus + "3</tspan>",
        ">10<tspan dy=\"-5\" font-size=\"9\">2</tspan>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y_low) + " .. " + std::to_string(c.y_high));
    PlotFigure figure;
    PlotPanel panel;
    panel.log_y = c.log_y;
    PlotSeries s;
    s.x = {1.0, 2.0};
    s.y = {c.y_low, c.y_high};
    panel.series.push_back(s);
    figure.panels.push_back(panel);
    const std::string svg = render_svg(figure);
    for (const std::string& label : c.labels)
      EXPECT_NE(svg.find(label), std::string::npos) << label;
  }
}

class PlotTrajectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build_mechanism_from_lines({"0.7 A --> B"});
    problem.initial_state = VecCreate(problem.species_count, nullptr);
    problem.abstol = VecCreate(problem.species_count, nullptr);
    VecFill(1e-12, problem.abstol);
    problem.reltol = 1e-8;
    ASSERT_EQ(set_species_concentration(problem.species_list, "A", 1.0), 0);
    save_initial_concentrations(problem.species_list);
    compile_mechanism();
    a_ = static_cast<std::size_t>(species_index_of(problem.species_list, "A") - 1);
  }
  void TearDown() override { reset_run_state(); }

  // The internal step times an integration in the one-step task reaches before t_end.
  static std::vector<double> step_times(double t0, double t_end) {
    Vector* y = VecCreate(problem.species_count, nullptr);
    reset_concentrations(problem.species_list, y);
    void* mem = create_kinetics_integrator(t0, y);
    std::vector<double> times;
    double t = t0;
    while (t < t_end && Zarn(mem, t_end, y, &t, ONE_STEP) == RESULT_OK)
      times.push_back(t);
    ZarnRelease(mem);
    VecDestroy(y);
    return times;
  }

  std::size_t a_ = 0;
};

// Every internal step is recorded; long steps get interpolated points in between, no gap wider
// than the axis allows; the last point is cut at the end; every value follows exp(-0.7 t).
TEST_F(PlotTrajectoryTest, RecordsEveryStepAndFillsLongSteps) {
  for (const bool log_time : {false, true}) {
    SCOPED_TRACE(log_time ? "log time" : "linear time");
    const double t0 = 0.0;
    const double t_end = 20.0;
    const Trajectory tr = record_trajectory(t0, t_end, log_time);
    ASSERT_FALSE(tr.failed);
    ASSERT_EQ(tr.times.size(), tr.states.size());
    EXPECT_EQ(tr.times.size(), static_cast<std::size_t>(1 + tr.step_count + tr.interpolated_count));
    EXPECT_EQ(tr.times.front(), t0);
    EXPECT_EQ(tr.times.back(), t_end);

    const std::vector<double> steps = step_times(t0, t_end);
    EXPECT_EQ(static_cast<std::size_t>(tr.step_count), steps.size());
    std::size_t found = 0;
    for (double t : steps) {
      for (double r : tr.times)
        if (r == t) {
          ++found;
          break;
        }
    }
    EXPECT_EQ(found, steps.size() - 1) << "every step before the last, which is cut at t_end";
    EXPECT_GT(tr.interpolated_count, 0);

    for (std::size_t i = 1; i < tr.times.size(); ++i) {
      ASSERT_GT(tr.times[i], tr.times[i - 1]);
      if (log_time && tr.times[i - 1] > 0.0) {
        EXPECT_LE(std::log10(tr.times[i] / tr.times[i - 1]), kLogGap * (1 + 1e-9));
      } else if (!log_time) {
        EXPECT_LE(tr.times[i] - tr.times[i - 1], kLinearGap * (t_end - t0) * (1 + 1e-9));
      }
      EXPECT_NEAR(tr.states[i][a_], std::exp(-0.7 * tr.times[i]), kIntegrationAbs)
          << "t = " << tr.times[i];
    }
  }
}

// No span, no integration: the start alone.
TEST_F(PlotTrajectoryTest, EmptySpanRecordsTheStartOnly) {
  const Trajectory tr = record_trajectory(2.0, 2.0, true);
  ASSERT_EQ(tr.times.size(), 1u);
  EXPECT_EQ(tr.times[0], 2.0);
  EXPECT_EQ(tr.states[0][a_], 1.0);
  EXPECT_EQ(tr.step_count, 0);
}

// The species list of --plot-species: commas separate names; empty or repeated names refused.
TEST(PlotOptions, SpeciesListAndScale) {
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(parse_plot_species("B,A,C@2", &names, &error));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C@2"}));
  for (const char* bad : {"", "A,", ",A", "A,,B", "A,B,A"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_plot_species(bad, &names, &error));
    EXPECT_FALSE(error.empty());
  }
  PlotScale scale = PlotScale::kLinear;
  EXPECT_TRUE(parse_plot_scale("loglog", &scale));
  EXPECT_EQ(scale, PlotScale::kLogLog);
  for (const char* bad : {"", "log", "LIN", "logx ", "linear"})
    EXPECT_FALSE(parse_plot_scale(bad, &scale)) << bad;
}

}  // namespace
