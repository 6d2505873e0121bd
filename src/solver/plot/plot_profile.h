// plot_profile.h — the picture of a fit's profiles (--profile with --plot): one small panel per
// constant, the rise of the profiled sum of squares over its minimum against the constant on a
// log axis, with the 95 % threshold, the fitted value and the interval's ends.
#ifndef TARVO_PLOT_PROFILE_H
#define TARVO_PLOT_PROFILE_H

#include <string>

#include "solver/fit/fit_profile.h"

// The profiles' picture beside the plot file: "NAME.svg" gives "NAME-profiles.svg", any other
// name gets "-profiles.svg" appended.
std::string profile_plot_file_name(const std::string& plot_file_name);

// The profiles as an SVG document (panels in rows of three).
std::string render_profile_svg(const FitProfiles& profiles);

// After a fit with --profile and --plot: writes the profiles' picture (whole, or not at all).
// Returns false after a diagnostic on standard error when it cannot be written; true otherwise,
// also when there is nothing to draw.
bool write_profile_plot();

#endif
