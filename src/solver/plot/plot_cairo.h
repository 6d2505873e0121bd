// plot_cairo.h — a figure as a PNG image or a PDF document, drawn with the cairo library on the
// same layout as the SVG writer. Both are deterministic: the PDF carries no creation date, and
// the same figure gives the same bytes.
#ifndef TARVO_PLOT_CAIRO_H
#define TARVO_PLOT_CAIRO_H

#include <string>

#include "solver/plot/plot_figure.h"

enum class CairoFormat { kPng, kPdf };

// Whether cairo can be loaded (it is loaded on first use); false with the reason in *error.
bool cairo_available(std::string* error);

// Draws the figure at its size (PNG pixels, PDF points) into *bytes. Returns false with a
// one-line reason in *error when cairo cannot make the picture (memory, fonts).
bool render_cairo(const PlotFigure& figure, CairoFormat format, std::string* bytes,
                  std::string* error);

#endif
