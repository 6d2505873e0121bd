// plot_figure.cpp — the layout of a figure (frames, axes) and its drawing on a canvas: ticks
// and grid, frames, the floor band, bands, curves cut at the frames, markers, titles, legend.
#include "solver/plot/plot_figure.h"

#include <cmath>

namespace {

constexpr double kLeft = 90;           // left edge of the frames
// At the default width of 860 a quarter is 215, so the legend takes these 210 units and the frames
// end at 860 - 210 = 650.
constexpr double kLegendColumn = 210;  // right of the frames: the legend (at the default width)
constexpr double kNoLegendMargin = 30;
constexpr double kLegendGap = 24;     // between the frames and the legend
constexpr double kMainHeight = 380;   // frame height of the first panel
constexpr double kOtherHeight = 160;  // frame height of the panels below it
constexpr double kPanelGap = 56;      // between panels (room for the upper panel's tick labels)
// Tick labels sit 20 below a frame and an x title 44 below it, so both fit in this space.
constexpr double kBottom = 64;        // below the last frame: tick labels and the x title
constexpr double kLegendRow = 18;
// A panel's own title lies 44 below its frame. With 56 + 24 = 80 units to the next frame it keeps
// clear of the panel beneath.
constexpr double kOwnTitleGap = 24;  // more between panels for an x title of a panel's own
// Used only when the figure's height is given and the frames have to be scaled to it.
constexpr double kSmallestFrame = 20;
constexpr double kFloorOpacity = 0.16;
constexpr double kBandOpacity = 0.25;

// Passed with its negative as the x range while an x axis is still being chosen, so that no point
// is left out for its x.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Widens [*low, *high] to the x (want_x) or y values of the panel's points whose coordinates
// are both usable, taking only points with x in [x_from, x_to].
void widen_to_data(const PlotPanel& panel, bool log_x, bool want_x, double x_from, double x_to,
                   double* low, double* high) {
  for (const PlotSeries& s : panel.series) {
    for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      // A point counts only if it can be drawn: x = 5 with y = 0 on a log y axis does not stretch
      // the x axis either.
      if (!axis_usable(s.x[i], log_x) || !axis_usable(s.y[i], panel.log_y))
        continue;
      // When a y axis is chosen, points beyond a fixed or shortened x axis must not stretch it.
      if (s.x[i] < x_from || s.x[i] > x_to)
        continue;
      const double v = want_x ? s.x[i] : s.y[i];
      if (v < *low)
        *low = v;
      // A test of its own rather than an else: with a range that starts inverted, the first value
      // has to set both ends.
      if (v > *high)
        *high = v;
    }
  }
}

// Gathers the range of the points within the x axis, adjusts it for zero, the level and the floor,
// and leaves the final ends and ticks to choose_axis. The x axis must have been chosen before.
// Fixed ends are handed on separately and are not touched by these adjustments.
Axis panel_y_axis(const PlotPanel& panel, const Axis& x) {
  AxisRequest r;
  r.log_axis = panel.log_y;
  r.fixed_low = panel.y_low;
  r.fixed_high = panel.y_high;
  widen_to_data(panel, x.log_axis, false, x.low, x.high, &r.data_low, &r.data_high);
  // Taken before the level is added, so that a panel with only a level still counts as having no
  // data in the floor step below.
  const bool have_data = r.data_low <= r.data_high;
  if (!panel.log_y && have_data) {
    // Data from 3 to 8 gives an axis from 0, while data from -2 to 8 keeps its low end.
    if (panel.from_zero && r.data_low >= 0.0)
      r.data_low = 0.0;
    // Unlike from_zero this works from both sides: data from -8 to -3 gets its high end raised to
    // 0.
    if (panel.zero_line) {
      if (r.data_low > 0.0)
        r.data_low = 0.0;
      if (r.data_high < 0.0)
        r.data_high = 0.0;
    }
  }
  // Widens the range just far enough to hold the level; a level already inside it changes nothing.
  if (axis_usable(panel.level, panel.log_y)) {
    r.data_low = panel.level < r.data_low ? panel.level : r.data_low;
    r.data_high = panel.level > r.data_high ? panel.level : r.data_high;
  }
  // Keeps values far beneath the tolerance from using up the log axis. With a floor of 1e-6 the
  // cut is 1e-7, so data from 1e-12 to 1 is shown from 1e-7 to 1.
  if (panel.log_y && std::isfinite(panel.floor) && panel.floor > 0.0) {
    const double cut = panel.floor / 10.0;
    // Without data the axis spans the one decade under the floor.
    if (!have_data) {
      r.data_low = cut;
      r.data_high = panel.floor;
    } else if (r.data_low < cut) {
      r.data_low = cut;
      // If all the data lies under the cut, raising only the low end would turn the range over.
      // Data from 1e-12 to 1e-9 with a floor of 1e-6 becomes 1e-7 to 1e-6.
      if (r.data_high < panel.floor)
        r.data_high = panel.floor;
    }
  }
  return choose_axis(r);
}

