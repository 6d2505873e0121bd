// plot_canvas.h — what every picture is drawn with: colours, strokes and fills, the series
// styles all figure kinds share (a palette safe with the common colour-vision deficiencies,
// dashes past its end), and the drawing surface the writers implement (SVG text, or cairo for
// PNG and PDF). A figure is laid out once and drawn the same on every surface.
#ifndef TARVO_PLOT_CANVAS_H
#define TARVO_PLOT_CANVAS_H

#include <string>
#include <utility>
#include <vector>

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
};

struct Point {
  double x = 0.0, y = 0.0;
};

// A line's colour, width and dash pattern (lengths of dashes and gaps; empty: solid).
struct Stroke {
  Rgb colour;
  double width = 1.0;
  std::vector<double> dashes;
  bool round = false;  // round joins and caps
};

struct Fill {
  Rgb colour;
  double opacity = 1.0;
};

enum class TextAnchor { kStart, kMiddle, kEnd };

struct TextStyle {
  double size = 12.0;
  bool bold = false;
  Rgb colour;
  TextAnchor anchor = TextAnchor::kStart;
  double rotation = 0.0;  // degrees, clockwise, about the text's anchor point
};

// What a surface may keep beside the drawing of an element: a class and named data values
// (an SVG writes them as class and data-* attributes, for readers of the document; the other
// surfaces ignore them).
struct Tag {
  std::string cls;
  std::vector<std::pair<std::string, std::string>> data;
};

// A drawing surface in drawing units (SVG user units, PNG pixels, PDF points), y downwards.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Groups nest; what a group holds is drawn in order.
  virtual void begin_group(const Tag& tag) = 0;
  virtual void end_group() = 0;
  virtual void line(Point a, Point b, const Stroke& stroke, const Tag& tag) = 0;
  // Open polylines drawn with one stroke; a piece of one point is drawn as a dot.
  virtual void polylines(const std::vector<std::vector<Point>>& pieces, const Stroke& stroke,
                         const Tag& tag) = 0;
  virtual void polygon(const std::vector<Point>& corners, const Fill& fill, const Tag& tag) = 0;
  // A rectangle filled (fill non-null), outlined (stroke non-null) or both.
  virtual void rect(double x, double y, double width, double height, const Fill* fill,
                    const Stroke* stroke, const Tag& tag) = 0;
  // Discs of one radius, filled and edged.
  virtual void discs(const std::vector<Point>& centres, double radius, const Fill& fill,
                     const Stroke& edge, const Tag& tag) = 0;
  // One line of text (UTF-8) with an optional superscript after it.
  virtual void text(Point at, const std::string& text, const std::string& superscript,
                    const TextStyle& style, const Tag& tag) = 0;
};

// ---- The shared styles ----

// Series colour i: the Okabe-Ito colours without the yellow, which is too pale on white;
// past the seventh the colours repeat with the dashes of series_dashes.
Rgb series_colour(int index);
std::vector<double> series_dashes(int index);
int series_palette_size();

// Text fit for every surface: each byte sequence that is no valid UTF-8 or no character a
// document allows replaced by U+FFFD, tabs and line ends made blanks; at most max_length
// characters (the rest replaced by an ellipsis).
std::string clean_text(const std::string& text, std::size_t max_length = 200);

// A real in the shortest form that reads back to the same value ("general" with up to
// `precision` significant digits). std::to_chars ignores the locale.
std::string format_real(double v, int precision = 6);

// A drawing coordinate with at most two decimals and no trailing zeros.
std::string format_coordinate(double v);

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGridGrey{0xe4, 0xe4, 0xe4};
constexpr Rgb kNoteGrey{0x55, 0x55, 0x55};
constexpr Rgb kFloorGrey{0x88, 0x88, 0x88};

constexpr double kSeriesWidth = 1.8;
constexpr double kMarkerRadius = 3.5;
constexpr double kFontSize = 12.0;
constexpr double kTitleFontSize = 14.0;
constexpr double kSuperscriptSize = 9.0;

#endif
