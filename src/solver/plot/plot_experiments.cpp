// plot_experiments.cpp — the picture of a global fit (--experiments): one panel per experiment,
// with the model curves of its observed columns at the fitted values and its observations.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "solver/input/experiments.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/plot/plot.h"
#include "solver/plot/plot_trajectory.h"

namespace {

// The last time of an experiment's final simulation: its start plus its interval added its
// number of steps times, as the run adds it.
double grid_end(const LoadedExperiment& e) {
  double t = e.start_time;
  for (int k = 1; k <= e.point_count; ++k)
    t = k == 1 ? e.start_time + e.output_interval : t + e.output_interval;
  return t;
}

// Swaps initial (species order) with the species' initial concentrations and abstol with the
// program's absolute tolerances: the plot's integration starts from those.
void swap_start(std::vector<double>* initial, std::vector<double>* abstol) {
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    auto* s = static_cast<Species*>(node->element);
    std::swap(s->initial_concentration, (*initial)[static_cast<std::size_t>(s->index - 1)]);
  }
  for (std::size_t j = 0; j < abstol->size(); ++j)
    std::swap(problem.abstol->data[j], (*abstol)[j]);
}

}  // namespace

PlotFigure experiments_figure(std::vector<std::string>* warnings) {
  const ExperimentSet& set = experiment_set;
  PlotFigure figure = figure_frame();
  figure.legend_markers = true;
  // One legend entry per column name, in order of first appearance over the experiments.
  for (const LoadedExperiment& e : set.experiments) {
    for (const MeasuredColumn& column : e.columns) {
      bool seen = false;
      for (const std::string& name : figure.legend)
        seen = seen || name == column.name;
      if (!seen)
        figure.legend.push_back(column.name);
    }
  }
  if (plot_request.band)
    warnings->push_back("no confidence band in a fit of several experiments");
  const std::vector<double>& k = set.fitted;
  int points = 0;
  for (const LoadedExperiment& e : set.experiments) {
    double t_end = grid_end(e);
    for (const double t : e.times)
      t_end = t > t_end ? t : t_end;
    std::vector<double> initial = e.initial;
    for (const auto& [species, quantity] : e.fitted_initial)
      initial[static_cast<std::size_t>(species)] = k[static_cast<std::size_t>(quantity)];
    std::vector<double> abstol = e.abstol;
    swap_start(&initial, &abstol);
    const Trajectory trajectory = record_trajectory(e.start_time, t_end, figure.log_x);
    swap_start(&initial, &abstol);
    points += static_cast<int>(trajectory.times.size());
    if (trajectory.failed)
      warnings->push_back(
          "the integration of experiment " + e.name +
          " for the plot stopped at t = " + std::to_string(trajectory.times.back()));

    PlotPanel panel;
    panel.y_title = "experiment " + e.name;
    panel.log_y = plot_log_y(plot_request.scale);
    panel.from_zero = true;
    for (const MeasuredColumn& column : e.columns) {
      int colour = 0;
      for (std::size_t i = 0; i < figure.legend.size(); ++i)
        if (figure.legend[i] == column.name)
          colour = static_cast<int>(i);
      PlotSeries model;
      model.name = column.name;
      model.colour = colour;
      model.x = trajectory.times;
      for (const std::vector<double>& state : trajectory.states)
        model.y.push_back(observable_value(column.terms, state.data(), k.data()));
      PlotSeries observed;
      observed.name = column.name + " observed";
      observed.colour = colour;
      observed.markers = true;
      for (std::size_t r = 0; r < e.times.size(); ++r) {
        if (column.row_weights[r] == 0.0)
          continue;  // a missing cell
        observed.x.push_back(e.times[r]);
        observed.y.push_back(column.values[r]);
      }
      panel.series.push_back(std::move(model));
      panel.series.push_back(std::move(observed));
    }
    figure.panels.push_back(std::move(panel));
  }
  figure.description = "curves: " + std::to_string(points) + " times recorded over " +
                       std::to_string(set.experiments.size()) +
                       " experiments, each integrated from its own fitted starting state";
  return figure;
}
