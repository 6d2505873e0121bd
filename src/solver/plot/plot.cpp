// plot.cpp — the pictures of a run: the checks of the plot request, the two figures (a
// simulation's concentrations, a fit's observations, model, band and weighted residuals) and the
// writing of the file.
#include "solver/plot/plot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "solver/fit/fit.h"
#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"
#include "solver/kinetics/kinetics.h"
#include "solver/plot/plot_band.h"
#include "solver/plot/plot_cairo.h"
#include "solver/plot/plot_svg.h"
#include "solver/plot/plot_trajectory.h"
#include "solver/run/output_files.h"
#include "solver/run/simulation.h"
#include "solver/run/whole_file.h"

// ---- Checks ----

void check_plot_file() {
  const std::string& plot = plot_request.file_name;
  if (plot.empty())
    return;
  check_whole_file_writable("plot", plot);
  std::string reason;
  // SVG text is made without cairo, so the probe runs for the other two formats alone; its reason
  // goes into the diagnostic before any integration time is spent.
  if (plot_request.format != PlotFormat::kSvg && !cairo_available(&reason))
    fail_silently("could not write plot file %s: %s", plot.c_str(), reason.c_str());
}

// Looks up each requested name in the species list, with a non-zero list_find result meaning no
// match. concentration_panel relies on this: it uses species_position of the same names as an
// index into the recorded states without testing for -1.
void check_plot_species() {
  for (const std::vector<std::string>& group : plot_request.species_groups) {
    for (const std::string& name : group) {
      ListNode* found = nullptr;
      if (list_find(problem.species_list, name.c_str(), species_name_compare, &found) != 0)
        fail_silently("--plot-species: %s is not a species of the mechanism", name.c_str());
    }
  }
  if (plot_request.band && problem.run_mode != kFitMode)
    fail_silently("--plot-band needs a fit: it shades the fitted model's confidence band");
}

// ---- The figures ----

double first_visible_change(const std::vector<double>& times,
                            const std::vector<std::vector<double>>& values, bool log_y) {
  // Infinity means no change found yet. It doubles as the upper bound of the search below, so the
  // result is the earliest change over all curves.
  double first = std::numeric_limits<double>::infinity();
  for (const std::vector<double>& v : values) {
    const auto u = [log_y](double y) { return log_y ? std::log10(y) : y; };
    // The first pass finds the curve's span in axis units, log10 on a log axis, from its drawable
    // values alone.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const double y : v) {
      if (axis_usable(y, log_y)) {
        low = u(y) < low ? u(y) : low;
        high = u(y) > high ? u(y) : high;
      }
    }
    // A constant curve has low equal to high, and a curve with no drawable value keeps low at plus
    // infinity and high at minus infinity. Both fail the comparison and are passed over.
    if (!(low < high) || v.empty())
      continue;
    const bool start_shown = axis_usable(v[0], log_y);
    // On a log axis a curve running from 1e-6 to 1e-2 spans 4 decades, so its threshold is 0.04
    // decades, a change by a factor of about 1.1. On a linear axis a span of 5 gives 0.05.
    const double threshold = kVisibleChange * (high - low);
    // Index 0 is the reference value, so the search starts at 1. Times must ascend: the loop stops
    // at the first time that is no earlier than the best one found so far.
    for (std::size_t i = 1; i < v.size() && i < times.size() && times[i] < first; ++i) {
      if (!axis_usable(v[i], log_y))
        continue;
      // When the start cannot be drawn, the first drawable value counts as the change. Testing
      // start_shown first also keeps the logarithm away from a start value of zero or below.
      if (!start_shown || std::fabs(u(v[i]) - u(v[0])) > threshold) {
        first = times[i];
        break;
      }
    }
  }
  return first;
}

namespace {

// The 0-based position of the species called name in the species list.
int species_position(const std::string& name) {
  // The position in list order is also the index of the species in each recorded state and in the
  // absolute tolerances, so the three must keep the same order.
  int k = 0;
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node), ++k) {
    if (name == static_cast<const Species*>(node->element)->name)
      return k;
  }
  return -1;
}

