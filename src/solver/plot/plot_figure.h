// plot_figure.h — a picture as data, and its layout and drawing on any surface (plot_canvas.h).
// A figure is a column of panels sharing one x axis (time, for the program's own figures), each
// with its own y axis, curves, markers and shaded bands, a title, notes and a legend. The figure
// kinds (a simulation, a fit, and further ones) fill these records; layout_figure chooses the
// axes and frames, draw_figure draws them, and every writer gets the same picture.
#ifndef TARVO_PLOT_FIGURE_H
#define TARVO_PLOT_FIGURE_H

#include <limits>
#include <string>
#include <vector>

#include "solver/plot/plot_axes.h"
#include "solver/plot/plot_canvas.h"
#include "solver/plot/plot_heatmap.h"

constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();

// One curve or set of markers of a panel, in data coordinates.
struct PlotSeries {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;
  int colour = 0;        // style entry (series_colour, series_dashes)
  bool markers = false;  // drawn as markers (observations, residuals) instead of a line
  double marker_radius = kMarkerRadius;
};

// A shaded region between two curves over the same x values (a confidence band).
struct PlotBand {
  std::string name;
  std::vector<double> x;
  std::vector<double> lower;
  std::vector<double> upper;
  int colour = 0;
};

// One panel: a frame with its y axis, sharing the x axis with the other panels.
struct PlotPanel {
  std::string y_title;
  bool log_y = false;
  bool zero_line = false;  // a horizontal line at y = 0 (and the axis reaching it)
  // A dashed horizontal line across the frame at this y (a threshold), the axis reaching it
  // (NaN: none).
  double level = kNoLimit;
  bool from_zero = false;   // a linear axis starts at 0 when no value is below it
  double y_low = kNoLimit;  // fixed ends of the y axis (NaN: from the data)
  double y_high = kNoLimit;
  // On a log axis: values below this level are shaded as below the absolute tolerance, and the
  // axis reaches no lower than a decade beneath it (NaN: no floor).
  double floor = kNoLimit;
  std::vector<PlotBand> bands;     // drawn beneath the series
  std::vector<PlotSeries> series;  // drawn in order
  // A panel with an x axis of its own, for figure kinds whose panels do not share time (one
  // panel per fitted constant, say): its kind, fixed ends and title, drawn beneath the panel.
  bool own_x = false;
  bool log_x = false;
  std::string x_title;
  double x_low = kNoLimit;
  double x_high = kNoLimit;
  // The frame's height (0: the default, the first panel tall and the others shorter).
  double frame_height = 0.0;
};

struct PlotFigure {
  std::string title;
  std::string description;  // what the curves are made of (an SVG's desc element)
  std::string x_title = "time";
  bool log_x = false;
  double x_low = kNoLimit;  // fixed ends of the x axis (NaN: from the data)
  double x_high = kNoLimit;
  double x_start = kNoLimit;  // when finite and x_low is not: the x axis starts from this value
  double width = 0.0;         // drawing size; 0: the default width, the height from the panels
  double height = 0.0;
  std::vector<PlotPanel> panels;    // top to bottom
  std::vector<std::string> notes;   // lines printed under the title
  std::vector<std::string> legend;  // entries in order; entry i has style i
  bool legend_markers = false;      // the legend shows a marker beside each line
  // A grid of coloured cells drawn below the title in place of the panels (a figure has either).
  PlotHeatMap heat_map;
};

// Where a figure's panels lie and the axes chosen for them.
struct PanelGeometry {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;  // the frame
  Axis x;                                                   // the shared x axis, or the panel's own
  Axis y;
};
struct FigureGeometry {
  double width = 0.0;
  double height = 0.0;
  double title_height = 0.0;
  Axis x;  // the x axis the panels without one of their own share
  std::vector<PanelGeometry> panels;
  HeatMapGeometry heat_map;  // for a figure with a heat map
};

// The default drawing width, and the smallest and largest a figure may be given.
constexpr double kDefaultWidth = 860;
constexpr int kSmallestSize = 200;
constexpr int kLargestSize = 5000;

// The axes and frames of a figure. The shared x axis covers the usable points of every panel
// without an x axis of its own (from x_start when given), such a panel's own axis its own
// points; each y axis the usable points of its panel that lie within its x axis.
FigureGeometry layout_figure(const PlotFigure& figure);

// Draws the figure on the canvas, white background included. Curves and bands are cut at their
// frames; markers outside a frame are not drawn.
void draw_figure(const PlotFigure& figure, const FigureGeometry& geometry, Canvas* canvas);

// The drawing coordinates of the data point (x, y) in panel p.
Point to_drawing(const FigureGeometry& geometry, std::size_t p, double x, double y);

// Counts of the values a figure cannot show.
struct LeftOut {
  int non_positive = 0;  // points with a coordinate <= 0 on a log axis
  int not_finite = 0;    // points with a NaN or infinite coordinate
};

// The points of the figure's series that cannot be drawn on their axes' kinds (counted per
// point, once even when both coordinates fail).
LeftOut count_left_out(const PlotFigure& figure);

#endif
