// plot.h — pictures of a run as self-contained SVG files: the concentrations of a simulation
// against time, or a fit's observations, model curves and weighted residuals.
// The curves come from an integration of the plot's own, one internal step at a time
// (plot_trajectory.h), so that transients too short for the output grid show, above all on a log
// time axis; the figures are drawn by the SVG writer (plot_svg.h) on round ticks (plot_axes.h).
#ifndef TARVO_PLOT_H
#define TARVO_PLOT_H

#include <string>
#include <vector>

enum class PlotScale { kLinear, kLogX, kLogY, kLogLog };

// What the command line asked for: --plot=FILE, --plot-species=A,B,C, --plot-scale=...
struct PlotRequest {
  std::string file_name;             // empty: no plot
  std::vector<std::string> species;  // the species to draw, in this order; empty: the default
  bool species_given = false;        // --plot-species was given
  bool scale_given = false;          // --plot-scale was given
  PlotScale scale = PlotScale::kLinear;
};

extern PlotRequest plot_request;

// Reads a --plot-scale value: lin, logx, logy or loglog. False for anything else.
bool parse_plot_scale(const char* text, PlotScale* scale);

// Splits a --plot-species value at commas. False (with *error set to a one-line reason) when a
// name is empty or given twice.
bool parse_plot_species(const char* text, std::vector<std::string>* names, std::string* error);

// Checks, before any integration, that the plot file can be written (check_whole_file_writable:
// no directory, a folder that accepts a new file). Ends the run (FatalExit 1, diagnostic on
// standard error) otherwise. That the plot file is none of the
// run's other files is checked with them (check_output_names). Does nothing without --plot.
void check_plot_file();

// Checks that every species of --plot-species is a species of the mechanism; ends the run
// (FatalExit 1, diagnostic on standard error) otherwise. Needs the species list.
void check_plot_species();

// Draws the picture of the run just made (simulation or fit, after the fit's final simulation:
// the adjustable constants hold the fitted values) into plot_request.file_name. Prints nothing
// on standard output; says on standard error how many values a log axis left out. Returns false
// after a diagnostic on standard error when the file cannot be written completely (the file is
// written whole through a temporary: an earlier picture of that name stays); true otherwise, also
// when no plot was asked for.
bool write_plot();

#endif
