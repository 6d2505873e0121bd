// plot_cairo.cpp — the cairo surface: each drawing call becomes cairo paths, fills, strokes and
// text (the library's own text interface with a sans-serif face); PNG through an image surface,
// PDF through a PDF surface, both written into memory.
#include "solver/plot/plot_cairo.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <dlfcn.h>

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
// The leak checker finds this hook by its unmangled name, hence the C linkage, and ignores leaks
// whose call stack passes through a module matching the pattern.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

// cairo is loaded when the first PNG or PDF is drawn, not with the program: every other run
// starts without the library and the libraries it needs (fonts, images, X), which would cost
// each process more than its own start. Each entry point is looked up once.
#define TARVO_CAIRO_ENTRY_POINTS(X) \
  X(arc)                            \
  X(close_path)                     \
  X(create)                         \
  X(destroy)                        \
  X(fill)                           \
  X(fill_preserve)                  \
  X(image_surface_create)           \
  X(line_to)                        \
  X(move_to)                        \
  X(new_path)                       \
  X(pdf_surface_create_for_stream)  \
  X(pdf_surface_set_metadata)       \
  X(rectangle)                      \
  X(restore)                        \
  X(rotate)                         \
  X(save)                           \
  X(select_font_face)               \
  X(set_dash)                       \
  X(set_font_size)                  \
  X(set_line_cap)                   \
  X(set_line_join)                  \
  X(set_line_width)                 \
  X(set_source_rgba)                \
  X(show_text)                      \
  X(status)                         \
  X(status_to_string)               \
  X(stroke)                         \
  X(surface_destroy)                \
  X(surface_finish)                 \
  X(surface_flush)                  \
  X(surface_status)                 \
  X(surface_write_to_png_stream)    \
  X(text_extents)                   \
  X(translate)

// Holds one function pointer per listed entry point, typed from the cairo headers. decltype does
// not evaluate its operand, so naming cairo_arc here creates no link-time reference to the
// library. An entry point used through this table must be in the list above.
struct CairoApi {
#define TARVO_CAIRO_MEMBER(name) decltype(&::cairo_##name) name = nullptr;
  TARVO_CAIRO_ENTRY_POINTS(TARVO_CAIRO_MEMBER)
#undef TARVO_CAIRO_MEMBER
};

// The members stay null until load_cairo fills them, and the table is shared by all the drawing
// code below.
CairoApi loaded_api;

