// plot_svg.cpp — the writer of a picture as a self-contained SVG document: frames, ticks and
// their labels, curves and markers, legend and notes. Deterministic: numbers are formatted
// without the locale, so the same figure gives the same bytes.
#include "solver/plot/plot_svg.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "solver/plot/plot_axes.h"

// A real in the shortest form that reads back to the same value ("general" with up to 6
// significant digits when precision is given). std::to_chars ignores the locale.
std::string format_real(double v, int precision) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, precision);
  return std::string(buffer, result.ptr);
}

namespace {

// ---- Numbers and text in the document ----

// A coordinate in the drawing, with at most two decimals and no trailing zeros.
std::string format_coordinate(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
  std::string text(buffer, result.ptr);
  while (!text.empty() && text.back() == '0')
    text.pop_back();
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  if (text == "-0")
    text = "0";
  return text;
}

void append_code_point(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the UTF-8 sequence at text[*pos] and advances *pos past it. A byte that starts no
// valid sequence (overlong forms and surrogates included) gives U+FFFD and advances by one.
unsigned next_code_point(const std::string& text, std::size_t* pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(*pos);
  int length = 0;
  unsigned cp = 0;
  unsigned smallest = 0;
  if (lead < 0x80) {
    *pos += 1;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    *pos += 1;
    return 0xFFFD;
  }
  if (*pos + static_cast<std::size_t>(length) > text.size()) {
    *pos += 1;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned c = byte(*pos + static_cast<std::size_t>(i));
    if ((c & 0xC0) != 0x80) {
      *pos += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos += 1;
    return 0xFFFD;
  }
  *pos += static_cast<std::size_t>(length);
  return cp;
}

// Text as XML character data or attribute value: the markup characters escaped, every byte
// sequence that is no valid UTF-8 or no character XML allows replaced by U+FFFD, tabs and line
// ends made blanks; at most max_length characters (the rest replaced by an ellipsis).
std::string xml_text(const std::string& text, std::size_t max_length = 200) {
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    if (count == max_length) {
      append_code_point(&out, 0x2026);
      break;
    }
    unsigned cp = next_code_point(text, &pos);
    ++count;
    if (cp == '\t' || cp == '\n' || cp == '\r')
      cp = ' ';
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF)
      cp = 0xFFFD;
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        append_code_point(&out, cp);
    }
  }
  return out;
}

// ---- Tick labels ----

// A label: its text and, when written as a power of ten, the exponent set as a superscript.
struct Label {
  std::string text;
  std::string superscript;
};

const char* const kMinus = "\xE2\x88\x92";  // U+2212, the minus sign
const char* const kTimes = "\xC3\x97";      // U+00D7, the multiplication sign

std::string with_minus(int k) {
  return k < 0 ? std::string(kMinus) + std::to_string(-k) : std::to_string(k);
}

// The digits of |n| with trailing zeros moved into e; the position of the leading digit.
void normalise(long long n, int* e, std::string* digits, int* leading) {
  unsigned long long m =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  while (m != 0 && m % 10 == 0) {
    m /= 10;
    ++*e;
  }
  *digits = std::to_string(m);
  *leading = static_cast<int>(digits->size()) - 1 + *e;
}

bool needs_power_form(const Tick& tick) {
  if (tick.mantissa == 0)
    return false;
  int e = tick.exponent;
  std::string digits;
  int leading = 0;
  normalise(tick.mantissa, &e, &digits, &leading);
  return leading > 5 || leading < -4;
}

// The exact decimal text of mantissa * 10^exponent, plainly or as d.ddd x 10^p.
Label linear_label(const Tick& tick, bool power_form) {
  if (tick.mantissa == 0)
    return {"0", ""};
  int e = tick.exponent;
  std::string digits;
  int leading = 0;
  normalise(tick.mantissa, &e, &digits, &leading);
  std::string text = tick.mantissa < 0 ? kMinus : "";
  if (power_form) {
    text += digits.substr(0, 1);
    if (digits.size() > 1)
      text += "." + digits.substr(1);
    return {text + kTimes + "10", with_minus(leading)};
  }
  const int length = static_cast<int>(digits.size());
  if (e >= 0) {
    text += digits + std::string(static_cast<std::size_t>(e), '0');
  } else if (length + e > 0) {
    const auto point = static_cast<std::size_t>(length + e);
    text += digits.substr(0, point) + "." + digits.substr(point);
  } else {
    text += "0." + std::string(static_cast<std::size_t>(-(length + e)), '0') + digits;
  }
  return {text, ""};
}

// The value of a tick as a number any reader converts exactly as written (for data-value).
std::string tick_value_text(const Tick& tick) {
  return std::to_string(tick.mantissa) + "e" + std::to_string(tick.exponent);
}

// ---- Layout ----

