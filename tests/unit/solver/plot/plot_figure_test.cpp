// plot_figure_test.cpp — the layout and drawing of figures on every surface: curves cut at
// their frames, the floor band, the panels of a figure, and PNG and PDF files of the asked size
// whose pixels show the curves where the axes put them.
#include "solver/plot/plot_figure.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "solver/plot/plot_cairo.h"
#include "solver/plot/plot_svg.h"

namespace {

constexpr double kDrawingAbs = 1e-9;  // drawing coordinates from the same arithmetic

// A surface that keeps what it is asked to draw.
class RecordingCanvas final : public Canvas {
 public:
  struct Polyline {
    std::string cls;
    std::vector<std::vector<Point>> pieces;
  };
  struct Rect {
    std::string cls;
    double x, y, width, height;
  };
  std::vector<Polyline> polylines_drawn;
  std::vector<Rect> rects;
  std::vector<std::vector<Point>> polygons;
  std::vector<Point> discs_drawn;

  void begin_group(const Tag&) override {}
  void end_group() override {}
  void line(Point, Point, const Stroke&, const Tag&) override {}
  void polylines(const std::vector<std::vector<Point>>& pieces, const Stroke&,
                 const Tag& tag) override {
    polylines_drawn.push_back({tag.cls, pieces});
  }
  void polygon(const std::vector<Point>& corners, const Fill&, const Tag&) override {
    polygons.push_back(corners);
  }
  void rect(double x, double y, double w, double h, const Fill*, const Stroke*,
            const Tag& tag) override {
    rects.push_back({tag.cls, x, y, w, h});
  }
  void discs(const std::vector<Point>& centres, double, const Fill&, const Stroke&,
             const Tag&) override {
    discs_drawn.insert(discs_drawn.end(), centres.begin(), centres.end());
  }
  void text(Point, const std::string&, const std::string&, const TextStyle&, const Tag&) override {}
};

PlotSeries line_series(std::vector<double> x, std::vector<double> y, int colour) {
  PlotSeries s;
  s.name = "s" + std::to_string(colour);
  s.x = std::move(x);
  s.y = std::move(y);
  s.colour = colour;
  return s;
}

// A point is left out once when it cannot be shown: non-positive on a log axis, or not finite.
TEST(PlotFigureCounts, LeftOutPointsAreCountedOncePerPoint) {
  PlotFigure figure;
  figure.log_x = true;
  PlotPanel panel;
  panel.log_y = true;
  PlotSeries s;
  s.x = {0.0, 1.0, 2.0, -1.0, 3.0, NAN};
  s.y = {0.0, 0.5, 0.0, 1.0, INFINITY, 1.0};
  panel.series.push_back(s);
  figure.panels.push_back(panel);
  const LeftOut left_out = count_left_out(figure);
  EXPECT_EQ(left_out.non_positive, 3);  // (0, 0) once, (2, 0), (-1, 1)
  EXPECT_EQ(left_out.not_finite, 2);
  figure.log_x = false;
  figure.panels[0].log_y = false;
  EXPECT_EQ(count_left_out(figure).non_positive, 0);
}

// With fixed limits the line y = x from -1 to 3 is cut exactly where it leaves the frame
// [0, 2] x [0, 1]: it enters at (0, 0) and leaves at (1, 1); markers outside are not drawn.
TEST(PlotFigureDrawing, CurvesAreCutAtTheFrame) {
  PlotFigure figure;
  figure.x_low = 0.0;
  figure.x_high = 2.0;
  PlotPanel panel;
  panel.y_low = 0.0;
  panel.y_high = 1.0;
  panel.series.push_back(line_series({-1.0, 3.0}, {-1.0, 3.0}, 0));
  PlotSeries marks = line_series({0.5, 1.5, -0.5}, {0.5, 0.5, 0.5}, 1);
  marks.markers = true;
  panel.series.push_back(marks);
  figure.panels.push_back(panel);
  const FigureGeometry g = layout_figure(figure);
  EXPECT_EQ(g.x.low, 0.0);
  EXPECT_EQ(g.x.high, 2.0);
  EXPECT_EQ(g.panels[0].y.high, 1.0);
  RecordingCanvas canvas;
  draw_figure(figure, g, &canvas);
  ASSERT_EQ(canvas.polylines_drawn.size(), 1u);
  const auto& pieces = canvas.polylines_drawn[0].pieces;
  ASSERT_EQ(pieces.size(), 1u);
  ASSERT_EQ(pieces[0].size(), 2u);
  const Point enter = to_drawing(g, 0, 0.0, 0.0);
  const Point leave = to_drawing(g, 0, 1.0, 1.0);
  EXPECT_NEAR(pieces[0][0].x, enter.x, kDrawingAbs);
  EXPECT_NEAR(pieces[0][0].y, enter.y, kDrawingAbs);
  EXPECT_NEAR(pieces[0][1].x, leave.x, kDrawingAbs);
  EXPECT_NEAR(pieces[0][1].y, leave.y, kDrawingAbs);
  ASSERT_EQ(canvas.discs_drawn.size(), 2u);  // the one at x = -0.5 lies left of the frame
}

// On a log axis the floor shades the frame from the floor down, the axis reaches a decade below
// the floor and no further, whatever lies below; nothing is drawn beneath the frame.
TEST(PlotFigureDrawing, FloorBandAndCut) {
  PlotFigure figure;
  figure.log_x = true;
  PlotPanel panel;
  panel.log_y = true;
  panel.floor = 1e-8;
  std::vector<double> x, y;
  for (int k = 0; k <= 24; ++k) {
    x.push_back(std::pow(10.0, k - 12));
    y.push_back(std::pow(10.0, -k));  // 1 down to 1e-24: far below the floor
  }
  panel.series.push_back(line_series(x, y, 0));
  figure.panels.push_back(panel);
  const FigureGeometry g = layout_figure(figure);
  EXPECT_NEAR(g.panels[0].y.low, 1e-9, 1e-9 * 1e-12);
  EXPECT_EQ(g.panels[0].y.high, 1.0);
  RecordingCanvas canvas;
  draw_figure(figure, g, &canvas);
  const RecordingCanvas::Rect* floor = nullptr;
  for (const auto& r : canvas.rects)
    if (r.cls == "floor")
      floor = &r;
  ASSERT_NE(floor, nullptr);
  const Point level = to_drawing(g, 0, 1.0, 1e-8);
  EXPECT_NEAR(floor->y, level.y, kDrawingAbs);
  EXPECT_NEAR(floor->y + floor->height, g.panels[0].bottom, kDrawingAbs);
  EXPECT_NEAR(floor->x, g.panels[0].left, kDrawingAbs);
  for (const auto& piece : canvas.polylines_drawn[0].pieces)
    for (const Point& p : piece)
      EXPECT_LE(p.y, g.panels[0].bottom + kDrawingAbs);
  // No floor, no band, and the axis reaches the data.
  figure.panels[0].floor = kNoLimit;
  EXPECT_NEAR(layout_figure(figure).panels[0].y.low, 1e-24, 1e-24 * 1e-12);
}

// Panels share the x axis and lie one below the other in the asked size.
TEST(PlotFigureDrawing, PanelsShareTheTimeAxisInTheAskedSize) {
  PlotFigure figure;
  figure.width = 640;
  figure.height = 480;
  PlotPanel top;
  top.series.push_back(line_series({0.0, 4.0}, {0.0, 1.0}, 0));
  PlotPanel bottom;
  bottom.series.push_back(line_series({1.0, 10.0}, {5.0, 3.0}, 1));
  figure.panels = {top, bottom};
  const FigureGeometry g = layout_figure(figure);
  EXPECT_EQ(g.width, 640);
  EXPECT_EQ(g.height, 480);
  EXPECT_EQ(g.x.low, 0.0);
  EXPECT_EQ(g.x.high, 10.0);
  ASSERT_EQ(g.panels.size(), 2u);
  EXPECT_LT(g.panels[0].bottom, g.panels[1].top);
  EXPECT_LT(g.panels[1].bottom, g.height);
  EXPECT_EQ(g.panels[0].left, g.panels[1].left);
  EXPECT_EQ(g.panels[0].right, g.panels[1].right);
  EXPECT_LT(g.panels[0].right, g.width);
}

// Panels with x axes of their own (a figure kind whose panels do not share time): each axis
// from its own panel's data and of its own kind, the shared one from the other panels only, and
// room beneath such a panel for its x title.
TEST(PlotFigureDrawing, PanelsWithTheirOwnXAxes) {
  PlotFigure figure;
  PlotPanel linear;
  linear.own_x = true;
  linear.x_title = "k1";
  linear.series.push_back(line_series({0.0, 4.0}, {0.0, 1.0}, 0));
  PlotPanel logarithmic;
  logarithmic.own_x = true;
  logarithmic.log_x = true;
  logarithmic.x_title = "k2";
  logarithmic.series.push_back(line_series({1e-3, 1e2}, {2.0, 3.0}, 1));
  PlotPanel shared;
  shared.series.push_back(line_series({10.0, 20.0}, {0.0, 1.0}, 2));
  figure.panels = {linear, logarithmic, shared};
  const FigureGeometry g = layout_figure(figure);
  ASSERT_EQ(g.panels.size(), 3u);
  EXPECT_FALSE(g.panels[0].x.log_axis);
  EXPECT_EQ(g.panels[0].x.low, 0.0);
  EXPECT_EQ(g.panels[0].x.high, 4.0);
  EXPECT_TRUE(g.panels[1].x.log_axis);
  EXPECT_NEAR(g.panels[1].x.low, 1e-3, 1e-15);
  EXPECT_NEAR(g.panels[1].x.high, 1e2, 1e-10);
  EXPECT_EQ(g.panels[2].x.low, 10.0);
  EXPECT_EQ(g.panels[2].x.high, 20.0);
  EXPECT_EQ(g.x.low, 10.0);
  EXPECT_GE(g.panels[1].top - g.panels[0].bottom, 56.0 + 24.0);
  const Point p = to_drawing(g, 1, 1e-3, 2.0);
  EXPECT_NEAR(p.x, g.panels[1].left, kDrawingAbs);
  const std::string svg = render_svg(figure);
  EXPECT_NE(svg.find(">k1</text>"), std::string::npos);
  EXPECT_NE(svg.find(">k2</text>"), std::string::npos);
  EXPECT_NE(svg.find("data-axis=\"x\" data-value=\"1e-3\""), std::string::npos);
}

// A level line (a threshold) is drawn across its frame at its value, the y axis reaching it;
// a panel's own frame height is kept.
TEST(PlotFigureDrawing, LevelLineAndFrameHeight) {
  PlotFigure figure;
  PlotPanel panel;
  panel.level = 3.0;
  panel.frame_height = 123.0;
  panel.series.push_back(line_series({0.0, 1.0}, {0.0, 1.0}, 0));
  figure.panels = {panel, panel};
  const FigureGeometry g = layout_figure(figure);
  ASSERT_EQ(g.panels.size(), 2u);
  for (const PanelGeometry& p : g.panels) {
    EXPECT_EQ(p.bottom - p.top, 123.0);
    EXPECT_GE(p.y.high, 3.0);
    EXPECT_LE(p.y.high, 3.0 + kAxisEndMargin * (p.y.high - p.y.low));
  }
  const std::string svg = render_svg(figure);
  const double y = to_drawing(g, 0, 0.0, 3.0).y;
  const std::string line = "class=\"level-line\" data-value=\"3\" x1=\"" +
                           format_coordinate(g.panels[0].left) + "\" y1=\"" + format_coordinate(y) +
                           "\" x2=\"" + format_coordinate(g.panels[0].right) + "\"";
  EXPECT_NE(svg.find(line), std::string::npos) << line;
}

// ---- PNG and PDF ----

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct PngReader {
  const std::string* bytes;
  std::size_t at = 0;
};

cairo_status_t read_png_bytes(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->at + length > r->bytes->size())
    return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Two horizontal lines of the first two styles at y = 0.25 and y = 0.75 on [0, 1] x [0, 1].
PlotFigure two_lines(double width, double height) {
  PlotFigure figure;
  figure.title = "two lines";
  figure.width = width;
  figure.height = height;
  figure.x_low = 0.0;
  figure.x_high = 1.0;
  PlotPanel panel;
  panel.y_low = 0.0;
  panel.y_high = 1.0;
  panel.series.push_back(line_series({0.0, 1.0}, {0.25, 0.25}, 0));
  panel.series.push_back(line_series({0.0, 1.0}, {0.75, 0.75}, 1));
  figure.panels.push_back(panel);
  figure.legend = {"s0", "s1"};
  return figure;
}

// The PNG has the asked size (its header), and at the middle of each line the pixels show the
// line's colour (in one of the three rows about the line's centre: the line is 1.8 wide, so a
// row may be the colour blended with up to a quarter of the white beneath by the antialiasing).
TEST(PlotCairo, PngHasTheAskedSizeAndTheCurvesWhereTheAxesPutThem) {
  const PlotFigure figure = two_lines(500, 320);
  std::string png;
  std::string error;
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPng, &png, &error)) << error;
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 500u);
  EXPECT_EQ(big_endian(png, 20), 320u);

  PngReader reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read_png_bytes, &reader);
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(image), 500);
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const auto pixel = [&](int px, int py) {
    const auto* p = reinterpret_cast<const std::uint32_t*>(data + py * stride) + px;
    return Rgb{static_cast<unsigned char>((*p >> 16) & 0xFF),
               static_cast<unsigned char>((*p >> 8) & 0xFF), static_cast<unsigned char>(*p & 0xFF)};
  };
  const FigureGeometry g = layout_figure(figure);
  for (int s = 0; s < 2; ++s) {
    const Rgb want = series_colour(s);
    const Point at = to_drawing(g, 0, 0.5, s == 0 ? 0.25 : 0.75);
    bool found = false;
    for (int dy = -1; dy <= 1; ++dy) {
      const Rgb got = pixel(static_cast<int>(at.x), static_cast<int>(std::floor(at.y)) + dy);
      const auto near = [](int seen_channel, int w) {
        return std::abs(seen_channel - w) <= (255 - w) / 4 + 2;
      };
      found = found || (near(got.r, want.r) && near(got.g, want.g) && near(got.b, want.b));
    }
    const Rgb seen = pixel(static_cast<int>(at.x), static_cast<int>(std::floor(at.y)));
    EXPECT_TRUE(found) << "series " << s << " not at (" << at.x << ", " << at.y
                       << "): " << int(seen.r) << " " << int(seen.g) << " " << int(seen.b);
  }
  // Half way between the lines: the white of the frame.
  const Point between = to_drawing(g, 0, 0.55, 0.5);
  const Rgb white = pixel(static_cast<int>(between.x), static_cast<int>(between.y) + 3);
  EXPECT_EQ(white.r + white.g + white.b, 3 * 255);
  cairo_surface_destroy(image);
}

