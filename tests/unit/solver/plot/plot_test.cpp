// plot_test.cpp — the plot's one-step integration, the start of a log time axis, the readers of
// the plot options.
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

constexpr double kIntegrationAbs = 1e-5;  // reltol 1e-8 over a unit-size solution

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

// The readers of the plot options: good values and what they are refused for.
TEST(PlotOptions, ReadersTakeGoodValuesAndRefuseBadOnes) {
  std::string error;
  std::vector<std::vector<std::string>> groups;
  ASSERT_TRUE(parse_plot_species("B,A,C@2", &groups, &error));
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"B", "A", "C@2"}}));
  ASSERT_TRUE(parse_plot_species("A,B;C,A", &groups, &error));
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"A", "B"}, {"C", "A"}}));
  for (const char* bad : {"", "A,", ",A", "A,,B", "A,B,A", "A;", ";A", "A;;B"}) {
    EXPECT_FALSE(parse_plot_species(bad, &groups, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }

  PlotScale scale = PlotScale::kLinear;
  EXPECT_TRUE(parse_plot_scale("loglog", &scale));
  EXPECT_EQ(scale, PlotScale::kLogLog);
  for (const char* bad : {"", "log", "LIN", "logx ", "linear"})
    EXPECT_FALSE(parse_plot_scale(bad, &scale)) << bad;

  double low = 0.0, high = 0.0;
  ASSERT_TRUE(parse_plot_limits("0,10", &low, &high, &error));
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 10.0);
  ASSERT_TRUE(parse_plot_limits(",1e-3", &low, &high, &error));
  EXPECT_TRUE(std::isnan(low));
  EXPECT_EQ(high, 1e-3);
  for (const char* bad :
       {"", ",", "1", "1,2,3", "2,1", "1,1", "a,2", "1,inf", "nan,2", " 1,2", "1e999,2", "1,2x"})
    EXPECT_FALSE(parse_plot_limits(bad, &low, &high, &error)) << bad;

  int width = 0, height = 0;
  ASSERT_TRUE(parse_plot_size("1200x800", &width, &height, &error));
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  for (const char* bad : {"", "800", "x600", "800x", "199x600", "800x5001", "-800x600", "800x600x2",
                          "8e2x600", "800 x600", "99999999999x600"})
    EXPECT_FALSE(parse_plot_size(bad, &width, &height, &error)) << bad;

  std::string time_unit, concentration_unit;
  ASSERT_TRUE(
      parse_plot_units("time:s,concentration:mol/L", &time_unit, &concentration_unit, &error));
  EXPECT_EQ(time_unit, "s");
  EXPECT_EQ(concentration_unit, "mol/L");
  ASSERT_TRUE(parse_plot_units("concentration:mM", &time_unit, &concentration_unit, &error));
  EXPECT_EQ(time_unit, "");
  EXPECT_EQ(concentration_unit, "mM");
  for (const char* bad : {"", "time", "time:", "length:m", "time:s,time:min", "time:s,", "s"})
    EXPECT_FALSE(parse_plot_units(bad, &time_unit, &concentration_unit, &error)) << bad;

  PlotFloor floor = PlotFloor::kAuto;
  double value = 0.0;
  ASSERT_TRUE(parse_plot_floor("1e-12", &floor, &value, &error));
  EXPECT_EQ(floor, PlotFloor::kValue);
  EXPECT_EQ(value, 1e-12);
  ASSERT_TRUE(parse_plot_floor("none", &floor, &value, &error));
  EXPECT_EQ(floor, PlotFloor::kNone);
  for (const char* bad : {"", "0", "-1e-9", "inf", "nan", "AUTO", "1e-9x"})
    EXPECT_FALSE(parse_plot_floor(bad, &floor, &value, &error)) << bad;

  EXPECT_EQ(plot_format_of("a.png"), PlotFormat::kPng);
  EXPECT_EQ(plot_format_of("dir/A.PDF"), PlotFormat::kPdf);
  EXPECT_EQ(plot_format_of("a.svg"), PlotFormat::kSvg);
  EXPECT_EQ(plot_format_of("png"), PlotFormat::kSvg);
}

// A log time axis of a simulation starts where a curve first moves by a visible part of its own
// span: 1 % of it (in decades on a log axis), or where a curve that starts at 0 first shows.
TEST(PlotLogStart, FirstVisibleChange) {
  const std::vector<double> times = {0.0, 1e-9, 1e-6, 1e-3, 2e-2, 0.2, 1.0, 10.0};
  std::vector<double> decay;
  for (double t : times)
    decay.push_back(std::exp(-t));  // span about 1: 1 % of it is passed between 1e-3 and 2e-2
  EXPECT_EQ(first_visible_change(times, {decay}, false), 2e-2);
  // On a log axis: a span of 10 log10(e) decades, 1 % of it is the fall by exp(-0.1), passed
  // between 2e-2 and 0.2.
  EXPECT_EQ(first_visible_change(times, {decay}, true), 0.2);
  // A product from 0 shows at once on a log axis, and when it passes 1 % of its span on a
  // linear one.
  std::vector<double> product;
  for (double v : decay)
    product.push_back(1.0 - v);
  EXPECT_EQ(first_visible_change(times, {product}, true), 1e-9);
  EXPECT_EQ(first_visible_change(times, {product}, false), 2e-2);
  EXPECT_EQ(first_visible_change(times, {decay, product}, true), 1e-9);
  EXPECT_TRUE(std::isinf(first_visible_change(times, {std::vector<double>(8, 2.0)}, false)));
}

}  // namespace
