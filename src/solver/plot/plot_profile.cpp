// plot_profile.cpp — the picture of a fit's profiles: one panel per profiled constant on the plot
// layer's figures, written in the main picture's format beside it.
#include "solver/plot/plot_profile.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "solver/fit/fit_options.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/plot/plot.h"
#include "solver/run/output_files.h"
#include "solver/run/sensitivity.h"
#include "solver/run/whole_file.h"

namespace {

constexpr double kFittedRadius = 4.5;
constexpr double kEndRadius = 3.5;

// The name the summary gives the quantity: "k1", ... or a global fit's own.
std::string constant_name(const FitProfiles& profiles, std::size_t j) {
  return j < profiles.names.size() ? profiles.names[j] : "k" + std::to_string(j + 1);
}

// The profile's points as a line, cut where the sum of squares passes cap: a point above it is
// replaced by the crossing with its neighbour below (on the logarithm of the constant), and a
// stretch above it, or a failed refit, breaks the line (a NaN point).
PlotSeries profile_curve(const ConstantProfile& profile, double cap) {
  PlotSeries s;
  s.name = "profile";
  const auto push = [&s](double x, double y) {
    s.x.push_back(x);
    s.y.push_back(y);
  };
  const auto usable = [&profile](std::size_t i) {
    return profile.values[i] > 0.0 && std::isfinite(profile.values[i]) &&
           std::isfinite(profile.sums[i]);
  };
  const auto crossing = [&profile, cap](std::size_t a, std::size_t b) {
    const double ua = std::log(profile.values[a]);
    const double ub = std::log(profile.values[b]);
    const double t = (cap - profile.sums[a]) / (profile.sums[b] - profile.sums[a]);
    return std::exp(ua + t * (ub - ua));
  };
  const std::size_t n =
      profile.values.size() < profile.sums.size() ? profile.values.size() : profile.sums.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool here = usable(i);
    const bool before = i > 0 && usable(i - 1);
    if (!here) {
      push(kNoLimit, kNoLimit);
      continue;
    }
    const bool below = profile.sums[i] <= cap;
    const bool before_below = before && profile.sums[i - 1] <= cap;
    if (below) {
      if (before && !before_below)
        push(crossing(i - 1, i), cap);
      push(profile.values[i], profile.sums[i]);
    } else {
      if (before_below)
        push(crossing(i - 1, i), cap);
      push(kNoLimit, kNoLimit);
    }
  }
  return s;
}

// The highest sum of squares the panels show: kProfileRiseShown times the threshold's rise
// above the minimum (infinite when the threshold does not lie above it).
double profile_cap(const FitProfiles& profiles) {
  const double rise = profiles.threshold - profiles.sum_of_squares;
  return rise > 0.0 && std::isfinite(rise) ? profiles.sum_of_squares + kProfileRiseShown * rise
                                           : std::numeric_limits<double>::infinity();
}

// A profile's shown range may be a small part of a decade, where a log axis with round ends
// would leave much of the frame empty: then (more than the layer's margin at an end) the axis
// ends where the values end.
void fill_log_axis(const std::vector<double>& x, double* low, double* high) {
  AxisRequest r;
  r.log_axis = true;
  for (const double v : x) {
    if (axis_usable(v, true)) {
      r.data_low = v < r.data_low ? v : r.data_low;
      r.data_high = v > r.data_high ? v : r.data_high;
    }
  }
  if (!(r.data_low < r.data_high))
    return;
  const Axis axis = choose_axis(r);
  const double decades = std::log10(axis.high) - std::log10(axis.low);
  const double empty_low = std::log10(r.data_low) - std::log10(axis.low);
  const double empty_high = std::log10(axis.high) - std::log10(r.data_high);
  if (empty_low > kAxisEndMargin * decades || empty_high > kAxisEndMargin * decades) {
    *low = r.data_low;
    *high = r.data_high;
  }
}

