// plot.h — pictures of a run as self-contained SVG files: the concentrations of a simulation
// against time, or a fit's observations, model curves and weighted residuals.
// The curves come from an integration of the plot's own, one internal step at a time, so that
// transients too short for the output grid show, above all on a log time axis. The writer is
// deterministic: numbers are formatted without the locale, and the same run gives the same bytes.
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

// Checks, before anything is written, that the plot file can be written (an existing file that
// is no directory and may be written, or a new name in a folder that may be written). Ends the
// run (FatalExit 1, diagnostic on standard error) otherwise. That the plot file is none of the
// run's other files is checked with them (check_output_names). Does nothing without --plot.
void check_plot_file();

// Checks that every species of --plot-species is a species of the mechanism; ends the run
// (FatalExit 1, diagnostic on standard error) otherwise. Needs the species list.
void check_plot_species();

// Draws the picture of the run just made (simulation or fit, after the fit's final simulation:
// the adjustable constants hold the fitted values) into plot_request.file_name. Prints nothing
// on standard output; says on standard error how many values a log axis left out. Returns false
// after a diagnostic on standard error when the file cannot be written completely (what was
// written of it is removed); true otherwise, also when no plot was asked for.
bool write_plot();

// ---- The parts of the picture, for write_plot and the tests ----

// One curve or set of markers of a panel, in data coordinates.
struct PlotSeries {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;
  int colour = 0;        // palette entry
  bool markers = false;  // drawn as markers (observations, residuals) instead of a line
};

// One panel: a frame with its axes, sharing the time axis with the other panels.
struct PlotPanel {
  std::string y_title;
  bool log_y = false;
  bool zero_line = false;  // a horizontal line at y = 0 (the residual panel)
  std::vector<PlotSeries> series;
};

struct PlotFigure {
  std::string title;
  std::string description;  // what the curves are made of (the document's desc element)
  std::string x_title = "time";
  bool log_x = false;
  std::vector<PlotPanel> panels;    // top to bottom
  std::vector<std::string> notes;   // lines printed under the title
  std::vector<std::string> legend;  // entries in order; entry i has palette colour i
  bool legend_markers = false;      // the legend shows a marker beside each line
};

// Counts of the values a figure cannot show.
struct LeftOut {
  int non_positive = 0;  // points with a coordinate <= 0 on a log axis
  int not_finite = 0;    // points with a NaN or infinite coordinate
};

// The points of the figure that cannot be drawn (counted per point, once even when both
// coordinates fail).
LeftOut count_left_out(const PlotFigure& figure);

// The figure as an SVG document.
std::string render_svg(const PlotFigure& figure);

// The tick values of one axis covering [low, high]: on a linear axis multiples of a step of
// 1, 2 or 5 times a power of ten, the first at or below low and the last at or above high; on a
// log axis the powers of ten from the one at or below low to the one at or above high (both
// must then be positive). Each tick is mantissa * 10^exponent with a whole mantissa, so that
// labels are exact.
struct Tick {
  long long mantissa;
  int exponent;
  double value;
};
std::vector<Tick> choose_ticks(double low, double high, bool log_axis);

// The curves of an integration: times and the state at each time, every species.
struct Trajectory {
  std::vector<double> times;
  std::vector<std::vector<double>> states;  // states[i]: species order, at times[i]
  int step_count = 0;                       // internal steps recorded
  int interpolated_count = 0;               // points interpolated within long steps
  bool failed = false;                      // the integration stopped before t_end
};

// Integrates the program's mechanism from the species' initial concentrations at t0 up to
// t_end, one internal step per Zarn call (ONE_STEP), and records the start, every step and,
// where a step spans more than a small part of the time axis (in log10 t on a log axis), points
// interpolated within it with ZarnDky; the last step is cut at t_end by interpolation. The
// integrator's messages go to standard error. Leaves the species' concentrations at the last
// state recorded.
Trajectory record_trajectory(double t0, double t_end, bool log_time);

// Largest gap between neighbouring recorded points within one step, as a part of the time span
// on a linear time axis and in decades on a log one.
constexpr double kLinearGap = 1.0 / 400.0;
constexpr double kLogGap = 0.02;

#endif