// The PDF is one page of the asked size in points, without a creation date, the same bytes on
// every rendering (as are the PNG and the SVG).
TEST(PlotCairo, PdfHasTheAskedSizeAndNoDate) {
  const PlotFigure figure = two_lines(600, 400);
  std::string pdf;
  std::string again;
  std::string error;
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPdf, &pdf, &error)) << error;
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPdf, &again, &error)) << error;
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_NE(pdf.find("/MediaBox [ 0 0 600 400 ]"), std::string::npos);
  EXPECT_EQ(pdf.find("CreationDate"), std::string::npos);
  EXPECT_EQ(pdf.find("ModDate"), std::string::npos);
  EXPECT_EQ(pdf, again);
  std::string png, png_again;
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPng, &png, &error));
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPng, &png_again, &error));
  EXPECT_EQ(png, png_again);
  EXPECT_EQ(render_svg(figure), render_svg(figure));
}

// The heat map's scale: the stops at their places (light yellow at 0, dark purple at 1), a value
// between two stops mixed linearly and rounded, values outside [0, 1] and NaN clamped.
TEST(PlotHeatMap, ScaleColours) {
  const struct {
    double fraction;
    Rgb want;
  } cases[] = {
      {0.0, {0xfd, 0xe7, 0x25}},
      {1.0, {0x44, 0x01, 0x54}},
      {0.5, {0x21, 0x91, 0x8c}},
      {0.125, {0xad, 0xdc, 0x30}},
      // Half way from the first stop to the second: (253 + 173) / 2, (231 + 220) / 2 = 225.5,
      // (37 + 48) / 2 = 42.5, the halves rounded up.
      {0.0625, {213, 226, 43}},
      {-1.0, {0xfd, 0xe7, 0x25}},
      {2.0, {0x44, 0x01, 0x54}},
      {std::nan(""), {0xfd, 0xe7, 0x25}},
  };
  for (const auto& c : cases) {
    const Rgb got = heat_colour(c.fraction);
    EXPECT_EQ(got.r, c.want.r) << c.fraction;
    EXPECT_EQ(got.g, c.want.g) << c.fraction;
    EXPECT_EQ(got.b, c.want.b) << c.fraction;
  }
}

