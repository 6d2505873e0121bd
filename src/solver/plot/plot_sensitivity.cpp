// plot_sensitivity.cpp — the heat map of the sensitivity coefficients at the end time, a figure
// of the plot layer written beside the main picture in its format.
#include "solver/plot/plot_sensitivity.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "solver/fit/fit_options.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/plot/plot.h"
#include "solver/plot/plot_profile.h"
#include "solver/run/output_files.h"
#include "solver/run/whole_file.h"

// The name checks, the writability check and the write all derive the name here, so they speak of
// the same file.
std::string sensitivity_plot_file_name(const std::string& plot_file_name) {
  return plot_file_name_beside(plot_file_name, "-sensitivities");
}

bool sensitivity_plot_wanted() {
  // The last condition matters to the code below: the name check compares against
  // sensitivities_file_name and relies on its not being empty.
  return plot_request.sensitivities && !plot_request.file_name.empty() &&
         !sensitivities_file_name.empty();
}

// The files common to every run go to refuse_run_file_name, with the report file named only in fit
// mode and passed as an empty name otherwise. The two files compared further down are this
// picture's own additions.
void check_sensitivity_plot_name(const char* problem_file_name) {
  if (!sensitivity_plot_wanted())
    return;
  const std::string name = sensitivity_plot_file_name(plot_request.file_name);
  refuse_run_file_name(kSensitivityPlotKind, name, problem_file_name, plot_request.file_name,
                       problem.run_mode == kFitMode ? fit_options.report_file_name : "");
  const auto refuse_if = [&name](bool same, const char* kind) {
    if (!same)
      return;
    // Buffered standard output goes first, so the message follows what the run has already printed
    // when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: could not use %s file %s: it is also the %s file\n",
                 kSensitivityPlotKind, name.c_str(), kind);
    throw FatalExit{1};
  };
  refuse_if(same_file(name, sensitivities_file_name), "sensitivities");
  // The profiles' picture counts only in a run that draws it; otherwise its derived name is no
  // obstacle.
  refuse_if(
      profile_plot_wanted() && same_file(name, profile_plot_file_name(plot_request.file_name)),
      kProfilePlotKind);
}

void check_sensitivity_plot_file() {
  if (sensitivity_plot_wanted())
    check_whole_file_writable(kSensitivityPlotKind,
                              sensitivity_plot_file_name(plot_request.file_name));
}

PlotFigure sensitivity_figure(const SensitivityResult& result) {
  const SensitivityTable& table = result.table;
  PlotFigure figure;
  figure.x_title.clear();
  figure.description =
      "normalised sensitivity coefficients |d ln y / d ln k| at the end time, species as rows, "
      "reactions as columns";
  // Must come before the index of the last time is taken: with no times, size() - 1 would wrap
  // round to a huge unsigned value.
  if (table.times.empty()) {
    figure.title = "Sensitivities";
    figure.notes.push_back("no coefficients were computed");
    return figure;
  }
  const std::size_t last = table.times.size() - 1;
  figure.title = "Sensitivities at t=" + format_real(table.times[last]);
  figure.notes.push_back(table.complete
                             ? "|d ln y / d ln k| at the end time: species (rows), rate constants "
                               "(columns)"
                             : "the integration stopped early: the coefficients where it stopped");
  bool any_missing = false;
  PlotHeatMap& map = figure.heat_map;
  // Values are appended row by row, species outside and reactions inside, so the cell of species i
  // and reaction r lands at i * reactions + r. The row and column labels must keep this order.
  for (int i = 0; i < table.species; ++i) {
    const std::size_t si = static_cast<std::size_t>(i);
    // A species without a name is labelled by its number counted from 1, so the label count still
    // matches the rows.
    map.rows.push_back(si < result.species.size() ? result.species[si] : std::to_string(i + 1));
    for (int r = 0; r < table.reactions; ++r) {
      const double c = table.at(last, i, r);
      // NaN marks a coefficient that does not exist. fabs keeps it NaN, so the cell still reads as
      // missing in the map, while -0.5 and 0.5 both become 0.5.
      any_missing = any_missing || std::isnan(c);
      map.values.push_back(std::fabs(c));
    }
  }
  for (int r = 0; r < table.reactions; ++r) {
    const std::size_t ri = static_cast<std::size_t>(r);
    map.columns.push_back(std::to_string(r + 1) + ": " +
                          (ri < result.reactions.size() ? result.reactions[ri] : std::string()));
  }
  map.scale_title = "|d ln y / d ln k|";
  map.missing_label = "no coefficient";
  figure.notes.push_back(any_missing ? "grey, hatched: below its absolute tolerance, no coefficient"
                                     : "every species above its absolute tolerance");
  return figure;
}

bool write_sensitivity_plot() {
  if (!sensitivity_plot_wanted())
    return true;
  const std::string name = sensitivity_plot_file_name(plot_request.file_name);
  PlotFigure figure = sensitivity_figure(last_sensitivities());
  if (plot_request.width > 0) {
    // A positive width stands for a requested size and brings the height with it; otherwise the
    // figure keeps its own dimensions.
    figure.width = plot_request.width;
    figure.height = plot_request.height;
  }
  // The user's title is put in front and the time stays visible: "Run A" gives "Run A:
  // Sensitivities at t=...".
  if (plot_request.title_given && !plot_request.title.empty())
    figure.title = plot_request.title + ": " + figure.title;
  return write_figure_file(kSensitivityPlotKind, name, figure);
}