// The last time of the simulation's grid: t0 + dt added n times, as the run adds it.
double last_grid_time(int n, double dt, double t0) {
  if (n <= 0)
    return t0;
  // Repeated addition rounds differently from t0 + n * dt: ten steps of 0.1 from 0 end at
  // 0.9999999999999999, not at 1. Keeping the run's way of adding makes the curves end exactly at
  // its last output time.
  double tout = t0 + dt;
  for (int k = 2; k <= n; ++k)
    tout = tout + dt;
  return tout;
}

// An empty unit leaves the title bare; "time" with the unit "s" becomes "time (s)".
std::string with_unit(const char* title, const std::string& unit) {
  return unit.empty() ? std::string(title) : std::string(title) + " (" + unit + ")";
}

// The panels' species: the groups of --plot-species, else one group of the default names.
std::vector<std::vector<std::string>> panel_groups(const std::vector<std::string>& defaults) {
  if (!plot_request.species_groups.empty())
    return plot_request.species_groups;
  return {defaults};
}

// Every name of the groups once, in order of first appearance: the legend, whose index is
// each species' style.
std::vector<std::string> legend_of(const std::vector<std::vector<std::string>>& groups) {
  // The groups {A, B} and {B, C} give A, B, C, so B keeps style 1 in both panels.
  std::vector<std::string> names;
  for (const auto& group : groups)
    for (const std::string& name : group) {
      bool seen = false;
      for (const std::string& n : names)
        seen = seen || n == name;
      if (!seen)
        names.push_back(name);
    }
  return names;
}

// Returns -1 for a name outside the legend; fit_figure uses that to leave out the residuals of
// species not shown.
int style_of(const std::vector<std::string>& legend, const std::string& name) {
  for (std::size_t i = 0; i < legend.size(); ++i)
    if (legend[i] == name)
      return static_cast<int>(i);
  return -1;
}

// One line per species of names from the trajectory, with the axis the request asks for: log or
// linear from 0, the limits, and on a log axis the floor (the smallest absolute tolerance of
// the panel's species, a given value, or none).
PlotPanel concentration_panel(const Trajectory& trajectory, const std::vector<std::string>& names,
                              const std::vector<std::string>& legend) {
  const PlotRequest& r = plot_request;
  PlotPanel panel;
  panel.y_title = with_unit("concentration", r.concentration_unit);
  panel.log_y = plot_log_y(r.scale);
  panel.from_zero = true;
  panel.y_low = r.y_low;
  panel.y_high = r.y_high;
  // Stays infinite when no species of the panel has a positive tolerance, and the automatic floor
  // is then not set.
  double smallest_tolerance = std::numeric_limits<double>::infinity();
  for (const std::string& name : names) {
    PlotSeries s;
    s.name = name;
    s.colour = style_of(legend, name);
    const auto k = static_cast<std::size_t>(species_position(name));
    // Each curve takes the full list of recorded times, so x and y have equal length and index i
    // means the same time in every curve of the trajectory.
    s.x = trajectory.times;
    for (const std::vector<double>& state : trajectory.states)
      s.y.push_back(state[k]);
    panel.series.push_back(std::move(s));
    // The tolerances may be absent or fewer than the species. A species without an entry, or with
    // a tolerance of zero, does not take part in the minimum.
    if (problem.abstol != nullptr && k < static_cast<std::size_t>(problem.abstol->length)) {
      const double a = problem.abstol->data[k];
      if (a > 0.0 && a < smallest_tolerance)
        smallest_tolerance = a;
    }
  }
  // Tolerances of 1e-6 and 1e-9 in one panel give a floor of 1e-9.
  if (panel.log_y && r.floor == PlotFloor::kAuto && std::isfinite(smallest_tolerance))
    panel.floor = smallest_tolerance;
  // A floor given as a value becomes the lower limit of the axis itself, but a finite lower limit
  // in the request takes precedence over it.
  if (panel.log_y && r.floor == PlotFloor::kValue && !std::isfinite(panel.y_low))
    panel.y_low = r.floor_value;
  return panel;
}

// Reads the last recorded time, so a failed trajectory must still hold at least one time.
std::string trajectory_note(const Trajectory& trajectory) {
  if (!trajectory.failed)
    return "";
  return "the integration for the plot stopped at t = " + format_real(trajectory.times.back()) +
         ", before the end of the run";
}