// A PNG of a 2 x 2 heat map: each cell's middle has its value's colour on the scale from 0 to
// 4 (the largest value 4 is a round end), the cell without a value the grey of "no
// coefficient" away from its hatch; the scale's ends are in the layout.
TEST(PlotHeatMap, PngCellsHaveTheirScaleColours) {
  PlotFigure figure;
  figure.title = "heat map";
  figure.heat_map.rows = {"A", "B"};
  figure.heat_map.columns = {"1: A --> B", "2: B --> A"};
  figure.heat_map.values = {0.0, 1.0, 4.0, std::nan("")};
  figure.heat_map.scale_title = "value";
  figure.heat_map.missing_label = "none";
  const FigureGeometry g = layout_figure(figure);
  EXPECT_EQ(g.heat_map.scale.low, 0.0);
  EXPECT_EQ(g.heat_map.scale.high, 4.0);
  std::string png, error;
  ASSERT_TRUE(render_cairo(figure, CairoFormat::kPng, &png, &error)) << error;
  PngReader reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read_png_bytes, &reader);
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const auto pixel = [&](double x, double y) {
    const auto* p = reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y) * stride) +
                    static_cast<int>(x);
    return Rgb{static_cast<unsigned char>((*p >> 16) & 0xFF),
               static_cast<unsigned char>((*p >> 8) & 0xFF), static_cast<unsigned char>(*p & 0xFF)};
  };
  const HeatMapGeometry& h = g.heat_map;
  const Rgb want[] = {heat_colour(0.0), heat_colour(0.25), heat_colour(1.0), kMissingGrey};
  for (int cell = 0; cell < 4; ++cell) {
    const double x = h.left + (cell % 2) * h.cell_width;
    const double y = h.top + (cell / 2) * h.cell_height;
    // The middle of a cell with a value; a quarter in from the upper left for the hatched one.
    const double f = cell == 3 ? 0.25 : 0.5;
    const Rgb got = pixel(x + f * h.cell_width, y + f * h.cell_height);
    EXPECT_EQ(got.r, want[cell].r) << "cell " << cell;
    EXPECT_EQ(got.g, want[cell].g) << "cell " << cell;
    EXPECT_EQ(got.b, want[cell].b) << "cell " << cell;
  }
  cairo_surface_destroy(image);
}

}  // namespace
