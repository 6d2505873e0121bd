// plot_heatmap.cpp — the grid of coloured cells: its layout (label room from the labels' lengths,
// cells filling the width and height given) and its drawing with the colour bar and the
// swatch of the cells without a value.
#include "solver/plot/plot_heatmap.h"

#include <cmath>

namespace {

// Lays out a heat map and draws it on a Canvas in two steps. layout_heat_map turns the labels, the
// values and the wanted size into a HeatMapGeometry; draw_heat_map takes its positions, cell sizes
// and scale from that result, so both must be given the same map. Cells and colour bar get their
// colours from heat_colour, which keeps the bar a true key to the cells. The label lengths, the
// swatch height and the gaps around the bar are used in both steps and have to change together.
constexpr double kCharWidth = 7.0;  // an estimate of a character's width at kFontSize
constexpr std::size_t kRowLabelLength = 30;
constexpr std::size_t kColumnLabelLength = 36;
constexpr double kNaturalCellWidth = 32;
constexpr double kNaturalCellHeight = 24;
constexpr double kLargestCellWidth = 64;
constexpr double kSmallestCell = 2;
// Covers the gap of 30 that layout_heat_map leaves before the bar, the bar's own 18, and 142 for
// the texts beside it.
constexpr double kBarColumn = 190;  // right of the grid: the colour bar, its ticks and the swatch
constexpr double kBarWidth = 18;
constexpr double kSmallestBar = 140;
constexpr double kSwatchHeight = 14;
constexpr int kBarSteps = 64;
constexpr double kSmallestNaturalWidth = 560;  // room for the title and notes

// The scale's stops from 0 to 1: a perceptually even sequential ramp from light yellow to dark
// purple, readable with red-green and blue-yellow deficiencies and in grey.
constexpr Rgb kStops[] = {{0xfd, 0xe7, 0x25}, {0xad, 0xdc, 0x30}, {0x5e, 0xc9, 0x62},
                          {0x28, 0xae, 0x80}, {0x21, 0x91, 0x8c}, {0x2c, 0x72, 0x8e},
                          {0x3b, 0x52, 0x8b}, {0x47, 0x2c, 0x7a}, {0x44, 0x01, 0x54}};
constexpr int kStopCount = sizeof kStops / sizeof kStops[0];

// Room for the longest label after cleaning, held within low and high. A longest label of 10 gives
// 7 * 10 + 12 = 82; an empty list gives 12, which both callers' low raises.
double label_room(const std::vector<std::string>& labels, std::size_t length, double low,
                  double high) {
  std::size_t longest = 0;
  for (const std::string& label : labels) {
    const std::size_t n = clean_text(label, length).size();
    longest = n > longest ? n : longest;
  }
  const double room = kCharWidth * static_cast<double>(longest) + 12;
  return room < low ? low : room > high ? high : room;
}

Tag tag_of(const char* cls) {
  return Tag{cls, {}};
}

TextStyle text_style(TextAnchor anchor, Rgb colour = kBlack) {
  TextStyle style;
  style.anchor = anchor;
  style.colour = colour;
  return style;
}

// A grey cell with a hatch from its lower left to its upper right corner.
void draw_missing(Canvas* canvas, double x, double y, double w, double h, const Tag& tag) {
  Fill grey;
  grey.colour = kMissingGrey;
  Stroke edge;
  edge.colour = kWhite;
  canvas->rect(x, y, w, h, &grey, &edge, tag);
  Stroke hatch;
  hatch.colour = kHatchGrey;
  // The ends are pulled in by 1 to keep the hatch off the white edge. The caller's tag goes on the
  // rectangle alone.
  canvas->line({x + 1, y + h - 1}, {x + w - 1, y + 1}, hatch, tag_of("hatch"));
}

}  // namespace