// Where the points of the curves come from, for the document's description.
std::string trajectory_description(const Trajectory& trajectory) {
  return "curves: " + std::to_string(trajectory.times.size()) + " times recorded (the start, " +
         std::to_string(trajectory.step_count) + " integrator steps, " +
         std::to_string(trajectory.interpolated_count) + " points interpolated within long steps)";
}

// On a log time axis a simulation starts where its curves begin to change.
double simulation_start(const Trajectory& trajectory, const PlotFigure& figure) {
  // Flattens the curves of all panels into one list to compare with the shared times. The panels
  // must already be filled, and they share one kind of y axis because each takes it from the same
  // request.
  std::vector<std::vector<double>> values;
  bool log_y = false;
  for (const PlotPanel& panel : figure.panels) {
    log_y = panel.log_y;
    for (const PlotSeries& s : panel.series)
      values.push_back(s.y);
  }
  const double t = first_visible_change(trajectory.times, values, log_y);
  return std::isfinite(t) ? t : kNoLimit;
}

}  // namespace

// The figure's frame as the request asks: title, size, x axis kind, limits and title.
PlotFigure figure_frame() {
  // A title given in the request is used even when it is empty; otherwise the mechanism's title is
  // taken, and its file name when that is empty.
  const PlotRequest& r = plot_request;
  PlotFigure figure;
  figure.title = r.title_given                     ? r.title
                 : problem.mechanism_title.empty() ? problem.mechanism_file_name
                                                   : problem.mechanism_title;
  figure.width = r.width;
  figure.height = r.height;
  figure.log_x = plot_log_x(r.scale);
  figure.x_low = r.x_low;
  figure.x_high = r.x_high;
  figure.x_title = with_unit("time", r.time_unit);
  return figure;
}

// Integrates once and cuts every panel from that one trajectory, so a species shown in two panels
// has the same points in both.
PlotFigure simulation_figure(std::vector<std::string>* warnings) {
  const std::vector<std::string> all = species_names(problem.species_list);
  const auto groups = panel_groups(all);
  PlotFigure figure = figure_frame();
  const double t_end =
      last_grid_time(problem.point_count, problem.output_interval, problem.start_time);
  const Trajectory trajectory = record_trajectory(problem.start_time, t_end, figure.log_x);

  // The legend must exist before the panels, since concentration_panel looks up each curve's style
  // in it.
  figure.legend = legend_of(groups);
  for (const auto& group : groups)
    figure.panels.push_back(concentration_panel(trajectory, group, figure.legend));
  // Runs after the loop above because the start is found from the curves already in the panels.
  if (figure.log_x)
    figure.x_start = simulation_start(trajectory, figure);
  figure.description = trajectory_description(trajectory);
  const std::string note = trajectory_note(trajectory);
  if (!note.empty())
    warnings->push_back(note);
  return figure;
}