// ---- Cutting at the frame ----

struct Frame {
  // In drawing units with y downwards, so top is the smaller y and bottom the larger.
  double left, top, right, bottom;
  bool holds(Point p) const {
    // Half a unit of slack keeps markers and lone points whose mapped position falls just past an
    // edge through rounding. The clipping of lines and polygons uses the exact edges.
    constexpr double kSlack = 0.5;
    return p.x >= left - kSlack && p.x <= right + kSlack && p.y >= top - kSlack &&
           p.y <= bottom + kSlack;
  }
};

bool finite_point(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// The part of the segment a-b inside the frame (Liang-Barsky); false when none is.
bool clip_segment(const Frame& f, Point* a, Point* b) {
  // Points on the segment are a + t * (b - a). Each frame edge narrows the range t0 to t1, which
  // starts as the whole segment, 0 to 1.
  const double dx = b->x - a->x;
  const double dy = b->y - a->y;
  double t0 = 0.0;
  double t1 = 1.0;
  // One entry per edge: left, right, top, bottom. A negative p means the segment enters through
  // that edge, a positive p that it leaves, and q is the distance of a from the edge, negative
  // when a lies outside.
  const double p[] = {-dx, dx, -dy, dy};
  const double q[] = {a->x - f.left, f.right - a->x, a->y - f.top, f.bottom - a->y};
  for (int i = 0; i < 4; ++i) {
    // Parallel to this edge: the segment is wholly on one side, and dividing by p is not possible.
    if (p[i] == 0.0) {
      if (q[i] < 0.0)
        return false;
      continue;
    }
    // With left = 90, a.x = 50 and b.x = 130, p is -80 and q is -40, so t = 0.5 and the start
    // moves to x = 50 + 0.5 * 80 = 90.
    const double t = q[i] / p[i];
    if (p[i] < 0.0) {
      // Entering after the segment has already left another edge means that no part of it is
      // inside.
      if (t > t1)
        return false;
      if (t > t0)
        t0 = t;
    } else {
      if (t < t0)
        return false;
      if (t < t1)
        t1 = t;
    }
  }
  // Both ends are computed from the old *a before either is overwritten. When t0 is still 0 the
  // start equals *a exactly, which clip_polyline relies on to see whether it was cut.
  const Point start{a->x + t0 * dx, a->y + t0 * dy};
  const Point end{a->x + t1 * dx, a->y + t1 * dy};
  *a = start;
  *b = end;
  // Finite points can lie so far apart that their differences overflow; such a segment is dropped.
  // The ends have been overwritten by then, so a caller must not use them after false.
  return finite_point(start) && finite_point(end);
}

// A polyline of drawing points (breaks where a point is not finite) cut at the frame.
std::vector<std::vector<Point>> clip_polyline(const std::vector<Point>& points,
                                              const std::vector<bool>& usable, const Frame& f) {
  // Works segment by segment, each from point i - 1 to point i. With left = 90 and points at x =
  // 80, 100 and 120, the first segment gives the piece 90, 100 and the second adds 120 to it.
  // usable needs an entry for each point.
  std::vector<std::vector<Point>> pieces;
  bool open = false;  // the last piece ends at the previous point
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!usable[i]) {
      open = false;
      continue;
    }
    // A usable point with no usable neighbour belongs to no segment and would vanish, so it
    // becomes a piece of one point, which the canvas draws as a dot.
    const bool alone = (i == 0 || !usable[i - 1]) && (i + 1 == points.size() || !usable[i + 1]);
    if (alone) {
      if (f.holds(points[i]))
        pieces.push_back({points[i]});
      open = false;
      continue;
    }
    // The first point of a run has no segment behind it; the next point draws the one that starts
    // here.
    if (i == 0 || !usable[i - 1])
      continue;
    Point a = points[i - 1];
    Point b = points[i];
    if (!clip_segment(f, &a, &b)) {
      open = false;
      continue;
    }
    // A start moved by the cut is where the curve comes into the frame, so it begins a new piece
    // instead of being joined to the last one.
    const bool a_kept = a.x == points[i - 1].x && a.y == points[i - 1].y;
    if (!open || !a_kept)
      pieces.push_back({a});
    pieces.back().push_back(b);
    // An end moved by the cut is where the curve leaves the frame, so the next segment may not be
    // joined to it.
    open = b.x == points[i].x && b.y == points[i].y;
  }
  return pieces;
}