// Loads the library and its entry points once; false with the reason in *error when it or one
// of them is missing.
bool load_cairo(std::string* error) {
  // The outcome of the first attempt is kept for the life of the process, failure included: later
  // calls return the same answer and reason without trying again.
  static bool tried = false;
  static bool loaded = false;
  static std::string reason;
  if (!tried) {
    tried = true;
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a drawing, and
    // RTLD_LOCAL keeps cairo's symbols out of the global lookup. The handle is not closed, since
    // the stored pointers are valid only while the library stays loaded.
    void* library = ::dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      reason = std::string("the cairo library (libcairo2) cannot be loaded: ") +
               (why != nullptr ? why : "not found");
    } else {
      // Set before the lookups because each of them may clear it. The check on loaded inside the
      // macro makes the reason name the first missing entry point, not the last.
      loaded = true;
#define TARVO_CAIRO_LOOKUP(name)                                                                   \
  loaded_api.name = reinterpret_cast<decltype(loaded_api.name)>(::dlsym(library, "cairo_" #name)); \
  if (loaded_api.name == nullptr && loaded) {                                                      \
    loaded = false;                                                                                \
    reason = "the cairo library lacks cairo_" #name;                                               \
  }
      TARVO_CAIRO_ENTRY_POINTS(TARVO_CAIRO_LOOKUP)
#undef TARVO_CAIRO_LOOKUP
    }
  }
  if (!loaded)
    *error = reason;
  return loaded;
}

// Valid to call through only after load_cairo has returned true.
const CairoApi& cairo() {
  return loaded_api;
}

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  // Cairo takes channels from 0 to 1, so a byte of 230 becomes about 0.902.
  cairo().set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void apply_stroke(cairo_t* cr, const Stroke& s) {
  set_colour(cr, s.colour);
  cairo().set_line_width(cr, s.width);
  // The dash pattern persists in the context, so a solid stroke must reset it: a count of zero
  // turns dashing off.
  cairo().set_dash(cr, s.dashes.empty() ? nullptr : s.dashes.data(),
                   static_cast<int>(s.dashes.size()), 0.0);
  cairo().set_line_cap(cr, s.round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo().set_line_join(cr, s.round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
}

// Draws on a context that it borrows and that must outlive it. Tags and groups have no effect on
// this surface. Path, colour and line settings persist in the context between calls, so each shape
// starts with new_path and sets its own colour before painting.
class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {
    cairo().select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }

  void begin_group(const Tag&) override {}
  void end_group() override {}
  void line(Point a, Point b, const Stroke& stroke, const Tag&) override {
    cairo().new_path(cr_);
    cairo().move_to(cr_, a.x, a.y);
    cairo().line_to(cr_, b.x, b.y);
    apply_stroke(cr_, stroke);
    cairo().stroke(cr_);
  }
  void polylines(const std::vector<std::vector<Point>>& pieces, const Stroke& stroke,
                 const Tag&) override {
    // All pieces go into one path and one stroke. The move_to at the start of each piece opens a
    // new subpath, so the gaps between pieces stay empty.
    cairo().new_path(cr_);
    for (const auto& piece : pieces) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (i == 0)
          cairo().move_to(cr_, piece[i].x, piece[i].y);
        else
          cairo().line_to(cr_, piece[i].x, piece[i].y);
      }
      // A lone move_to strokes nothing; closing it makes a zero-length segment, which cairo paints
      // as a dot when the caps are round.
      if (piece.size() == 1)
        cairo().close_path(cr_);  // a dot, with the round caps
    }
    apply_stroke(cr_, stroke);
    cairo().stroke(cr_);
  }
  void polygon(const std::vector<Point>& corners, const Fill& fill, const Tag&) override {
    cairo().new_path(cr_);
    for (std::size_t i = 0; i < corners.size(); ++i) {
      if (i == 0)
        cairo().move_to(cr_, corners[i].x, corners[i].y);
      else
        cairo().line_to(cr_, corners[i].x, corners[i].y);
    }
    cairo().close_path(cr_);
    set_colour(cr_, fill.colour, fill.opacity);
    cairo().fill(cr_);
  }
  void rect(double x, double y, double width, double height, const Fill* fill, const Stroke* stroke,
            const Tag&) override {
    cairo().new_path(cr_);
    cairo().rectangle(cr_, x, y, width, height);
    if (fill != nullptr) {
      set_colour(cr_, fill->colour, fill->opacity);
      // A plain fill consumes the path, so it is preserved when an outline is still to be stroked
      // along it.
      if (stroke != nullptr)
        cairo().fill_preserve(cr_);
      else
        cairo().fill(cr_);
    }
    if (stroke != nullptr) {
      apply_stroke(cr_, *stroke);
      cairo().stroke(cr_);
    }
  }
  void discs(const std::vector<Point>& centres, double radius, const Fill& fill, const Stroke& edge,
             const Tag&) override {
    // Each disc is filled and outlined before the next, so where two overlap the later one lies
    // over the earlier one's edge.
    for (const Point& c : centres) {
      cairo().new_path(cr_);
      cairo().arc(cr_, c.x, c.y, radius, 0.0, 2 * kPi);
      set_colour(cr_, fill.colour, fill.opacity);
      cairo().fill_preserve(cr_);
      apply_stroke(cr_, edge);
      cairo().stroke(cr_);
    }
  }
  void text(Point at, const std::string& text, const std::string& superscript,
            const TextStyle& style, const Tag&) override {
    // The translation, rotation, font and colour set below must not leak into later drawing;
    // restore undoes them together.
    cairo().save(cr_);
    cairo().select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                             style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_text_extents_t main_extents;
    // Zeroed so that a label without a superscript adds nothing to the width.
    cairo_text_extents_t sup_extents{};
    cairo().set_font_size(cr_, style.size);
    cairo().text_extents(cr_, text.c_str(), &main_extents);
    if (!superscript.empty()) {
      cairo().set_font_size(cr_, kSuperscriptSize);
      cairo().text_extents(cr_, superscript.c_str(), &sup_extents);
    }
    // The anchor applies to text and superscript as one unit. With advances of 20 and 8, a centred
    // label starts at -14 and its superscript at 6.
    const double width = main_extents.x_advance + sup_extents.x_advance;
    double dx = 0.0;
    if (style.anchor == TextAnchor::kMiddle)
      dx = -width / 2;
    else if (style.anchor == TextAnchor::kEnd)
      dx = -width;
    // Translating first makes the anchor point the origin, so the rotation turns the text about
    // that point and dx runs along the turned baseline.
    cairo().translate(cr_, at.x, at.y);
    if (style.rotation != 0.0)
      cairo().rotate(cr_, style.rotation * kPi / 180.0);
    set_colour(cr_, style.colour);
    cairo().set_font_size(cr_, style.size);
    cairo().move_to(cr_, dx, 0.0);
    cairo().show_text(cr_, text.c_str());
    if (!superscript.empty()) {
      cairo().set_font_size(cr_, kSuperscriptSize);
      // The y axis points down, so -5 lifts the superscript above the baseline.
      cairo().move_to(cr_, dx + main_extents.x_advance, -5.0);
      cairo().show_text(cr_, superscript.c_str());
    }
    cairo().restore(cr_);
  }

 private:
  cairo_t* cr_;
};