constexpr double kWidth = 860;
constexpr double kLeft = 90;          // left edge of the frames
constexpr double kFrameWidth = 560;   // width of the frames
constexpr double kLegendGap = 24;     // between the frames and the legend
constexpr double kMainHeight = 380;   // frame height of the first panel
constexpr double kOtherHeight = 160;  // frame height of the panels below it
constexpr double kPanelGap = 56;      // between panels (room for the upper panel's tick labels)
constexpr double kBottom = 64;        // below the last frame: tick labels and the time title
constexpr double kLegendRow = 18;

// The Okabe-Ito colours without the yellow, which is too pale on white: distinguishable with
// the common colour-vision deficiencies. Lines beyond the seventh are told apart by dashes.
const char* const kPalette[] = {"#E69F00", "#56B4E9", "#009E73", "#0072B2",
                                "#D55E00", "#CC79A7", "#000000"};
constexpr int kPaletteSize = 7;
const char* const kDashes[] = {"", "7 3", "2 2", "9 3 2 3"};
constexpr int kDashCount = 4;

const char* colour_of(int index) {
  return kPalette[index % kPaletteSize];
}
std::string dash_attribute(int index) {
  const char* dash = kDashes[(index / kPaletteSize) % kDashCount];
  return *dash == '\0' ? std::string() : std::string(" stroke-dasharray=\"") + dash + "\"";
}

bool usable(double v, bool log_axis) {
  return std::isfinite(v) && (!log_axis || v > 0.0);
}

// Maps data values to drawing coordinates along one axis.
struct AxisMap {
  bool log_axis = false;
  double low = 0.0;   // data value at the start (left or bottom)
  double high = 1.0;  // data value at the end
  double start = 0.0;
  double end = 1.0;  // drawing coordinates of low and high
  double operator()(double v) const {
    const double u = log_axis ? std::log10(v) : v;
    const double u0 = log_axis ? std::log10(low) : low;
    const double u1 = log_axis ? std::log10(high) : high;
    return start + (u - u0) / (u1 - u0) * (end - start);
  }
};

// The axis from the first tick (at drawing coordinate start) to the last (at end).
AxisMap axis_over(const std::vector<Tick>& ticks, bool log_axis, double start, double end) {
  AxisMap map;
  map.log_axis = log_axis;
  map.low = ticks.front().value;
  map.high = ticks.back().value;
  map.start = start;
  map.end = end;
  return map;
}

// Widens [*low, *high] to the usable x (want_x) or y coordinates of the panel's points whose
// both coordinates are usable.
void widen_to_data(const PlotPanel& panel, bool log_x, bool want_x, double* low, double* high) {
  for (const PlotSeries& s : panel.series) {
    for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      if (!usable(s.x[i], log_x) || !usable(s.y[i], panel.log_y))
        continue;
      const double v = want_x ? s.x[i] : s.y[i];
      if (v < *low)
        *low = v;
      if (v > *high)
        *high = v;
    }
  }
}

class SvgWriter {
 public:
  std::string out;
  void line(const std::string& text) { out += text + "\n"; }
};

void draw_ticks(SvgWriter* w, const std::vector<Tick>& ticks, const AxisMap& map, bool x_axis,
                bool log_axis, double frame_left, double frame_top, double frame_right,
                double frame_bottom) {
  bool power_form = false;
  for (const Tick& t : ticks)
    power_form = power_form || needs_power_form(t);
  // On a log axis with many decades only every label_step-th decade is labelled.
  int label_step = 1;
  if (log_axis && ticks.size() > 11)
    label_step = static_cast<int>((ticks.size() - 1 + 9) / 10);
  for (const Tick& t : ticks) {
    const double p = map(t.value);
    const std::string pc = format_coordinate(p);
    const bool labelled = !log_axis || t.exponent % label_step == 0;
    std::string g = std::string("<g class=\"tick\" data-axis=\"") + (x_axis ? "x" : "y") +
                    "\" data-value=\"" + tick_value_text(t) + "\" data-position=\"" + pc + "\">";
    if (x_axis) {
      g += "<line x1=\"" + pc + "\" y1=\"" + format_coordinate(frame_bottom) + "\" x2=\"" + pc +
           "\" y2=\"" + format_coordinate(frame_bottom + (labelled ? 6 : 3)) +
           "\" stroke=\"#000\"/>";
      g += "<line x1=\"" + pc + "\" y1=\"" + format_coordinate(frame_top) + "\" x2=\"" + pc +
           "\" y2=\"" + format_coordinate(frame_bottom) + "\" stroke=\"#e4e4e4\"/>";
    } else {
      g += "<line x1=\"" + format_coordinate(frame_left - (labelled ? 6 : 3)) + "\" y1=\"" + pc +
           "\" x2=\"" + format_coordinate(frame_left) + "\" y2=\"" + pc + "\" stroke=\"#000\"/>";
      g += "<line x1=\"" + format_coordinate(frame_left) + "\" y1=\"" + pc + "\" x2=\"" +
           format_coordinate(frame_right) + "\" y2=\"" + pc + "\" stroke=\"#e4e4e4\"/>";
    }
    if (labelled) {
      Label label = log_axis ? Label{"10", with_minus(t.exponent)} : linear_label(t, power_form);
      std::string text = label.text;
      if (!label.superscript.empty())
        text += "<tspan dy=\"-5\" font-size=\"9\">" + label.superscript + "</tspan>";
      if (x_axis) {
        g += "<text x=\"" + pc + "\" y=\"" + format_coordinate(frame_bottom + 20) +
             "\" text-anchor=\"middle\">" + text + "</text>";
      } else {
        g += "<text x=\"" + format_coordinate(frame_left - 9) + "\" y=\"" +
             format_coordinate(p + 4) + "\" text-anchor=\"end\">" + text + "</text>";
      }
    }
    g += "</g>";
    w->line(g);
  }
}