// The polygon cut at the frame (Sutherland-Hodgman, one frame edge at a time).
std::vector<Point> clip_polygon(std::vector<Point> polygon, const Frame& f) {
  // Each pass cuts the result of the one before, so after four passes the polygon respects all
  // edges. A polygon wholly beyond one edge becomes empty and ends the loop.
  for (int edge = 0; edge < 4 && !polygon.empty(); ++edge) {
    const auto inside = [&](Point p) {
      switch (edge) {
        case 0:
          return p.x >= f.left;
        case 1:
          return p.x <= f.right;
        case 2:
          return p.y >= f.top;
        default:
          return p.y <= f.bottom;
      }
    };
    // Called only for points on opposite sides of the current edge, so the divisor is not zero.
    // With left = 90, a.x = 70 and b.x = 110, t = 20 / 40 = 0.5.
    const auto cross = [&](Point a, Point b) {
      double t = 0.0;
      switch (edge) {
        case 0:
          t = (f.left - a.x) / (b.x - a.x);
          break;
        case 1:
          t = (f.right - a.x) / (b.x - a.x);
          break;
        case 2:
          t = (f.top - a.y) / (b.y - a.y);
          break;
        default:
          t = (f.bottom - a.y) / (b.y - a.y);
      }
      return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
    };
    std::vector<Point> out;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
      const Point current = polygon[i];
      // The corner before the first is the last, which closes the polygon. Adding the size before
      // subtracting 1 keeps the unsigned index from wrapping.
      const Point previous = polygon[(i + polygon.size() - 1) % polygon.size()];
      if (inside(current)) {
        // The crossing has to go in before the corner itself, or the corners would be out of
        // order.
        if (!inside(previous))
          out.push_back(cross(previous, current));
        out.push_back(current);
      } else if (inside(previous)) {
        out.push_back(cross(previous, current));
      }
    }
    polygon = std::move(out);
  }
  return polygon;
}

// ---- Drawing ----

Tag tag_of(const char* cls) {
  return Tag{cls, {}};
}

TextStyle text_style(TextAnchor anchor, double size = kFontSize, Rgb colour = kBlack) {
  TextStyle s;
  s.anchor = anchor;
  s.size = size;
  s.colour = colour;
  return s;
}

void draw_ticks(Canvas* canvas, const Axis& axis, const AxisMap& map, bool x_axis, const Frame& f) {
  // Read by the same index as axis.ticks, so it must hold an entry for every tick; an empty text
  // marks a tick without a label.
  const std::vector<TickLabel> labels = tick_labels(axis);
  Stroke mark;
  Stroke grid;
  grid.colour = kGridGrey;
  for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
    const Tick& t = axis.ticks[i];
    const double p = map(t.value);
    const bool labelled = !labels[i].text.empty();
    canvas->begin_group(Tag{"tick",
                            {{"axis", x_axis ? "x" : "y"},
                             {"value", tick_value_text(t)},
                             {"position", format_coordinate(p)}}});
    // Ticks without a label get a shorter mark, but still a grid line.
    const double length = labelled ? 6 : 3;
    if (x_axis) {
      canvas->line({p, f.bottom}, {p, f.bottom + length}, mark, {});
      canvas->line({p, f.top}, {p, f.bottom}, grid, {});
      if (labelled)
        canvas->text({p, f.bottom + 20}, labels[i].text, labels[i].superscript,
                     text_style(TextAnchor::kMiddle), {});
    } else {
      canvas->line({f.left - length, p}, {f.left, p}, mark, {});
      canvas->line({f.left, p}, {f.right, p}, grid, {});
      if (labelled)
        canvas->text({f.left - 9, p + 4}, labels[i].text, labels[i].superscript,
                     text_style(TextAnchor::kEnd), {});
    }
    canvas->end_group();
  }
}