// Cairo's stream callback, called with successive chunks of output; closure is the string that
// collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// These deleters go through the loaded table, so the owning pointers need no link to cairo either.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo().surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo().destroy(cr); }
};

// Writes *error only on failure, so a success leaves the caller's text as it was.
bool failed(cairo_status_t status, std::string* error) {
  if (status == CAIRO_STATUS_SUCCESS)
    return false;
  *error = std::string("cairo: ") + cairo().status_to_string(status);
  return true;
}

}  // namespace

bool cairo_available(std::string* error) {
  return load_cairo(error);
}

// Both formats share one layout and one drawing pass and differ in how bytes are produced: PNG is
// encoded from the finished image, while the PDF surface streams into *bytes. That string must
// therefore outlive the surface. If cairo cannot be loaded *bytes is untouched; after a later
// failure it may hold part of a document.
bool render_cairo(const PlotFigure& figure, CairoFormat format, std::string* bytes,
                  std::string* error) {
  if (!load_cairo(error))
    return false;
  const FigureGeometry g = layout_figure(figure);
  // Surfaces are created in whole units, so a width of 480.5 becomes 481, while the drawing keeps
  // the unrounded geometry.
  const int width = static_cast<int>(std::lround(g.width));
  const int height = static_cast<int>(std::lround(g.height));
  bytes->clear();
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      format == CairoFormat::kPng
          ? cairo().image_surface_create(CAIRO_FORMAT_RGB24, width, height)
          : cairo().pdf_surface_create_for_stream(append_bytes, bytes, width, height));
  // Cairo reports a failed creation through the status of the object it returns, not through a
  // null pointer.
  if (failed(cairo().surface_status(surface.get()), error))
    return false;
  if (format == CairoFormat::kPdf) {
    // No creation date, so that the same figure gives the same bytes.
    cairo().pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
    cairo().pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                     clean_text(figure.title).c_str());
  }
  {
    // The inner block destroys the context before the surface is flushed or finished.
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo().create(surface.get()));
    CairoCanvas canvas(cr.get());
    draw_figure(figure, g, &canvas);
    // A context error is sticky and turns later calls into no-ops, so one check after the drawing
    // covers all of it.
    if (failed(cairo().status(cr.get()), error))
      return false;
  }
  if (format == CairoFormat::kPng) {
    // Completes any pending drawing before the pixels are read.
    cairo().surface_flush(surface.get());
    if (failed(cairo().surface_write_to_png_stream(surface.get(), append_bytes, bytes), error))
      return false;
  } else {
    // Finishing writes the rest of the document into *bytes. Left to the deleter, it would happen
    // during return, too late to report an error.
    cairo().surface_finish(surface.get());
    if (failed(cairo().surface_status(surface.get()), error))
      return false;
  }
  return true;
}