// Builds one panel per species group, with model curves from a single trajectory, observations as
// markers and an optional band, then adds one residual panel for all groups. The legend fixes the
// style index that curves, markers, bands and residuals share.
PlotFigure fit_figure(std::vector<std::string>* warnings) {
  const ObservationColumn* time_column = nullptr;
  std::vector<const ObservationColumn*> observed;
  for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node)) {
    const auto* column = static_cast<const ObservationColumn*>(node->element);
    // The first TIME column gives the x values; a further one is neither used as time nor treated
    // as an observed species.
    if (column->name == "TIME") {
      if (time_column == nullptr)
        time_column = column;
    } else {
      observed.push_back(column);
    }
  }
  std::vector<std::string> observed_names;
  for (const ObservationColumn* column : observed)
    observed_names.push_back(column->name);
  // Passing the column names through legend_of drops repeats, so a species observed in two columns
  // gets one model curve while both columns still add their markers.
  const auto groups = panel_groups(legend_of({observed_names}));
  PlotFigure figure = figure_frame();
  figure.legend = legend_of(groups);
  figure.legend_markers = true;

  // The model curves span the grid of the final simulation and every observation time.
  double t_end = last_grid_time(problem.point_count, problem.output_interval, problem.start_time);
  double first_observation = std::numeric_limits<double>::infinity();
  for (int r = 0; time_column != nullptr && r < problem.observation_count; ++r) {
    const double t = time_column->values[static_cast<std::size_t>(r)];
    if (t > t_end)
      t_end = t;
    // Times of zero or below have no place on a log axis. Observations at 0, 0.5 and 2 give 0.5,
    // and the axis then starts at 0.05.
    if (t > 0.0 && t < first_observation)
      first_observation = t;
  }
  const Trajectory trajectory = record_trajectory(problem.start_time, t_end, figure.log_x);
  // On a log time axis a fit starts a decade below its first observation.
  if (figure.log_x && std::isfinite(first_observation))
    figure.x_start = first_observation / 10.0;

  ModelBand band;
  if (plot_request.band) {
    // The positions follow legend order, so the band's half widths can be read below by style
    // index first and recorded time second.
    std::vector<int> positions;
    for (const std::string& name : figure.legend)
      positions.push_back(species_position(name));
    band = fit_model_band(trajectory.times, positions);
    // A band that cannot be computed does not stop the picture: the curves are drawn without it
    // and the reason becomes a note.
    if (!band.available)
      warnings->push_back("no confidence band: " + band.reason);
  }

  for (const auto& group : groups) {
    PlotPanel panel = concentration_panel(trajectory, group, figure.legend);
    for (const ObservationColumn* column : observed) {
      const int c = style_of(figure.legend, column->name);
      bool in_group = false;
      for (const std::string& name : group)
        in_group = in_group || name == column->name;
      // A column whose species belongs to another group is left for that group's panel. Without a
      // time column there are no x values, so no markers are drawn at all.
      if (!in_group || time_column == nullptr)
        continue;
      PlotSeries s;
      s.name = column->name + " observed";
      s.colour = c;
      s.markers = true;
      for (int r = 0; r < problem.observation_count; ++r) {
        s.x.push_back(time_column->values[static_cast<std::size_t>(r)]);
        s.y.push_back(column->values[static_cast<std::size_t>(r)]);
      }
      panel.series.push_back(std::move(s));
    }
    if (band.available) {
      for (const PlotSeries& s : std::vector<PlotSeries>(panel.series)) {
        // Observed series hold no model values and have their own x values, so only the model
        // curves get a band.
        if (s.markers)
          continue;
        const auto c = static_cast<std::size_t>(s.colour);
        PlotBand b;
        b.name = s.name + " band";
        b.colour = s.colour;
        b.x = s.x;
        // The band is symmetric about the curve and is not cut at zero: a value of 0.2 with a half
        // width of 0.3 runs from -0.1 to 0.5.
        for (std::size_t i = 0; i < s.y.size(); ++i) {
          b.lower.push_back(s.y[i] - band.half_width[c][i]);
          b.upper.push_back(s.y[i] + band.half_width[c][i]);
        }
        panel.bands.push_back(std::move(b));
      }
    }
    figure.panels.push_back(std::move(panel));
  }

  // The weighted residuals of the fitted constants, from the fit's own objective; with the band,
  // each column's markers sized by its weight (area in proportion, the largest weight full size).
  const std::vector<double> k = current_fit_quantities();
  // When the integration fails, the residuals collected up to then are still drawn and a warning
  // says so.
  std::vector<FitResidual> residuals;
  if (!fit_residuals(k.data(), &residuals))
    warnings->push_back("the residuals stop where the integration at the fitted constants failed");
  // Taken over every observed column, including those outside the legend, so marker sizes do not
  // depend on which species are shown. It stays zero when all weights are zero, which the test
  // before the division below relies on.
  double largest_weight = 0.0;
  for (const ObservationColumn* column : observed)
    largest_weight =
        std::fabs(column->weight) > largest_weight ? std::fabs(column->weight) : largest_weight;
  PlotPanel residual_panel;
  residual_panel.y_title = "weighted residual";
  residual_panel.zero_line = true;
  for (const ObservationColumn* column : observed) {
    const int c = style_of(figure.legend, column->name);
    if (c < 0)
      continue;
    PlotSeries s;
    s.name = column->name + " residual";
    s.colour = c;
    s.markers = true;
    if (plot_request.band && largest_weight > 0.0) {
      // The square root makes the area follow the weight: weights 4 and 1 give shares 1 and 0.5,
      // so the second marker has half the radius and a quarter of the area. The lower bound of 0.3
      // keeps markers visible for weights under 0.09 of the largest, zero included.
      const double share = std::sqrt(std::fabs(column->weight) / largest_weight);
      s.marker_radius = kMarkerRadius * (share > 0.3 ? share : 0.3);
    }
    for (const FitResidual& r : residuals) {
      // Matching by column address rather than by name keeps the residuals of two columns for the
      // same species apart.
      if (r.column == column) {
        s.x.push_back(r.time);
        s.y.push_back(r.weighted_residual);
      }
    }
    residual_panel.series.push_back(std::move(s));
  }
  figure.panels.push_back(std::move(residual_panel));
  figure.description = trajectory_description(trajectory);
  const std::string note = trajectory_note(trajectory);
  if (!note.empty())
    warnings->push_back(note);
  return figure;
}