void draw_series(Canvas* canvas, const PlotSeries& s, const AxisMap& xmap, const AxisMap& ymap,
                 const Frame& f) {
  const std::string name = clean_text(s.name);
  if (s.markers) {
    std::vector<Point> centres;
    // Stops at the shorter of x and y, as every loop over a series here does.
    for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      if (!axis_usable(s.x[i], xmap.log_axis) || !axis_usable(s.y[i], ymap.log_axis))
        continue;
      const Point c{xmap(s.x[i]), ymap(s.y[i])};
      if (finite_point(c) && f.holds(c))
        centres.push_back(c);
    }
    Fill fill;
    fill.colour = series_colour(s.colour);
    Stroke edge;
    edge.colour = kWhite;
    edge.width = 0.8;
    canvas->discs(centres, s.marker_radius, fill, edge,
                  Tag{"markers", {{"name", name}, {"points", std::to_string(centres.size())}}});
    return;
  }
  std::vector<Point> points;
  std::vector<bool> usable;
  for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
    const bool ok = axis_usable(s.x[i], xmap.log_axis) && axis_usable(s.y[i], ymap.log_axis);
    // A point that cannot be mapped gets a placeholder, so that points and usable keep the same
    // indices and the curve breaks there instead of bridging the gap.
    const Point p = ok ? Point{xmap(s.x[i]), ymap(s.y[i])} : Point{};
    points.push_back(p);
    usable.push_back(ok && finite_point(p));
  }
  const std::vector<std::vector<Point>> pieces = clip_polyline(points, usable, f);
  // Counts the points drawn, including those made by cutting at the frame, so it can differ from
  // the number of values in the series.
  std::size_t count = 0;
  for (const auto& piece : pieces)
    count += piece.size();
  Stroke stroke;
  stroke.colour = series_colour(s.colour);
  stroke.width = kSeriesWidth;
  stroke.dashes = series_dashes(s.colour);
  stroke.round = true;
  canvas->polylines(pieces, stroke,
                    Tag{"series", {{"name", name}, {"points", std::to_string(count)}}});
}

// The band as polygons between its lower and upper curves, one per run of usable points.
void draw_band(Canvas* canvas, const PlotBand& band, const AxisMap& xmap, const AxisMap& ymap,
               const Frame& f) {
  Fill fill;
  fill.colour = series_colour(band.colour);
  fill.opacity = kBandOpacity;
  const Tag tag{"band", {{"name", clean_text(band.name)}}};
  const std::size_t n = band.x.size();
  std::size_t i = 0;
  while (i < n) {
    std::vector<Point> upper;
    std::vector<Point> lower;
    // Collects one run and stops at the first point where x, lower or upper cannot be drawn.
    for (; i < n && i < band.lower.size() && i < band.upper.size(); ++i) {
      const bool ok = axis_usable(band.x[i], xmap.log_axis) &&
                      axis_usable(band.lower[i], ymap.log_axis) &&
                      axis_usable(band.upper[i], ymap.log_axis);
      const Point u{xmap(band.x[i]), ymap(band.upper[i])};
      const Point l{xmap(band.x[i]), ymap(band.lower[i])};
      if (!ok || !finite_point(u) || !finite_point(l))
        break;
      upper.push_back(u);
      lower.push_back(l);
    }
    // Steps over the point that ended the run; without it the outer loop would stay on that point
    // for ever.
    ++i;
    // A region needs at least two x values; a single one would have no width.
    if (upper.size() < 2)
      continue;
    std::vector<Point> polygon = upper;
    // Along the upper curve and back along the lower one in reverse, so that the outline does not
    // cross over itself at the ends.
    polygon.insert(polygon.end(), lower.rbegin(), lower.rend());
    polygon = clip_polygon(std::move(polygon), f);
    if (polygon.size() >= 3)
      canvas->polygon(polygon, fill, tag);
  }
}