void draw_series(SvgWriter* w, const PlotSeries& s, const AxisMap& xmap, const AxisMap& ymap) {
  const char* colour = colour_of(s.colour);
  int points = 0;
  std::string body;
  bool pen_down = false;
  for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
    if (!usable(s.x[i], xmap.log_axis) || !usable(s.y[i], ymap.log_axis)) {
      pen_down = false;
      continue;
    }
    ++points;
    const std::string px = format_coordinate(xmap(s.x[i]));
    const std::string py = format_coordinate(ymap(s.y[i]));
    if (s.markers) {
      body += "<circle cx=\"" + px + "\" cy=\"" + py + "\" r=\"3.5\"/>";
    } else {
      body += (pen_down ? " L" : (body.empty() ? "M" : " M")) + px + " " + py;
      pen_down = true;
    }
  }
  const std::string name = xml_text(s.name);
  if (s.markers) {
    w->line("<g class=\"markers\" data-name=\"" + name + "\" data-points=\"" +
            std::to_string(points) + "\" fill=\"" + colour +
            "\" stroke=\"#fff\" stroke-width=\"0.8\">" + body + "</g>");
  } else if (points > 0) {
    // A lone point (a run without steps) shows as a dot: a closed zero-length path, round caps.
    if (points == 1)
      body += " Z";
    w->line("<path class=\"series\" data-name=\"" + name + "\" data-points=\"" +
            std::to_string(points) + "\" fill=\"none\" stroke=\"" + colour +
            "\" stroke-width=\"1.8\" stroke-linejoin=\"round\" stroke-linecap=\"round\"" +
            dash_attribute(s.colour) + " d=\"" + body + "\"/>");
  } else {
    w->line("<path class=\"series\" data-name=\"" + name +
            "\" data-points=\"0\" fill=\"none\" d=\"\"/>");
  }
}

}  // namespace

// ---- The document ----

LeftOut count_left_out(const PlotFigure& figure) {
  LeftOut left_out;
  for (const PlotPanel& panel : figure.panels) {
    for (const PlotSeries& s : panel.series) {
      for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]))
          ++left_out.not_finite;
        else if ((figure.log_x && s.x[i] <= 0.0) || (panel.log_y && s.y[i] <= 0.0))
          ++left_out.non_positive;
      }
    }
  }
  return left_out;
}

