// plot.cpp — the pictures of a run: the --plot options and their checks, the two figures
// (a simulation's concentrations, a fit's observations, model and weighted residuals) and the
// writing of the file.
#include "solver/plot/plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "solver/fit/fit.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/plot/plot_axes.h"
#include "solver/plot/plot_svg.h"
#include "solver/plot/plot_trajectory.h"
#include "solver/run/output_files.h"
#include "solver/run/simulation.h"
#include "solver/run/whole_file.h"
#include "zarn/zarn.h"

PlotRequest plot_request;

// ---- Options and checks ----

bool parse_plot_scale(const char* text, PlotScale* scale) {
  const struct {
    const char* name;
    PlotScale scale;
  } names[] = {{"lin", PlotScale::kLinear},
               {"logx", PlotScale::kLogX},
               {"logy", PlotScale::kLogY},
               {"loglog", PlotScale::kLogLog}};
  for (const auto& entry : names) {
    if (std::strcmp(text, entry.name) == 0) {
      *scale = entry.scale;
      return true;
    }
  }
  return false;
}

bool parse_plot_species(const char* text, std::vector<std::string>* names, std::string* error) {
  names->clear();
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (current.empty()) {
        *error = "--plot-species has an empty name";
        return false;
      }
      for (const std::string& seen : *names) {
        if (seen == current) {
          *error = "--plot-species names " + current + " twice";
          return false;
        }
      }
      names->push_back(current);
      current.clear();
      if (*p == '\0')
        break;
    } else {
      current.push_back(*p);
    }
  }
  return true;
}

void check_plot_file() {
  const std::string& plot = plot_request.file_name;
  if (plot.empty())
    return;
  check_whole_file_writable("plot", plot);
}

void check_plot_species() {
  for (const std::string& name : plot_request.species) {
    ListNode* found = nullptr;
    if (list_find(problem.species_list, name.c_str(), species_name_compare, &found) != 0)
      fail_silently("--plot-species: %s is not a species of the mechanism", name.c_str());
  }
}

// ---- The figures ----

namespace {

bool log_x_of(PlotScale s) {
  return s == PlotScale::kLogX || s == PlotScale::kLogLog;
}
bool log_y_of(PlotScale s) {
  return s == PlotScale::kLogY || s == PlotScale::kLogLog;
}

// The 0-based position of the species called name in the species list.
int species_position(const std::string& name) {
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
  double tout = t0 + dt;
  for (int k = 2; k <= n; ++k)
    tout = tout + dt;
  return tout;
}

std::string figure_title() {
  return problem.mechanism_title.empty() ? problem.mechanism_file_name : problem.mechanism_title;
}

// One line per species of names from the trajectory.
PlotPanel concentration_panel(const Trajectory& trajectory, const std::vector<std::string>& names,
                              bool log_y) {
  PlotPanel panel;
  panel.y_title = "concentration";
  panel.log_y = log_y;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PlotSeries s;
    s.name = names[i];
    s.colour = static_cast<int>(i);
    const auto k = static_cast<std::size_t>(species_position(names[i]));
    s.x = trajectory.times;
    for (const std::vector<double>& state : trajectory.states)
      s.y.push_back(state[k]);
    panel.series.push_back(std::move(s));
  }
  return panel;
}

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

PlotFigure simulation_figure(std::vector<std::string>* warnings) {
  const bool log_x = log_x_of(plot_request.scale);
  std::vector<std::string> names = plot_request.species;
  if (names.empty()) {
    for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
         node = list_next(problem.species_list, node))
      names.emplace_back(static_cast<const Species*>(node->element)->name);
  }
  const double t_end =
      last_grid_time(problem.point_count, problem.output_interval, problem.start_time);
  const Trajectory trajectory = record_trajectory(problem.start_time, t_end, log_x);

  PlotFigure figure;
  figure.title = figure_title();
  figure.log_x = log_x;
  figure.legend = names;
  figure.panels.push_back(concentration_panel(trajectory, names, log_y_of(plot_request.scale)));
  figure.description = trajectory_description(trajectory);
  const std::string note = trajectory_note(trajectory);
  if (!note.empty())
    warnings->push_back(note);
  return figure;
}