void draw_floor(Canvas* canvas, const PlotPanel& panel, const Axis& y, const AxisMap& ymap,
                const Frame& f) {
  // The negated comparisons also reject NaN, the value for no floor. A floor at or beneath the
  // axis's low end has nothing to shade.
  if (!panel.log_y || !(panel.floor > 0.0) || !std::isfinite(panel.floor) || !(panel.floor > y.low))
    return;
  // With the floor at or above the axis's high end the whole frame is shaded, and the band does
  // not rise out of it.
  const double top = panel.floor >= y.high ? f.top : ymap(panel.floor);
  Fill fill;
  fill.colour = kFloorGrey;
  fill.opacity = kFloorOpacity;
  canvas->rect(f.left, top, f.right - f.left, f.bottom - top, &fill, nullptr,
               Tag{"floor", {{"value", format_real(panel.floor)}}});
  // The label is left out when the band is too low to hold its line of text.
  if (f.bottom - top >= 16)
    canvas->text({f.right - 6, f.bottom - 5}, "below the absolute tolerance", "",
                 text_style(TextAnchor::kEnd, 10, kNoteGrey), tag_of("floor-label"));
}

void draw_legend(Canvas* canvas, const PlotFigure& figure, const FigureGeometry& g) {
  const double lx = g.panels.empty() ? kLeft : g.panels[0].right + kLegendGap;
  canvas->begin_group(tag_of("legend"));
  for (std::size_t i = 0; i < figure.legend.size(); ++i) {
    // Entry i is drawn in style i, so a series matches its entry only if its colour is that
    // entry's index.
    const int c = static_cast<int>(i);
    const double ly = g.title_height + 12 + kLegendRow * static_cast<double>(i);
    canvas->begin_group(tag_of("legend-entry"));
    Stroke stroke;
    stroke.colour = series_colour(c);
    stroke.width = kSeriesWidth;
    stroke.dashes = series_dashes(c);
    canvas->line({lx, ly}, {lx + 28, ly}, stroke, {});
    if (figure.legend_markers) {
      Fill fill;
      fill.colour = series_colour(c);
      Stroke edge;
      edge.colour = kWhite;
      edge.width = 0.8;
      canvas->discs({{lx + 14, ly}}, kMarkerRadius, fill, edge, {});
    }
    canvas->text({lx + 36, ly + 4}, clean_text(figure.legend[i], 24), "",
                 text_style(TextAnchor::kStart), {});
    canvas->end_group();
  }
  canvas->end_group();
}

}  // namespace