// The nine stops bound eight intervals. For 0.3, at is 2.4, so i = 2 and u = 0.4; red runs from 94
// to 40 and gives 94 - 21.6 = 72.4, rounded to 72.
Rgb heat_colour(double fraction) {
  // Written as a negated comparison so that NaN also becomes 0 and the cast to int below stays
  // defined.
  const double f = !(fraction > 0.0) ? 0.0 : fraction > 1.0 ? 1.0 : fraction;
  const double at = f * (kStopCount - 1);
  int i = static_cast<int>(at);
  // At f = 1 the index would be 8 and kStops[i + 1] would lie past the end; with i = 7, u becomes
  // 1 and the mix gives the last stop exactly.
  if (i >= kStopCount - 1)
    i = kStopCount - 2;
  const double u = at - i;
  const Rgb a = kStops[i];
  const Rgb b = kStops[i + 1];
  const auto mix = [u](unsigned char p, unsigned char q) {
    return static_cast<unsigned char>(std::lround(p + u * (q - p)));
  };
  return Rgb{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

Rgb heat_colour_of(const HeatMapGeometry& g, double value) {
  const double span = g.scale.high - g.scale.low;
  // A scale without a span takes the lowest colour instead of dividing by zero.
  return heat_colour(span > 0.0 ? (value - g.scale.low) / span : 0.0);
}

HeatMapGeometry layout_heat_map(const PlotHeatMap& map, double top, double width, double height) {
  HeatMapGeometry g;
  AxisRequest scale;
  scale.data_low = 0.0;
  scale.data_high = 0.0;
  // Infinite and NaN values are skipped, and starting from 0 keeps negative ones from moving the
  // scale.
  for (const double v : map.values)
    scale.data_high = std::isfinite(v) && v > scale.data_high ? v : scale.data_high;
  // With no positive value the axis still needs a span, so it is chosen for 0 to 1.
  if (!(scale.data_high > 0.0))
    scale.data_high = 1.0;
  g.scale = choose_axis(scale);

  const double rows = static_cast<double>(map.rows.size());
  const double columns = static_cast<double>(map.columns.size());
  const double row_room = label_room(map.rows, kRowLabelLength, 40, 230);
  const double column_room = label_room(map.columns, kColumnLabelLength, 30, 260);
  g.left = 20 + row_room;
  g.top = top + 10;
  // Ten columns with row labels of up to 10 characters need 102 + 320 + 190 = 612. Three columns
  // need 388 and are widened to 560, which leaves 268 for the cells: 89.3 each, cut to 64 below.
  g.width = width > 0 ? width : g.left + columns * kNaturalCellWidth + kBarColumn;
  g.width = width <= 0 && g.width < kSmallestNaturalWidth ? kSmallestNaturalWidth : g.width;
  const double available = g.width - g.left - kBarColumn;
  g.cell_width = columns > 0 ? available / columns : kNaturalCellWidth;
  g.cell_width = g.cell_width > kLargestCellWidth ? kLargestCellWidth : g.cell_width;
  // Holds even where available is small or negative, so a cell keeps a positive width.
  g.cell_width = g.cell_width < kSmallestCell ? kSmallestCell : g.cell_width;
  if (height > 0 && rows > 0) {
    // The height counts from the same origin as top, so g.top comes off as well as the column
    // labels. For height 400, g.top 40, column room 82 and 10 rows, a cell gets 268 / 10 = 26.8.
    g.cell_height = (height - g.top - column_room - 10) / rows;
    g.cell_height = g.cell_height < kSmallestCell ? kSmallestCell : g.cell_height;
  } else {
    g.cell_height = kNaturalCellHeight;
  }
  const double grid_height = rows * g.cell_height;
  g.bar_left = g.left + columns * g.cell_width + 30;
  g.bar_width = kBarWidth;
  g.bar_top = g.top + 16;
  // Taking off the 16 by which the bar starts lower makes it end level with the grid; a grid of
  // 140 or less gets the fixed smallest bar.
  g.bar_height = grid_height > kSmallestBar ? grid_height - 16 : kSmallestBar;
  const double grid_bottom = g.top + grid_height + column_room + 10;
  const double bar_bottom = g.bar_top + g.bar_height + 16 + kSwatchHeight + 10;
  // A short grid can end above its legend. One row with g.top 10 and column room 82 ends at 126,
  // but bar and swatch reach 26 + 140 + 16 + 14 + 10 = 206, which is taken.
  g.height = height > 0 ? height : (grid_bottom > bar_bottom ? grid_bottom : bar_bottom);
  return g;
}

void draw_heat_map(const PlotHeatMap& map, const HeatMapGeometry& g, Canvas* canvas) {
  canvas->begin_group(Tag{"heat-map",
                          {{"rows", std::to_string(map.rows.size())},
                           {"columns", std::to_string(map.columns.size())},
                           {"scale-low", format_real(g.scale.low, 17)},
                           {"scale-high", format_real(g.scale.high, 17)}}});
  Stroke edge;
  edge.colour = kWhite;
  for (std::size_t r = 0; r < map.rows.size(); ++r) {
    const double y = g.top + static_cast<double>(r) * g.cell_height;
    for (std::size_t c = 0; c < map.columns.size(); ++c) {
      const double x = g.left + static_cast<double>(c) * g.cell_width;
      // A values vector shorter than rows x columns is legal here: the check keeps at() in range,
      // and the cells past its end are drawn as missing.
      const double v = r * map.columns.size() + c < map.values.size() ? map.at(r, c) : NAN;
      Tag tag{"cell", {{"row", std::to_string(r)}, {"column", std::to_string(c)}}};
      if (!std::isfinite(v)) {
        tag.cls = "cell-missing";
        draw_missing(canvas, x, y, g.cell_width, g.cell_height, tag);
        continue;
      }
      tag.data.emplace_back("value", format_real(v, 17));
      Fill fill;
      // The tag above keeps a negative value as it is; only the colour treats it as 0.
      fill.colour = heat_colour_of(g, v < 0.0 ? 0.0 : v);
      canvas->rect(x, y, g.cell_width, g.cell_height, &fill, &edge, tag);
    }
    canvas->text({g.left - 6, y + g.cell_height / 2 + 4}, clean_text(map.rows[r], kRowLabelLength),
                 "", text_style(TextAnchor::kEnd), tag_of("row-label"));
  }
  const double grid_bottom = g.top + static_cast<double>(map.rows.size()) * g.cell_height;
  for (std::size_t c = 0; c < map.columns.size(); ++c) {
    TextStyle style = text_style(TextAnchor::kEnd);
    // Turned by -90 with its end as anchor, a label reads upwards and finishes just under its
    // column, whatever its length.
    style.rotation = -90;
    canvas->text({g.left + (static_cast<double>(c) + 0.5) * g.cell_width + 4, grid_bottom + 6},
                 clean_text(map.columns[c], kColumnLabelLength), "", style, tag_of("column-label"));
  }

  // The colour bar: the scale from its low end (bottom) to its high end (top), with its ticks.
  canvas->begin_group(tag_of("colour-bar"));
  canvas->text({g.bar_left, g.bar_top - 8}, clean_text(map.scale_title), "",
               text_style(TextAnchor::kStart), tag_of("scale-title"));
  const double step = g.bar_height / kBarSteps;
  for (int i = 0; i < kBarSteps; ++i) {
    Fill fill;
    // Each step takes the colour at its middle: the lowest has 0.5 / 64, the highest 63.5 / 64.
    fill.colour = heat_colour((i + 0.5) / kBarSteps);
    // Each step but the top one reaches a little into the next, so no seam shows between them.
    const double overlap = i + 1 < kBarSteps ? 0.5 : 0.0;
    canvas->rect(g.bar_left, g.bar_top + g.bar_height - (i + 1) * step, g.bar_width, step + overlap,
                 &fill, nullptr, {});
  }
  Stroke frame;
  canvas->rect(g.bar_left, g.bar_top, g.bar_width, g.bar_height, nullptr, &frame, tag_of("frame"));
  // Drawing coordinates grow downwards, so the scale's low end is mapped to the bar's bottom.
  const AxisMap map_y = axis_map(g.scale, g.bar_top + g.bar_height, g.bar_top);
  const std::vector<TickLabel> labels = tick_labels(g.scale);
  for (std::size_t i = 0; i < g.scale.ticks.size(); ++i) {
    const double y = map_y(g.scale.ticks[i].value);
    const double x = g.bar_left + g.bar_width;
    canvas->line({x, y}, {x + 4, y}, frame, tag_of("tick"));
    // A tick without a label text keeps its mark.
    if (i < labels.size() && !labels[i].text.empty())
      canvas->text({x + 7, y + 4}, labels[i].text, labels[i].superscript,
                   text_style(TextAnchor::kStart), tag_of("tick-label"));
  }
  canvas->end_group();
  const double swatch_top = g.bar_top + g.bar_height + 16;
  draw_missing(canvas, g.bar_left, swatch_top, g.bar_width, kSwatchHeight, tag_of("swatch"));
  canvas->text({g.bar_left + g.bar_width + 7, swatch_top + kSwatchHeight - 3},
               clean_text(map.missing_label, 24), "", text_style(TextAnchor::kStart, kNoteGrey),
               tag_of("swatch-label"));
  canvas->end_group();
}
