// plot_profile_test.cpp — the figure of a fit's profiles: its file name beside the plot's, the
// curve cut at the rise shown (on the uncut line, broken over failed refits and stretches above
// it), one y axis for every panel, and the notes for constants without a profile.
#include "solver/plot/plot_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver/plot/plot_svg.h"

namespace {

TEST(ProfilePlot, FileNameKeepsTheExtension) {
  const struct {
    const char* plot;
    const char* profiles;
  } cases[] = {
      {"fit.svg", "fit-profiles.svg"},
      {"out/fit.PNG", "out/fit-profiles.PNG"},
      {"a.b/fit.pdf", "a.b/fit-profiles.pdf"},
      {"a.b/fit", "a.b/fit-profiles"},
      {"fit", "fit-profiles"},
      {"../fit", "../fit-profiles"},
      {".hidden", ".hidden-profiles"},
      {"x.tar.svg", "x.tar-profiles.svg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(profile_plot_file_name(c.plot), c.profiles) << c.plot;
}

// Profiles of three constants around S_min = 1 with the threshold at 2, so the panels show sums
// up to 1 + 3 x 1 = 4. k1: 1 + u^2 on u = ln(k / 0.5), with a failed refit at u = -0.5, a second
// dip beyond a stretch above 4, and its interval ends; k2: open above, dipping to 0.9 (a refit
// that found a lower sum); a third quantity, named as a global fit names it, not profiled.
FitProfiles three_profiles() {
  FitProfiles p;
  p.done = true;
  p.sum_of_squares = 1.0;
  p.threshold = 2.0;
  p.fitted = {0.5, 2.0, 3.0};
  p.labels = {"reaction 1: A --> B", "reaction 2: B --> C", "starting concentration of C"};
  p.names = {"k1", "k2", "C@e1"};
  ConstantProfile k1;
  k1.done = true;
  for (const double u : {-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5}) {
    k1.values.push_back(0.5 * std::exp(u));
    k1.sums.push_back(u == -0.5 ? HUGE_VAL : u == 2.5 ? 3.0 : 1.0 + u * u);
  }
  k1.low_bounded = k1.high_bounded = true;
  k1.low = 0.5 * std::exp(-1.0);
  k1.high = 0.5 * std::exp(1.0);
  ConstantProfile k2;
  k2.done = true;
  k2.values = {0.2, 2.0, 200.0, 2e4};
  k2.sums = {5.0, 1.0, 0.9, 1.2};
  k2.low_bounded = true;
  k2.low = 1.0;
  ConstantProfile k3;
  k3.reason = "the constant is 0";
  p.constants = {k1, k2, k3};
  return p;
}

// Whether (x, y) lies on the polyline through the points (ln x linear between them).
bool on_polyline(const std::vector<double>& xs, const std::vector<double>& ys, double x, double y) {
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    if (!std::isfinite(ys[i]) || !std::isfinite(ys[i + 1]))
      continue;
    const double t = (std::log(x) - std::log(xs[i])) / (std::log(xs[i + 1]) - std::log(xs[i]));
    if (t < -1e-12 || t > 1 + 1e-12)
      continue;
    if (std::fabs(ys[i] + t * (ys[i + 1] - ys[i]) - y) <= 1e-12)
      return true;
  }
  return false;
}

TEST(ProfilePlot, CurveCutAtTheRiseShownOnTheUncutLine) {
  const FitProfiles profiles = three_profiles();
  const PlotFigure figure = profile_figure(profiles);
  ASSERT_EQ(figure.panels.size(), 2u);
  const double cap = 4.0;
  const ConstantProfile& k1 = profiles.constants[0];
  const PlotSeries& curve = figure.panels[0].series[0];
  ASSERT_FALSE(curve.markers);
  // Pieces of usable points between breaks.
  std::vector<std::vector<std::size_t>> pieces(1);
  for (std::size_t i = 0; i < curve.x.size(); ++i) {
    if (!std::isfinite(curve.x[i]) || !std::isfinite(curve.y[i])) {
      if (!pieces.back().empty())
        pieces.emplace_back();
      continue;
    }
    EXPECT_LE(curve.y[i], cap);
    EXPECT_TRUE(on_polyline(k1.values, k1.sums, curve.x[i], curve.y[i]))
        << curve.x[i] << ", " << curve.y[i];
    pieces.back().push_back(i);
  }
  if (pieces.back().empty())
    pieces.pop_back();
  // u = -2 is above the cap: the first piece starts at its crossing with u = -1.5, breaks at the
  // failed refit; the next runs from u = 0 to the crossing before u = 2 (5 > 4), and the dip at
  // u = 2.5 starts a third piece from the crossing after u = 2.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(curve.y[pieces[0].front()], cap);
  EXPECT_GT(curve.x[pieces[0].front()], k1.values[0]);
  EXPECT_LT(curve.x[pieces[0].front()], k1.values[1]);
  EXPECT_EQ(curve.x[pieces[0].back()], k1.values[2]);
  EXPECT_EQ(curve.x[pieces[1].front()], k1.values[4]);
  EXPECT_EQ(curve.y[pieces[1].back()], cap);
  EXPECT_EQ(curve.y[pieces[2].front()], cap);
  EXPECT_EQ(curve.x[pieces[2].back()], k1.values[9]);
  EXPECT_EQ(pieces[0].size() + pieces[1].size() + pieces[2].size(), 3u + 5u + 2u);

  // The threshold line, the fitted value at the minimum and the interval's ends on the line.
  const PlotPanel& panel = figure.panels[0];
  EXPECT_TRUE(panel.own_x && panel.log_x);
  EXPECT_EQ(panel.level, 2.0);
  EXPECT_EQ(panel.series[1].x, std::vector<double>{0.5});
  EXPECT_EQ(panel.series[1].y, std::vector<double>{1.0});
  EXPECT_EQ(panel.series[2].x, (std::vector<double>{k1.low, k1.high}));
  EXPECT_EQ(panel.series[2].y, (std::vector<double>{2.0, 2.0}));
  // An open side has no end marked.
  EXPECT_EQ(figure.panels[1].series[2].x, std::vector<double>{1.0});
  EXPECT_NE(figure.panels[1].x_title.find("[1.000000e+00, unbounded]"), std::string::npos)
      << figure.panels[1].x_title;
}

TEST(ProfilePlot, PanelsShareTheSumOfSquaresAxisAndNameWhatIsMissing) {
  const PlotFigure figure = profile_figure(three_profiles());
  const FigureGeometry g = layout_figure(figure);
  ASSERT_EQ(g.panels.size(), 2u);
  for (const PanelGeometry& p : g.panels) {
    // From the dip to 0.9 of k2 up to the rise shown.
    EXPECT_LE(p.y.low, 0.9);
    EXPECT_GE(p.y.high, 4.0);
    EXPECT_EQ(p.y.low, g.panels[0].y.low);
    EXPECT_EQ(p.y.high, g.panels[0].y.high);
    EXPECT_EQ(p.bottom - p.top, kProfileFrameHeight);
    EXPECT_TRUE(p.x.log_axis);
  }
  // k2's open profile: its axis reaches the last grid value, and below the fit only the cut at
  // 4, a quarter of the way from 0.2 (5) to 2 (1) on the log scale: 0.2 x 10^0.25.
  EXPECT_GE(g.panels[1].x.high, 2e4);
  EXPECT_GT(g.panels[1].x.low, 0.2);
  EXPECT_LE(g.panels[1].x.low, 0.2 * std::pow(10.0, 0.25));
  bool noted = false;
  for (const std::string& note : figure.notes)
    noted = noted || note == "C@e1 not profiled: the constant is 0";
  EXPECT_TRUE(noted);
}

TEST(ProfilePlot, NoProfilesIsANoteAlone) {
  FitProfiles profiles;
  profiles.reason = "no degrees of freedom";
  const PlotFigure figure = profile_figure(profiles);
  EXPECT_TRUE(figure.panels.empty());
  ASSERT_EQ(figure.notes.size(), 1u);
  EXPECT_EQ(figure.notes[0], "no profiles: no degrees of freedom");
  const std::string svg = render_svg(figure);
  EXPECT_NE(svg.find("no profiles: no degrees of freedom"), std::string::npos);
  EXPECT_EQ(svg.find("axis-title"), std::string::npos);
}

}  // namespace