// The order matters: the widths and heights first, then the shared x axis, then each panel's y
// axis, which depends on the x axis it is drawn against.
FigureGeometry layout_figure(const PlotFigure& figure) {
  FigureGeometry g;
  // Notes are drawn at 44 + 16 * i, so the last one always stands 12 units above this height: two
  // notes lie at 44 and 60, and the frames start at 72.
  g.title_height = 40 + 16 * static_cast<double>(figure.notes.size());
  if (!figure.heat_map.empty()) {
    g.heat_map = layout_heat_map(figure.heat_map, g.title_height, figure.width, figure.height);
    g.width = g.heat_map.width;
    g.height = g.heat_map.height;
    return g;
  }
  g.width = figure.width > 0 ? figure.width : kDefaultWidth;
  double right_column = kNoLegendMargin;
  if (!figure.legend.empty()) {
    // A quarter of the width, held between 110 and 210: a width of 600 gives 150, and 400 gives
    // 110.
    right_column = g.width / 4 > kLegendColumn ? kLegendColumn : g.width / 4;
    if (right_column < 110)
      right_column = 110;
  }
  const double frame_right = g.width - right_column;

  // Frame heights: the first panel tall, the others shorter, scaled to a given height.
  const std::size_t n = figure.panels.size();
  std::vector<double> heights;
  double total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const double frame = figure.panels[p].frame_height;
    heights.push_back(frame > 0 ? frame : p == 0 ? kMainHeight : kOtherHeight);
    total += heights.back();
  }
  // The guard keeps the unsigned n - 1 from wrapping when there are no panels. The loop below
  // leaves out the last panel, whose own title fits in kBottom.
  double gaps = kPanelGap * static_cast<double>(n > 0 ? n - 1 : 0);
  for (std::size_t p = 0; p + 1 < n; ++p)
    gaps += figure.panels[p].own_x ? kOwnTitleGap : 0.0;
  if (figure.height > 0) {
    g.height = figure.height;
    // Two default panels without notes at height 600 leave 600 - 40 - 64 - 56 = 440 for frames
    // totalling 540, so 380 becomes about 310 and 160 about 130.
    const double available = g.height - g.title_height - kBottom - gaps;
    for (double& h : heights) {
      h = total > 0 ? h * available / total : h;
      if (h < kSmallestFrame)
        h = kSmallestFrame;
    }
  } else {
    const double legend_height = kLegendRow * static_cast<double>(figure.legend.size()) + 10;
    // A long legend beside low panels sets the height, so that its last entries stay on the
    // drawing.
    const double needed = total + gaps > legend_height ? total + gaps : legend_height;
    g.height = g.title_height + needed + kBottom;
  }

  // The x axis is shared: its range covers the points of every panel.
  AxisRequest xr;
  xr.log_axis = figure.log_x;
  xr.fixed_low = figure.x_low;
  xr.fixed_high = figure.x_high;
  for (const PlotPanel& panel : figure.panels)
    if (!panel.own_x)
      widen_to_data(panel, figure.log_x, true, -kInfinity, kInfinity, &xr.data_low, &xr.data_high);
  // Replaces the data's low end whether the points begin before or after x_start. A fixed x_low
  // takes precedence, and a start at or beyond the data's high end is ignored because it would
  // leave no range.
  if (std::isfinite(figure.x_start) && !std::isfinite(figure.x_low) &&
      figure.x_start < xr.data_high && axis_usable(figure.x_start, figure.log_x))
    xr.data_low = figure.x_start;
  g.x = choose_axis(xr);

  // The steps between frames must be the same amounts that were added to gaps, or the height
  // worked out above would not fit the frames.
  double top = g.title_height;
  for (std::size_t p = 0; p < n; ++p) {
    const PlotPanel& source = figure.panels[p];
    if (p > 0)
      top += kPanelGap + (figure.panels[p - 1].own_x ? kOwnTitleGap : 0.0);
    PanelGeometry panel;
    panel.left = kLeft;
    panel.right = frame_right;
    panel.top = top;
    panel.bottom = top + heights[p];
    panel.x = g.x;
    if (source.own_x) {
      AxisRequest own;
      own.log_axis = source.log_x;
      own.fixed_low = source.x_low;
      own.fixed_high = source.x_high;
      widen_to_data(source, source.log_x, true, -kInfinity, kInfinity, &own.data_low,
                    &own.data_high);
      panel.x = choose_axis(own);
    }
    panel.y = panel_y_axis(source, panel.x);
    g.panels.push_back(panel);
    top = panel.bottom;
  }
  return g;
}

// p must be a panel of the geometry; a figure with a heat map has none. The y map runs from bottom
// to top because drawing coordinates grow downwards.
Point to_drawing(const FigureGeometry& g, std::size_t p, double x, double y) {
  const PanelGeometry& panel = g.panels[p];
  const AxisMap xmap = axis_map(panel.x, panel.left, panel.right);
  const AxisMap ymap = axis_map(panel.y, panel.bottom, panel.top);
  return Point{xmap(x), ymap(y)};
}

