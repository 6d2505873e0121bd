// plot_cairo.cpp — the cairo surface: each drawing call becomes cairo paths, fills, strokes and
// text (the library's own text interface with a sans-serif face); PNG through an image surface,
// PDF through a PDF surface, both written into memory.
#include "solver/plot/plot_cairo.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

// Under AddressSanitizer: fontconfig, which cairo asks for the sans-serif face, keeps its
// pattern caches for the life of the process where the leak checker cannot see them; those are
// no leaks of the program's.
#if defined(__SANITIZE_ADDRESS__)
#define TARVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef TARVO_ADDRESS_SANITIZER
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void apply_stroke(cairo_t* cr, const Stroke& s) {
  set_colour(cr, s.colour);
  cairo_set_line_width(cr, s.width);
  cairo_set_dash(cr, s.dashes.empty() ? nullptr : s.dashes.data(),
                 static_cast<int>(s.dashes.size()), 0.0);
  cairo_set_line_cap(cr, s.round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, s.round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
}

class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }

  void begin_group(const Tag&) override {}
  void end_group() override {}
  void line(Point a, Point b, const Stroke& stroke, const Tag&) override {
    cairo_new_path(cr_);
    cairo_move_to(cr_, a.x, a.y);
    cairo_line_to(cr_, b.x, b.y);
    apply_stroke(cr_, stroke);
    cairo_stroke(cr_);
  }
  void polylines(const std::vector<std::vector<Point>>& pieces, const Stroke& stroke,
                 const Tag&) override {
    cairo_new_path(cr_);
    for (const auto& piece : pieces) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (i == 0)
          cairo_move_to(cr_, piece[i].x, piece[i].y);
        else
          cairo_line_to(cr_, piece[i].x, piece[i].y);
      }
      if (piece.size() == 1)
        cairo_close_path(cr_);  // a dot, with the round caps
    }
    apply_stroke(cr_, stroke);
    cairo_stroke(cr_);
  }
  void polygon(const std::vector<Point>& corners, const Fill& fill, const Tag&) override {
    cairo_new_path(cr_);
    for (std::size_t i = 0; i < corners.size(); ++i) {
      if (i == 0)
        cairo_move_to(cr_, corners[i].x, corners[i].y);
      else
        cairo_line_to(cr_, corners[i].x, corners[i].y);
    }
    cairo_close_path(cr_);
    set_colour(cr_, fill.colour, fill.opacity);
    cairo_fill(cr_);
  }
  void rect(double x, double y, double width, double height, const Fill* fill, const Stroke* stroke,
            const Tag&) override {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x, y, width, height);
    if (fill != nullptr) {
      set_colour(cr_, fill->colour, fill->opacity);
      if (stroke != nullptr)
        cairo_fill_preserve(cr_);
      else
        cairo_fill(cr_);
    }
    if (stroke != nullptr) {
      apply_stroke(cr_, *stroke);
      cairo_stroke(cr_);
    }
  }
  void discs(const std::vector<Point>& centres, double radius, const Fill& fill, const Stroke& edge,
             const Tag&) override {
    for (const Point& c : centres) {
      cairo_new_path(cr_);
      cairo_arc(cr_, c.x, c.y, radius, 0.0, 2 * kPi);
      set_colour(cr_, fill.colour, fill.opacity);
      cairo_fill_preserve(cr_);
      apply_stroke(cr_, edge);
      cairo_stroke(cr_);
    }
  }
  void text(Point at, const std::string& text, const std::string& superscript,
            const TextStyle& style, const Tag&) override {
    cairo_save(cr_);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_text_extents_t main_extents;
    cairo_text_extents_t sup_extents{};
    cairo_set_font_size(cr_, style.size);
    cairo_text_extents(cr_, text.c_str(), &main_extents);
    if (!superscript.empty()) {
      cairo_set_font_size(cr_, kSuperscriptSize);
      cairo_text_extents(cr_, superscript.c_str(), &sup_extents);
    }
    const double width = main_extents.x_advance + sup_extents.x_advance;
    double dx = 0.0;
    if (style.anchor == TextAnchor::kMiddle)
      dx = -width / 2;
    else if (style.anchor == TextAnchor::kEnd)
      dx = -width;
    cairo_translate(cr_, at.x, at.y);
    if (style.rotation != 0.0)
      cairo_rotate(cr_, style.rotation * kPi / 180.0);
    set_colour(cr_, style.colour);
    cairo_set_font_size(cr_, style.size);
    cairo_move_to(cr_, dx, 0.0);
    cairo_show_text(cr_, text.c_str());
    if (!superscript.empty()) {
      cairo_set_font_size(cr_, kSuperscriptSize);
      cairo_move_to(cr_, dx + main_extents.x_advance, -5.0);
      cairo_show_text(cr_, superscript.c_str());
    }
    cairo_restore(cr_);
  }

 private:
  cairo_t* cr_;
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

bool failed(cairo_status_t status, std::string* error) {
  if (status == CAIRO_STATUS_SUCCESS)
    return false;
  *error = std::string("cairo: ") + cairo_status_to_string(status);
  return true;
}

}  // namespace

bool render_cairo(const PlotFigure& figure, CairoFormat format, std::string* bytes,
                  std::string* error) {
  const FigureGeometry g = layout_figure(figure);
  const int width = static_cast<int>(std::lround(g.width));
  const int height = static_cast<int>(std::lround(g.height));
  bytes->clear();
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      format == CairoFormat::kPng
          ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)
          : cairo_pdf_surface_create_for_stream(append_bytes, bytes, width, height));
  if (failed(cairo_surface_status(surface.get()), error))
    return false;
  if (format == CairoFormat::kPdf) {
    // No creation date, so that the same figure gives the same bytes.
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                   clean_text(figure.title).c_str());
  }
  {
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    CairoCanvas canvas(cr.get());
    draw_figure(figure, g, &canvas);
    if (failed(cairo_status(cr.get()), error))
      return false;
  }
  if (format == CairoFormat::kPng) {
    cairo_surface_flush(surface.get());
    if (failed(cairo_surface_write_to_png_stream(surface.get(), append_bytes, bytes), error))
      return false;
  } else {
    cairo_surface_finish(surface.get());
    if (failed(cairo_surface_status(surface.get()), error))
      return false;
  }
  return true;
}
