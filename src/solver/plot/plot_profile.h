// plot_profile.h — the picture of a fit's profiles (--profile with --plot): one small panel per
// constant, the profiled sum of squares (the other constants fitted again) against the constant
// on a log axis, with the 95 % threshold, the fitted value and the interval's ends. A figure of
// the plot layer (plot_figure.h), so it is drawn in the main picture's format: SVG, PNG or PDF.
#ifndef TARVO_PLOT_PROFILE_H
#define TARVO_PLOT_PROFILE_H

#include <string>

#include "solver/fit/fit_profile.h"
#include "solver/plot/plot_figure.h"

// The kind of file in messages ("could not write profiles plot file NAME: ...").
constexpr char kProfilePlotKind[] = "profiles plot";

// The profiles' picture beside the plot file: "NAME.EXT" gives "NAME-profiles.EXT" (the same
// extension, so the same format); a name whose last component has no extension gets
// "-profiles" appended.
std::string profile_plot_file_name(const std::string& plot_file_name);

// Whether the run draws the profiles' picture: a fit with --profile and --plot.
bool profile_plot_wanted();

// Refuses, when the run draws it, a profiles' picture that is one of the run's other files: the
// problem, mechanism, parameters, initial values, observations, output, trace, plot, report and
// sensitivities files, and a global fit's experiments file and each experiment's inputs and
// output ("tarvo: could not use profiles plot file NAME: it is also the KIND file" on standard
// error, FatalExit(1)). Call with the other name checks, before anything is written.
void check_profile_plot_name(const char* problem_file_name);

// Checks, before any integration and after check_plot_file, that the profiles' picture can be
// written when the run draws it (check_whole_file_writable); ends the run otherwise.
void check_profile_plot_file();

// The figure: one panel per profiled constant (top to bottom, each with its own log x axis),
// notes under the title for the threshold and for constants without a profile. The rise shown
// above the minimum is at most kProfileRiseShown times the threshold's; the curve is cut where
// it passes that level (interpolated on the constant's logarithm).
PlotFigure profile_figure(const FitProfiles& profiles);
constexpr double kProfileRiseShown = 3.0;
constexpr double kProfileWidth = 640;
constexpr double kProfileFrameHeight = 170;

// After a fit with --profile and --plot: writes the profiles' picture (whole, or not at all).
// Returns false after a diagnostic on standard error when it cannot be written; true otherwise,
// also when no picture is wanted.
bool write_profile_plot();

#endif