// Needs the geometry that layout_figure made from this same figure, since the panels of both are
// read by one index. Later elements cover earlier ones, so the order is background, grid, floor,
// frame, reference lines, bands and then series.
void draw_figure(const PlotFigure& figure, const FigureGeometry& g, Canvas* canvas) {
  Fill white;
  white.colour = kWhite;
  canvas->rect(0, 0, g.width, g.height, &white, nullptr, {});
  const double middle = g.width / 2;
  if (!figure.title.empty()) {
    TextStyle title = text_style(TextAnchor::kMiddle, kTitleFontSize);
    title.bold = true;
    canvas->text({middle, 26}, clean_text(figure.title, 95), "", title, tag_of("title"));
  }
  for (std::size_t i = 0; i < figure.notes.size(); ++i)
    canvas->text({middle, 44 + 16 * static_cast<double>(i)}, clean_text(figure.notes[i]), "",
                 text_style(TextAnchor::kMiddle, kFontSize, kNoteGrey), tag_of("note"));
  if (!figure.heat_map.empty()) {
    draw_heat_map(figure.heat_map, g.heat_map, canvas);
    return;
  }

  double last_bottom = g.title_height;
  for (std::size_t p = 0; p < figure.panels.size(); ++p) {
    const PlotPanel& panel = figure.panels[p];
    const PanelGeometry& pg = g.panels[p];
    const Frame f{pg.left, pg.top, pg.right, pg.bottom};
    const AxisMap xmap = axis_map(pg.x, f.left, f.right);
    const AxisMap ymap = axis_map(pg.y, f.bottom, f.top);
    // Seventeen significant digits are enough to read a double back exactly, so the data positions
    // can be worked out again from the drawing's tags.
    canvas->begin_group(Tag{"panel",
                            {{"title", clean_text(panel.y_title)},
                             {"x-low", format_real(pg.x.low, 17)},
                             {"x-high", format_real(pg.x.high, 17)},
                             {"y-low", format_real(pg.y.low, 17)},
                             {"y-high", format_real(pg.y.high, 17)}}});
    draw_ticks(canvas, pg.x, xmap, true, f);
    draw_ticks(canvas, pg.y, ymap, false, f);
    draw_floor(canvas, panel, pg.y, ymap, f);
    Stroke frame;
    canvas->rect(f.left, f.top, f.right - f.left, f.bottom - f.top, nullptr, &frame,
                 tag_of("frame"));
    // Fixed ends of the y axis can leave out 0, and a log axis has no 0 to draw.
    if (panel.zero_line && !panel.log_y && pg.y.low <= 0.0 && pg.y.high >= 0.0) {
      Stroke zero;
      zero.dashes = {4, 3};
      const double y0 = ymap(0.0);
      canvas->line({f.left, y0}, {f.right, y0}, zero, tag_of("zero-line"));
    }
    if (axis_usable(panel.level, panel.log_y) && panel.level >= pg.y.low &&
        panel.level <= pg.y.high) {
      Stroke level;
      level.dashes = {6, 3};
      const double y = ymap(panel.level);
      canvas->line({f.left, y}, {f.right, y}, level,
                   Tag{"level-line", {{"value", format_real(panel.level, 17)}}});
    }
    const double mid = (f.top + f.bottom) / 2;
    TextStyle y_title = text_style(TextAnchor::kMiddle);
    y_title.rotation = -90;
    canvas->text({24, mid}, clean_text(panel.y_title), "", y_title, tag_of("axis-title"));
    for (const PlotBand& band : panel.bands)
      draw_band(canvas, band, xmap, ymap, f);
    for (const PlotSeries& s : panel.series)
      draw_series(canvas, s, xmap, ymap, f);
    if (panel.own_x)
      canvas->text({(f.left + f.right) / 2, f.bottom + 44}, clean_text(panel.x_title), "",
                   text_style(TextAnchor::kMiddle), tag_of("axis-title"));
    canvas->end_group();
    last_bottom = f.bottom;
  }
  // Centres the shared title under the frames, not the drawing: at the default width with a legend
  // that is (90 + 650) / 2 = 370, not 430.
  const double frame_middle =
      g.panels.empty() ? middle : (g.panels[0].left + g.panels[0].right) / 2;
  // With an own axis on the last panel, its title already stands in this place.
  if ((figure.panels.empty() || !figure.panels.back().own_x) && !figure.x_title.empty())
    canvas->text({frame_middle, last_bottom + 44}, clean_text(figure.x_title), "",
                 text_style(TextAnchor::kMiddle), tag_of("axis-title"));
  draw_legend(canvas, figure, g);
}

LeftOut count_left_out(const PlotFigure& figure) {
  LeftOut left_out;
  for (const PlotPanel& panel : figure.panels) {
    // The same choice of axis as in the layout, so that a point is judged by the axis it is drawn
    // on.
    const bool log_x = panel.own_x ? panel.log_x : figure.log_x;
    for (const PlotSeries& s : panel.series) {
      for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
        // Tested first, so that minus infinity on a log axis counts as not finite and no point is
        // counted twice. Bands and points merely outside the frame are not counted.
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]))
          ++left_out.not_finite;
        else if ((log_x && s.x[i] <= 0.0) || (panel.log_y && s.y[i] <= 0.0))
          ++left_out.non_positive;
      }
    }
  }
  return left_out;
}
