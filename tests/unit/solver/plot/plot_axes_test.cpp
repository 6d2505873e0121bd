// plot_axes_test.cpp — the axes every picture shares: round ticks, ranges that the data fill,
// termination for every range of doubles, and exact labels.
#include "solver/plot/plot_axes.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "solver/plot/plot_figure.h"
#include "solver/plot/plot_svg.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kTickRel = 4 * kUnitRoundoff;  // a tick value is one rounding from exact

double pow10_exact(long long mantissa, int exponent) {
  return static_cast<double>(mantissa) * std::pow(10.0, exponent);
}

// Whether v is a whole multiple of 1, 2 or 5 times a power of ten no finer than a thousandth
// of span: a round value, as an axis end must be.
bool is_round(double v, double span) {
  if (v == 0.0)
    return true;
  for (int e = static_cast<int>(std::floor(std::log10(span))) + 1;
       e >= static_cast<int>(std::floor(std::log10(span))) - 3; --e) {
    for (const double m : {5.0, 2.0, 1.0}) {
      const double step = m * std::pow(10.0, e);
      const double q = v / step;
      if (std::fabs(q - std::round(q)) < 1e-9 * std::fabs(q) + 1e-12)
        return true;
    }
  }
  return false;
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

// The data fill the frame: each free end at most kAxisEndMargin of the span beyond the data, at
// a round value; the ticks are evenly spaced multiples of a 1-2-5 step within the axis, three to
// seven of them; a concentration axis (from zero) starts at 0 when no value is below it.
TEST(PlotAxes, LinearAxesAreFilledByTheData) {
  const struct {
    const char* name;
    double low, high;
    bool from_zero;
    double want_low;  // NaN: only the margin is checked
  } cases[] = {
      {"decay", 0.0207, 1.0, true, 0.0},
      {"growth", 0.0, 0.9793, true, 0.0},
      {"oscillation", -0.731, 0.982, false, NAN},
      {"time of a decay", 0.0, 5.5, false, 0.0},
      {"narrow band", 0.999999, 1.000001, false, NAN},
      {"large", 2.3e6, 7.41e6, false, NAN},
      {"small negative", -4.4e-9, -1.2e-9, false, NAN},
      {"residuals", -0.0052, 0.0044, false, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AxisRequest r;
    r.data_low = c.from_zero && c.low >= 0.0 ? 0.0 : c.low;
    r.data_high = c.high;
    const Axis axis = choose_axis(r);
    const double span = axis.high - axis.low;
    EXPECT_LE(axis.low, r.data_low);
    EXPECT_GE(axis.high, c.high);
    EXPECT_LE(r.data_low - axis.low, kAxisEndMargin * span * (1 + 1e-12));
    EXPECT_LE(axis.high - c.high, kAxisEndMargin * span * (1 + 1e-12));
    EXPECT_TRUE(is_round(axis.low, span)) << axis.low;
    EXPECT_TRUE(is_round(axis.high, span)) << axis.high;
    if (!std::isnan(c.want_low)) {
      EXPECT_EQ(axis.low, c.want_low);
    }
    ASSERT_GE(axis.ticks.size(), 3u);
    EXPECT_LE(axis.ticks.size(), 7u);
    const long long step = axis.ticks[1].mantissa - axis.ticks[0].mantissa;
    long long leading = step;
    while (leading % 10 == 0)
      leading /= 10;
    EXPECT_TRUE(leading == 1 || leading == 2 || leading == 5) << "step mantissa " << step;
    for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
      EXPECT_EQ(axis.ticks[i].mantissa, axis.ticks[0].mantissa + static_cast<long long>(i) * step);
      EXPECT_GE(axis.ticks[i].value, axis.low);
      EXPECT_LE(axis.ticks[i].value, axis.high);
    }
    // No room for another tick at either end.
    const double step_value = pow10_exact(step, axis.ticks[0].exponent);
    EXPECT_LT(axis.ticks.front().value - step_value, axis.low * (1 + 1e-12) + 1e-300);
    EXPECT_GT(axis.ticks.back().value + step_value, axis.high);
  }
}

// Log axes: ends at 1, 2 or 5 times a power of ten just outside the data, or at one or two
// significant digits where that is more than kAxisEndMargin of the axis's decades away; the
// decades between as ticks, or 1-2-5 ticks for a span of less than two decades, or linear ones
// within a fraction of a decade; fixed ends are kept exactly.
TEST(PlotAxes, LogAxesEndAtRoundValues) {
  const struct {
    double low, high, fixed_low, fixed_high;
    double want_low, want_high;
    std::size_t ticks;
    bool ticks_125;  // the ticks are 1, 2 or 5 times powers of ten
  } cases[] = {
      {3.2e-25, 0.97, NAN, NAN, 2e-25, 1.0, 25, true},  // 24.5 decades: 0.73 of margin
      {1e-3, 1e3, NAN, NAN, 1e-3, 1e3, 7, true},
      {2.4e-7, 40.0, NAN, NAN, 2e-7, 50.0, 8, true},
      {0.01, 5.5, NAN, NAN, 0.01, 6.0, 3, true},  // 10 would leave 0.26 of 2.74 decades empty
      {0.0021, 0.0049, NAN, NAN, 0.0021, 0.005, 6, false},  // 0.0025 to 0.005 by 0.0005
      {1e-24, 1.0, 1e-12, NAN, 1e-12, 1.0, 13, true},
      {3.0, 3.0, NAN, NAN, 2.0, 5.0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " .. " + std::to_string(c.high));
    AxisRequest r;
    r.log_axis = true;
    r.data_low = c.low;
    r.data_high = c.high;
    r.fixed_low = c.fixed_low;
    r.fixed_high = c.fixed_high;
    const Axis axis = choose_axis(r);
    EXPECT_NEAR(axis.low, c.want_low, 1e-12 * c.want_low);
    EXPECT_NEAR(axis.high, c.want_high, 1e-12 * c.want_high);
    EXPECT_EQ(axis.ticks.size(), c.ticks);
    for (const Tick& t : axis.ticks) {
      EXPECT_GE(t.value, axis.low);
      EXPECT_LE(t.value, axis.high);
      if (c.ticks_125) {
        EXPECT_TRUE(t.mantissa == 1 || t.mantissa == 2 || t.mantissa == 5) << t.mantissa;
      }
    }
  }
}

// Every range of doubles gives an axis in finite time: subnormal spans, spans across nearly all
// doubles, ranges of one ulp, reversed and non-finite data. The axis is finite and ordered, its
// ticks finite, ascending and within it.
TEST(PlotAxes, EveryRangeTerminatesWithAFiniteAxis) {
  const double denorm = std::numeric_limits<double>::denorm_min();
  const struct {
    double low, high;
  } cases[] = {{0.0, denorm},
               {denorm, 2 * denorm},
               {0.0, 5e-321},
               {-DBL_MAX, DBL_MAX},
               {DBL_MAX / 2, DBL_MAX},
               {DBL_MIN, 2 * DBL_MIN},
               {1.0, std::nextafter(1.0, 2.0)},
               {-denorm, denorm},
               {1e-310, 1e300},
               {5.0, 1.0},
               {NAN, 1.0},
               {-INFINITY, INFINITY},
               {-1e308, -1e307},
               {1e-320, 1e-320}};
  for (const bool log_axis : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(log_axis ? "log " : "linear ") + std::to_string(c.low) + " .. " +
                   std::to_string(c.high));
      AxisRequest r;
      r.log_axis = log_axis;
      r.data_low = c.low;
      r.data_high = c.high;
      const Axis axis = choose_axis(r);
      EXPECT_TRUE(std::isfinite(axis.low) && std::isfinite(axis.high));
      EXPECT_LT(axis.low, axis.high);
      if (log_axis) {
        EXPECT_GT(axis.low, 0.0);
      }
      EXPECT_FALSE(axis.ticks.empty());
      for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
        EXPECT_TRUE(std::isfinite(axis.ticks[i].value));
        EXPECT_GE(axis.ticks[i].value, axis.low);
        EXPECT_LE(axis.ticks[i].value, axis.high);
        if (i > 0) {
          EXPECT_GT(axis.ticks[i].value, axis.ticks[i - 1].value);
        }
      }
      const AxisMap map = axis_map(axis, 0.0, 100.0);
      EXPECT_TRUE(std::isfinite(map(axis.ticks.front().value)));
      const std::vector<Tick> covering = choose_ticks(c.low, c.high, log_axis);
      EXPECT_FALSE(covering.empty());
      for (const Tick& t : covering)
        EXPECT_TRUE(std::isfinite(t.value));
    }
  }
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
      {-0.0052, 0.0044, false, {">" + minus + "0.004<", ">" + minus + "0.002<", ">0.004<"}},
      {2e6, 7.5e6, false, {">2" + times + "10<tspan dy=\"-5\" font-size=\"9\">6</tspan>"}},
      {0.0, 7.5e6, false, {">0<", ">6" + times + "10<tspan"}},
      {1.5e-5,
       3.5e-5,
       false,
       {">1.5" + times + "10<tspan dy=\"-5\" font-size=\"9\">" + minus + "5<"}},
      {1e-3,
       20.0,
       true,
       {">10<tspan dy=\"-5\" font-size=\"9\">" + minus + "3</tspan>",
        ">10<tspan dy=\"-5\" font-size=\"9\">1</tspan>"}},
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

}  // namespace