std::string render_svg(const PlotFigure& figure) {
  const double title_height = 40 + 16 * static_cast<double>(figure.notes.size());
  double frames_height = 0;
  for (std::size_t p = 0; p < figure.panels.size(); ++p)
    frames_height += (p == 0 ? kMainHeight : kPanelGap + kOtherHeight);
  const double legend_height = kLegendRow * static_cast<double>(figure.legend.size()) + 10;
  const double needed = frames_height > legend_height ? frames_height : legend_height;
  const double height = title_height + needed + kBottom;

  SvgWriter w;
  w.line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  w.line("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + format_coordinate(kWidth) +
         "\" height=\"" + format_coordinate(height) + "\" viewBox=\"0 0 " +
         format_coordinate(kWidth) + " " + format_coordinate(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">");
  w.line("<title>" + xml_text(figure.title) + "</title>");
  w.line("<rect width=\"" + format_coordinate(kWidth) + "\" height=\"" + format_coordinate(height) +
         "\" fill=\"#fff\"/>");
  if (!figure.description.empty())
    w.line("<desc>" + xml_text(figure.description) + "</desc>");
  w.line("<text class=\"title\" x=\"" + format_coordinate(kWidth / 2) +
         "\" y=\"26\" text-anchor=\"middle\" font-size=\"14\" font-weight=\"bold\">" +
         xml_text(figure.title, 95) + "</text>");
  for (std::size_t i = 0; i < figure.notes.size(); ++i) {
    w.line("<text class=\"note\" x=\"" + format_coordinate(kWidth / 2) + "\" y=\"" +
           format_coordinate(44 + 16 * static_cast<double>(i)) +
           "\" text-anchor=\"middle\" fill=\"#555\">" + xml_text(figure.notes[i]) + "</text>");
  }

  // The time axis is shared: its range covers the points of every panel.
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double x_low = kNone;
  double x_high = -kNone;
  for (const PlotPanel& panel : figure.panels)
    widen_to_data(panel, figure.log_x, true, &x_low, &x_high);
  const std::vector<Tick> x_ticks = choose_ticks(x_low, x_high, figure.log_x);
  const AxisMap xmap = axis_over(x_ticks, figure.log_x, kLeft, kLeft + kFrameWidth);

  double top = title_height;
  for (std::size_t p = 0; p < figure.panels.size(); ++p) {
    const PlotPanel& panel = figure.panels[p];
    const double frame_height = p == 0 ? kMainHeight : kOtherHeight;
    if (p > 0)
      top += kPanelGap;
    const double bottom = top + frame_height;
    double y_low = kNone;
    double y_high = -kNone;
    widen_to_data(panel, figure.log_x, false, &y_low, &y_high);
    if (panel.zero_line && !panel.log_y && y_low <= y_high) {
      if (y_low > 0.0)
        y_low = 0.0;
      if (y_high < 0.0)
        y_high = 0.0;
    }
    const std::vector<Tick> y_ticks = choose_ticks(y_low, y_high, panel.log_y);
    const AxisMap ymap = axis_over(y_ticks, panel.log_y, bottom, top);

    w.line("<g class=\"panel\" data-title=\"" + xml_text(panel.y_title) + "\">");
    draw_ticks(&w, x_ticks, xmap, true, figure.log_x, kLeft, top, kLeft + kFrameWidth, bottom);
    draw_ticks(&w, y_ticks, ymap, false, panel.log_y, kLeft, top, kLeft + kFrameWidth, bottom);
    w.line("<rect class=\"frame\" x=\"" + format_coordinate(kLeft) + "\" y=\"" +
           format_coordinate(top) + "\" width=\"" + format_coordinate(kFrameWidth) +
           "\" height=\"" + format_coordinate(frame_height) + "\" fill=\"none\" stroke=\"#000\"/>");
    if (panel.zero_line) {
      const std::string y0 = format_coordinate(ymap(0.0));
      w.line("<line class=\"zero-line\" x1=\"" + format_coordinate(kLeft) + "\" y1=\"" + y0 +
             "\" x2=\"" + format_coordinate(kLeft + kFrameWidth) + "\" y2=\"" + y0 +
             "\" stroke=\"#000\" stroke-dasharray=\"4 3\"/>");
    }
    const double mid = (top + bottom) / 2;
    w.line("<text class=\"axis-title\" x=\"24\" y=\"" + format_coordinate(mid) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 24 " + format_coordinate(mid) +
           ")\">" + xml_text(panel.y_title) + "</text>");
    for (const PlotSeries& s : panel.series)
      draw_series(&w, s, xmap, ymap);
    w.line("</g>");
    top = bottom;
  }
  w.line("<text class=\"axis-title\" x=\"" + format_coordinate(kLeft + kFrameWidth / 2) +
         "\" y=\"" + format_coordinate(top + 44) + "\" text-anchor=\"middle\">" +
         xml_text(figure.x_title) + "</text>");

  // The legend, beside the first panel.
  const double lx = kLeft + kFrameWidth + kLegendGap;
  w.line("<g class=\"legend\">");
  for (std::size_t i = 0; i < figure.legend.size(); ++i) {
    const int c = static_cast<int>(i);
    const double ly = title_height + 12 + kLegendRow * static_cast<double>(i);
    std::string entry = "<g class=\"legend-entry\"><line x1=\"" + format_coordinate(lx) +
                        "\" y1=\"" + format_coordinate(ly) + "\" x2=\"" +
                        format_coordinate(lx + 28) + "\" y2=\"" + format_coordinate(ly) +
                        "\" stroke=\"" + colour_of(c) + "\" stroke-width=\"1.8\"" +
                        dash_attribute(c) + "/>";
    if (figure.legend_markers) {
      entry += "<circle cx=\"" + format_coordinate(lx + 14) + "\" cy=\"" + format_coordinate(ly) +
               "\" r=\"3.5\" fill=\"" + colour_of(c) + "\" stroke=\"#fff\" stroke-width=\"0.8\"/>";
    }
    entry += "<text x=\"" + format_coordinate(lx + 36) + "\" y=\"" + format_coordinate(ly + 4) +
             "\">" + xml_text(figure.legend[i], 24) + "</text></g>";
    w.line(entry);
  }
  w.line("</g>");
  w.line("</svg>");
  return w.out;
}