bool render_figure(const PlotFigure& figure, PlotFormat format, std::string* bytes,
                   std::string* error) {
  // The SVG branch cannot report failure and leaves *error untouched; only the cairo branch can
  // return false.
  if (format == PlotFormat::kSvg) {
    *bytes = render_svg(figure);
    return true;
  }
  return render_cairo(figure, format == PlotFormat::kPng ? CairoFormat::kPng : CairoFormat::kPdf,
                      bytes, error);
}

bool write_figure_file(const char* kind, const std::string& name, const PlotFigure& figure) {
  std::string bytes;
  std::string reason;
  if (!render_figure(figure, plot_request.format, &bytes, &reason)) {
    // Pushes out buffered standard output first, so the diagnostic does not appear ahead of text
    // printed earlier when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: could not write %s file %s: %s\n", kind, name.c_str(),
                 reason.c_str());
    return false;
  }
  // Reached only after the whole picture has been rendered in memory, so a rendering failure does
  // not touch a file of that name.
  return write_whole_file(kind, name, bytes);
}

bool write_plot() {
  if (plot_request.file_name.empty())
    return true;
  const char* name = plot_request.file_name.c_str();
  std::vector<std::string> warnings;
  PlotFigure figure;
  {
    // The plot's integrations speak on standard error and leave the trace alone.
    QuietKineticsIntegrators quiet;
    // Only a fit can reach the last two cases, and experiments select the global fit's picture.
    // The choice stays inside this block because the figure functions integrate, and quiet lasts
    // only to the closing brace.
    figure = problem.run_mode != kFitMode ? simulation_figure(&warnings)
             : experiments_given()        ? experiments_figure(&warnings)
                                          : fit_figure(&warnings);
  }
  // Counts over the finished figure, so it must follow the block above.
  const LeftOut left_out = count_left_out(figure);
  if (left_out.non_positive > 0) {
    warnings.insert(warnings.begin(),
                    std::to_string(left_out.non_positive) +
                        (left_out.non_positive == 1 ? " point" : " points") +
                        " with a value of zero or below left out of the log scale");
  }
  // Inserted at the front after the message on non-positive values, so this one comes first, then
  // that one, then the figure's own warnings.
  if (left_out.not_finite > 0) {
    warnings.insert(warnings.begin(), std::to_string(left_out.not_finite) +
                                          (left_out.not_finite == 1 ? " point" : " points") +
                                          " with a value that is not a finite number left out");
  }
  // Must precede rendering, as the notes are drawn as part of the picture.
  figure.notes = warnings;
  std::string bytes;
  std::string reason;
  if (!render_figure(figure, plot_request.format, &bytes, &reason)) {
    std::fprintf(stderr, "tarvo: could not write plot file %s: %s\n", name, reason.c_str());
    return false;
  }

  // The warnings are printed only once the file is written, so a failed write is not followed by
  // remarks on a picture that was not made.
  if (!write_whole_file("plot", name, bytes))
    return false;
  // What was left out is noted in the picture; on standard error it is a warning like any other.
  if (warnings_enabled) {
    for (const std::string& warning : warnings)
      std::fprintf(stderr, "tarvo: plot %s: %s\n", name, warning.c_str());
  }
  return true;
}
