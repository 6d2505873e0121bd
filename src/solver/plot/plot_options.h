// plot_options.h — what the command line asks of the picture (--plot and the --plot-... options)
// and the readers of those options. Every bad value is refused here, before the run, with a
// one-line reason.
#ifndef TARVO_PLOT_OPTIONS_H
#define TARVO_PLOT_OPTIONS_H

#include <limits>
#include <string>
#include <vector>

enum class PlotScale { kLinear, kLogX, kLogY, kLogLog };
enum class PlotFormat { kSvg, kPng, kPdf };
enum class PlotFloor { kAuto, kValue, kNone };

struct PlotRequest {
  std::string file_name;  // empty: no plot
  PlotFormat format = PlotFormat::kSvg;
  // The species to draw, one panel per group, in this order; empty: the default (one panel).
  std::vector<std::vector<std::string>> species_groups;
  PlotScale scale = PlotScale::kLinear;
  PlotFloor floor = PlotFloor::kAuto;
  double floor_value = 0.0;
  double x_low = std::numeric_limits<double>::quiet_NaN();  // --plot-xlim (NaN: automatic)
  double x_high = std::numeric_limits<double>::quiet_NaN();
  double y_low = std::numeric_limits<double>::quiet_NaN();  // --plot-ylim
  double y_high = std::numeric_limits<double>::quiet_NaN();
  std::string title;  // --plot-title
  bool title_given = false;
  int width = 0;  // --plot-size (0: the default size)
  int height = 0;
  std::string time_unit;  // --plot-units
  std::string concentration_unit;
  bool band = false;                 // --plot-band
  bool sensitivities = false;        // --plot-sensitivities (with --sensitivities=FILE)
  std::vector<std::string> options;  // the --plot-... options given (for the need of --plot)
};

extern PlotRequest plot_request;

// Reads one command-line argument if it is a plot option (--plot=FILE or --plot-...=...):
// returns 1 when taken, 0 when it is no plot option, and -1 after printing
// "tarvo: REASON" on standard error for a bad value.
int parse_plot_option(const char* arg);

// After all options: refuses (-1, after "tarvo: REASON" on standard error) --plot-... options
// without --plot, --plot-sensitivities without --sensitivities=FILE, and values that do not fit
// together (limits at or below 0 on a log axis, a floor value without a log concentration axis); 0
// otherwise.
int check_plot_options();

// The readers, for parse_plot_option and the tests. Each returns false with a one-line reason
// in *error.
bool parse_plot_scale(const char* text, PlotScale* scale);
// "A,B;C,D": names separated by commas, panels by semicolons; no empty name or group, no name
// twice within a group.
bool parse_plot_species(const char* text, std::vector<std::vector<std::string>>* groups,
                        std::string* error);
// "LOW,HIGH" with either side empty for automatic; finite numbers, LOW < HIGH.
bool parse_plot_limits(const char* text, double* low, double* high, std::string* error);
// "WxH", whole numbers from kSmallestSize to kLargestSize.
bool parse_plot_size(const char* text, int* width, int* height, std::string* error);
// "time:UNIT,concentration:UNIT", either or both, each once, units not empty.
bool parse_plot_units(const char* text, std::string* time_unit, std::string* concentration_unit,
                      std::string* error);
// "auto", "none" or a positive finite number.
bool parse_plot_floor(const char* text, PlotFloor* floor, double* value, std::string* error);
// The picture's format from the file name's extension (.png, .pdf; anything else is SVG).
PlotFormat plot_format_of(const std::string& file_name);

// A picture drawn beside the plot file: "NAME.EXT" gives "NAME" + suffix + ".EXT" (the same
// extension, so the same format); a name whose last component has no extension gets the
// suffix appended.
std::string plot_file_name_beside(const std::string& plot_file_name, const std::string& suffix);

bool plot_log_x(PlotScale s);
bool plot_log_y(PlotScale s);

#endif
