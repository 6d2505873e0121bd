// plot_sensitivity.h — the heat map of the normalised sensitivity coefficients
// (--plot-sensitivities with --sensitivities=FILE and --plot): |d ln y_i / d ln k_r| at the end
// time, species as rows, reactions as columns, on a sequential colour scale; a species below its
// absolute tolerance has no coefficient and its cells are grey and hatched. A figure of the plot
// layer (plot_figure.h), so it is drawn in the main picture's format: SVG, PNG or PDF.
#ifndef TARVO_PLOT_SENSITIVITY_H
#define TARVO_PLOT_SENSITIVITY_H

#include <string>

#include "solver/plot/plot_figure.h"
#include "solver/run/sensitivity.h"

// The kind of file in messages ("could not write sensitivities plot file NAME: ...").
constexpr char kSensitivityPlotKind[] = "sensitivities plot";

// The heat map's file beside the plot file: "NAME.EXT" gives "NAME-sensitivities.EXT".
std::string sensitivity_plot_file_name(const std::string& plot_file_name);

// Whether the run draws the heat map: --plot-sensitivities (which needs --plot and
// --sensitivities=FILE, checked with the plot options).
bool sensitivity_plot_wanted();

// Refuses, when the run draws it, a heat map that is one of the run's other files: the problem,
// mechanism, parameters, initial values, observations, output, trace, plot, report,
// sensitivities and profiles plot files, and a global fit's experiments files ("tarvo: could not
// use sensitivities plot file NAME: it is also the KIND file" on standard error, FatalExit(1)).
// Call with the other name checks, before anything is written.
void check_sensitivity_plot_name(const char* problem_file_name);

// Checks, before any integration, that the heat map can be written when the run draws it
// (check_whole_file_writable); ends the run otherwise.
void check_sensitivity_plot_file();

// The figure of a coefficient table: the last time's |coefficient| per species and reaction
// (columns labelled "r: A + B --> C" by the reaction's number in the mechanism).
PlotFigure sensitivity_figure(const SensitivityResult& result);

// After write_sensitivities: writes the heat map of its table (whole, or not at all). Returns
// false after a diagnostic on standard error when it cannot be written; true otherwise, also
// when no heat map is wanted.
bool write_sensitivity_plot();

#endif
