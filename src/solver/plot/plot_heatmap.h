// plot_heatmap.h — a grid of coloured cells (rows x columns) with its row and column labels and
// a colour bar: a figure's body in place of its panels (plot_figure.h). The colour scale is
// sequential and safe with the common colour-vision deficiencies (light yellow for 0 through
// green and blue to dark purple for the scale's top); a cell without a value is grey with a
// diagonal hatch, shown in the legend under the colour bar.
#ifndef TARVO_PLOT_HEATMAP_H
#define TARVO_PLOT_HEATMAP_H

#include <string>
#include <vector>

#include "solver/plot/plot_axes.h"
#include "solver/plot/plot_canvas.h"

struct PlotHeatMap {
  std::vector<std::string> rows;     // labels, top to bottom
  std::vector<std::string> columns;  // labels, left to right (written upwards under the grid)
  std::vector<double> values;        // rows x columns, row by row; NaN: no value
  std::string scale_title;           // above the colour bar
  std::string missing_label;         // beside the hatched swatch under the colour bar
  bool empty() const { return rows.empty() || columns.empty(); }
  double at(std::size_t row, std::size_t column) const {
    return values[row * columns.size() + column];
  }
};

// Where the grid and the colour bar lie, and the scale: a linear axis from 0 to the largest
// value rounded up (choose_axis).
struct HeatMapGeometry {
  double left = 0.0, top = 0.0;  // the grid's top left corner
  double cell_width = 0.0, cell_height = 0.0;
  double bar_left = 0.0, bar_top = 0.0, bar_width = 0.0, bar_height = 0.0;
  Axis scale;
  double width = 0.0;   // the drawing's width (given, or what the grid needs)
  double height = 0.0;  // the drawing's height the grid needs below top (labels included)
};

// Lays the grid out below top within width (drawing units; 0: the width the cells need at their
// natural size); with height > 0 the cells fill the height below top, otherwise they have their
// natural height and .height says what the drawing needs.
// Values must be non-negative (negative ones are taken as 0).
HeatMapGeometry layout_heat_map(const PlotHeatMap& map, double top, double width, double height);

void draw_heat_map(const PlotHeatMap& map, const HeatMapGeometry& geometry, Canvas* canvas);

// The scale's colour at a fraction of its span (clamped to [0, 1]), interpolated linearly in
// RGB between nine equally spaced stops (rounded to the nearest).
Rgb heat_colour(double fraction);
// The colour of a value on the geometry's scale.
Rgb heat_colour_of(const HeatMapGeometry& geometry, double value);

constexpr Rgb kMissingGrey{0xc8, 0xc8, 0xc8};
constexpr Rgb kHatchGrey{0x70, 0x70, 0x70};

#endif