PlotPanel profile_panel(const FitProfiles& profiles, std::size_t j) {
  const ConstantProfile& profile = profiles.constants[j];
  const double cap = profile_cap(profiles);
  PlotPanel panel;
  panel.y_title = "sum of squares";
  panel.own_x = true;
  panel.log_x = true;
  panel.frame_height = kProfileFrameHeight;
  panel.x_title = constant_name(profiles, j) + ", " +
                  (j < profiles.labels.size() ? profiles.labels[j] : "") +
                  "; 95 %: " + profile_interval_text(profile);
  panel.level = profiles.threshold;
  PlotSeries curve = profile_curve(profile, cap);
  curve.colour = 0;
  fill_log_axis(curve.x, &panel.x_low, &panel.x_high);
  panel.series.push_back(std::move(curve));

  PlotSeries fitted;
  fitted.name = "fitted value";
  fitted.colour = 0;
  fitted.markers = true;
  fitted.marker_radius = kFittedRadius;
  fitted.x = {profiles.fitted[j]};
  fitted.y = {profiles.sum_of_squares};
  panel.series.push_back(std::move(fitted));

  PlotSeries ends;
  ends.name = "interval ends";
  ends.colour = 1;
  ends.markers = true;
  ends.marker_radius = kEndRadius;
  if (profile.low_bounded) {
    ends.x.push_back(profile.low);
    ends.y.push_back(profiles.threshold);
  }
  if (profile.high_bounded) {
    ends.x.push_back(profile.high);
    ends.y.push_back(profiles.threshold);
  }
  panel.series.push_back(std::move(ends));
  return panel;
}

}  // namespace

std::string profile_plot_file_name(const std::string& plot_file_name) {
  return plot_file_name_beside(plot_file_name, "-profiles");
}

bool profile_plot_wanted() {
  return !plot_request.file_name.empty() && fit_options.profile && problem.run_mode == kFitMode;
}

void check_profile_plot_name(const char* problem_file_name) {
  if (!profile_plot_wanted())
    return;
  const std::string name = profile_plot_file_name(plot_request.file_name);
  refuse_run_file_name(kProfilePlotKind, name, problem_file_name, plot_request.file_name,
                       fit_options.report_file_name);
  if (!sensitivities_file_name.empty() && same_file(name, sensitivities_file_name)) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: could not use %s file %s: it is also the sensitivities file\n",
                 kProfilePlotKind, name.c_str());
    throw FatalExit{1};
  }
}

void check_profile_plot_file() {
  if (profile_plot_wanted())
    check_whole_file_writable(kProfilePlotKind, profile_plot_file_name(plot_request.file_name));
}

PlotFigure profile_figure(const FitProfiles& profiles) {
  PlotFigure figure;
  figure.title = "Profiles";
  figure.width = kProfileWidth;
  figure.x_title.clear();  // each panel has its own
  figure.description =
      "profiles: each constant held at values on a grid, the other constants fitted again; the "
      "threshold is the sum of squares at the minimum plus chi2(1, 0.95) s^2";
  if (!profiles.done) {
    figure.notes.push_back(profiles.reason.empty() ? "no profiles were made"
                                                   : "no profiles: " + profiles.reason);
    return figure;
  }
  figure.notes.push_back(
      "each constant held, the others fitted again; dashed: the 95 % threshold " +
      format_real(profiles.threshold));
  figure.notes.push_back("dots: the fitted value and the interval's ends");
  // Every panel on the same sum-of-squares axis: from the lowest sum of any profile (below the
  // minimum where a refit found a lower one) up to the rise shown.
  AxisRequest y;
  y.data_low = profiles.sum_of_squares;
  y.data_high = profile_cap(profiles);
  for (std::size_t j = 0; j < profiles.constants.size(); ++j) {
    const ConstantProfile& profile = profiles.constants[j];
    if (!profile.done || profile.values.empty()) {
      figure.notes.push_back(constant_name(profiles, j) + " not profiled: " + profile.reason);
      continue;
    }
    for (const double sum : profile.sums)
      y.data_low = std::isfinite(sum) && sum < y.data_low ? sum : y.data_low;
    figure.panels.push_back(profile_panel(profiles, j));
  }
  if (std::isfinite(y.data_high) && std::isfinite(y.data_low)) {
    const Axis axis = choose_axis(y);
    for (PlotPanel& panel : figure.panels) {
      panel.y_low = axis.low;
      panel.y_high = axis.high;
    }
  }
  return figure;
}

bool write_profile_plot() {
  if (!profile_plot_wanted())
    return true;
  const std::string name = profile_plot_file_name(plot_request.file_name);
  PlotFigure figure = profile_figure(last_fit_profiles());
  const PlotFigure frame = figure_frame();
  if (!frame.title.empty())
    figure.title += ": " + frame.title;
  if (plot_request.width > 0) {
    figure.width = plot_request.width;
    figure.height = plot_request.height;
  }
  // The title on one line within the width (a bold character is about 8.5 units wide).
  figure.title = clean_text(figure.title, static_cast<std::size_t>((figure.width - 20) / 8.5));
  return write_figure_file(kProfilePlotKind, name, figure);
}
