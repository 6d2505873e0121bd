// plot_svg.h — a figure as a self-contained SVG document: no scripts, fonts or references, every
// element of the drawing with a class (and data values for readers that check the picture).
// Deterministic: numbers are formatted without the locale, and the same figure gives the same
// bytes.
#ifndef TARVO_PLOT_SVG_H
#define TARVO_PLOT_SVG_H

#include <string>

#include "solver/plot/plot_figure.h"

// The figure as an SVG document of the figure's size.
std::string render_svg(const PlotFigure& figure);

#endif
