// plot.h — pictures of a run: the concentrations of a simulation against time, or a fit's
// observations, model curves (with their confidence band on request) and weighted residuals, as
// SVG, PNG or PDF by the file's extension.
// The curves come from an integration of the plot's own, one internal step at a time
// (plot_trajectory.h), so that transients too short for the output grid show, above all on a log
// time axis; the figures (plot_figure.h) are drawn on shared axes (plot_axes.h) by the SVG writer
// (plot_svg.h) or cairo (plot_cairo.h). The options are read in plot_options.h.
#ifndef TARVO_PLOT_H
#define TARVO_PLOT_H

#include <string>
#include <vector>

#include "solver/plot/plot_figure.h"
#include "solver/plot/plot_options.h"

// Checks, before any integration, that the plot file can be written (check_whole_file_writable:
// no directory, a folder that accepts a new file) and, for a PNG or PDF, that cairo can be
// loaded. Ends the run (FatalExit 1, diagnostic on standard error) otherwise. That the plot file
// is none of the run's other files is checked with them (check_output_names). Does nothing
// without --plot. The picture of a fit's profiles beside it is checked in plot_profile.h.
void check_plot_file();

// Checks that every species of --plot-species is a species of the mechanism, and that
// --plot-band comes with a fit; ends the run (FatalExit 1, diagnostic on standard error)
// otherwise. Needs the species list and the run mode.
void check_plot_species();

// Draws the picture of the run just made (simulation or fit, after the fit's final simulation:
// the adjustable constants hold the fitted values) into plot_request.file_name. Prints nothing
// on standard output; says on standard error how many values a log axis left out. Returns false
// after a diagnostic on standard error when the file cannot be written completely (the file is
// written whole through a temporary: an earlier picture of that name stays); true otherwise, also
// when no plot was asked for.
bool write_plot();

// The figure in the given format (SVG text, or a PNG or PDF drawn with cairo) into *bytes.
// Returns false with a one-line reason in *error when cairo cannot make the picture.
bool render_figure(const PlotFigure& figure, PlotFormat format, std::string* bytes,
                   std::string* error);

// Draws the figure in the plot's format and writes it whole to name (write_whole_file); returns
// false after "tarvo: could not write KIND file NAME: REASON" on standard error.
bool write_figure_file(const char* kind, const std::string& name, const PlotFigure& figure);

// The figures write_plot draws, for the tests: the run's picture as asked for by plot_request,
// with the notes to print under its title and on standard error.
PlotFigure simulation_figure(std::vector<std::string>* warnings);
PlotFigure fit_figure(std::vector<std::string>* warnings);
// A global fit's picture (plot_experiments.cpp): one panel per experiment, its columns' model
// curves at the fitted values and its observations as markers.
PlotFigure experiments_figure(std::vector<std::string>* warnings);
// The figure's frame as the request asks: title, size, x axis kind, limits and title.
PlotFigure figure_frame();

// The first recorded time after the start at which a curve shows change on its axis: its value
// differs from its value at the start by more than kVisibleChange of the curve's own span (in
// log10 on a log axis), or becomes drawable after a start the axis cannot show. Infinity when
// no curve changes. Times and values[s][i] (curve s at times[i]) as recorded.
double first_visible_change(const std::vector<double>& times,
                            const std::vector<std::vector<double>>& values, bool log_y);
constexpr double kVisibleChange = 0.01;

#endif