PlotFigure fit_figure(std::vector<std::string>* warnings) {
  const bool log_x = log_x_of(plot_request.scale);
  const ObservationColumn* time_column = nullptr;
  std::vector<const ObservationColumn*> observed;
  for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node)) {
    const auto* column = static_cast<const ObservationColumn*>(node->element);
    if (column->name == "TIME") {
      if (time_column == nullptr)
        time_column = column;
    } else {
      observed.push_back(column);
    }
  }
  std::vector<std::string> names = plot_request.species;
  if (names.empty()) {
    for (const ObservationColumn* column : observed) {
      bool seen = false;
      for (const std::string& name : names)
        seen = seen || name == column->name;
      if (!seen)
        names.push_back(column->name);
    }
  }
  const auto colour_index = [&names](const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name)
        return static_cast<int>(i);
    return -1;
  };

  // The model curves span the grid of the final simulation and every observation time.
  double t_end = last_grid_time(problem.point_count, problem.output_interval, problem.start_time);
  for (int r = 0; time_column != nullptr && r < problem.observation_count; ++r) {
    const double t = time_column->values[static_cast<std::size_t>(r)];
    if (t > t_end)
      t_end = t;
  }
  const Trajectory trajectory = record_trajectory(problem.start_time, t_end, log_x);

  PlotFigure figure;
  figure.title = figure_title();
  figure.log_x = log_x;
  figure.legend = names;
  figure.legend_markers = true;
  PlotPanel model = concentration_panel(trajectory, names, log_y_of(plot_request.scale));
  for (const ObservationColumn* column : observed) {
    const int c = colour_index(column->name);
    if (c < 0 || time_column == nullptr)
      continue;
    PlotSeries s;
    s.name = column->name + " observed";
    s.colour = c;
    s.markers = true;
    for (int r = 0; r < problem.observation_count; ++r) {
      s.x.push_back(time_column->values[static_cast<std::size_t>(r)]);
      s.y.push_back(column->values[static_cast<std::size_t>(r)]);
    }
    model.series.push_back(std::move(s));
  }
  figure.panels.push_back(std::move(model));

  // The weighted residuals of the fitted constants, from the fit's own objective.
  std::vector<double> k(static_cast<std::size_t>(problem.adjustable_count));
  get_adjustable_constants(problem.reaction_list, k.data());
  std::vector<FitResidual> residuals;
  if (!fit_residuals(k.data(), &residuals))
    warnings->push_back("the residuals stop where the integration at the fitted constants failed");
  PlotPanel residual_panel;
  residual_panel.y_title = "weighted residual";
  residual_panel.zero_line = true;
  for (const ObservationColumn* column : observed) {
    const int c = colour_index(column->name);
    if (c < 0)
      continue;
    PlotSeries s;
    s.name = column->name + " residual";
    s.colour = c;
    s.markers = true;
    for (const FitResidual& r : residuals) {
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

}  // namespace

bool write_plot() {
  if (plot_request.file_name.empty())
    return true;
  const char* name = plot_request.file_name.c_str();
  std::vector<std::string> warnings;
  PlotFigure figure;
  {
    // The plot's integrations speak on standard error and leave the trace alone.
    QuietKineticsIntegrators quiet;
    figure = problem.run_mode == kFitMode ? fit_figure(&warnings) : simulation_figure(&warnings);
  }
  const LeftOut left_out = count_left_out(figure);
  if (left_out.non_positive > 0) {
    warnings.insert(warnings.begin(),
                    std::to_string(left_out.non_positive) +
                        (left_out.non_positive == 1 ? " point" : " points") +
                        " with a value of zero or below left out of the log scale");
  }
  if (left_out.not_finite > 0) {
    warnings.insert(warnings.begin(), std::to_string(left_out.not_finite) +
                                          (left_out.not_finite == 1 ? " point" : " points") +
                                          " with a value that is not a finite number left out");
  }
  figure.notes = warnings;
  const std::string svg = render_svg(figure);

  if (!write_whole_file("plot", name, svg))
    return false;
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "tarvo: plot %s: %s\n", name, warning.c_str());
  return true;
}
