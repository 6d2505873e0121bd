// plot_svg.h — a picture as data (panels of curves and markers sharing the time axis, a legend,
// notes) and its writer as a self-contained SVG document. The writer is deterministic: numbers
// are formatted without the locale, and the same figure gives the same bytes.
#ifndef TARVO_PLOT_SVG_H
#define TARVO_PLOT_SVG_H

#include <string>
#include <vector>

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

// A real in the shortest form that reads back to the same value ("general" with up to
// `precision` significant digits when precision is given). std::to_chars ignores the locale.
std::string format_real(double v, int precision = 6);

#endif
