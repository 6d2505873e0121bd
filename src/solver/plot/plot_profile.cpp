// plot_profile.cpp — one small SVG panel per profiled constant, on the plot layer's round ticks.
#include "solver/plot/plot_profile.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/fit/fit_options.h"
#include "solver/input/problem.h"
#include "solver/plot/plot.h"
#include "solver/plot/plot_axes.h"
#include "solver/plot/plot_svg.h"
#include "solver/run/whole_file.h"

namespace {

constexpr double kPanelWidth = 300.0;
constexpr double kPanelHeight = 220.0;
constexpr double kLeft = 62.0, kRight = 14.0, kTop = 34.0, kBottom = 42.0;
constexpr int kColumns = 3;
// The panels show the rise up to this many times the threshold's.
constexpr double kRiseShown = 3.0;

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string num(double v) {
  return format_real(v, 6);
}

void panel(std::string* svg, const FitProfiles& profiles, std::size_t j, double x0, double y0) {
  const ConstantProfile& profile = profiles.constants[j];
  const double w = kPanelWidth - kLeft - kRight, h = kPanelHeight - kTop - kBottom;
  const double left = x0 + kLeft, top = y0 + kTop;
  std::string& out = *svg;
  out += "<text x=\"" + num(x0 + kPanelWidth / 2) + "\" y=\"" + num(y0 + 18) +
         "\" text-anchor=\"middle\" font-size=\"12\">k" + std::to_string(j + 1) + "  " +
         escape(profiles.labels[j]) + "</text>\n";
  out += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(w) + "\" height=\"" +
         num(h) + "\" fill=\"none\" stroke=\"#444\"/>\n";
  if (!profile.done || profile.values.empty()) {
    out += "<text x=\"" + num(left + w / 2) + "\" y=\"" + num(top + h / 2) +
           "\" text-anchor=\"middle\" font-size=\"11\">not profiled: " + escape(profile.reason) +
           "</text>\n";
    return;
  }
  const double rise = profiles.threshold - profiles.sum_of_squares;
  const double y_high = rise > 0.0 ? kRiseShown * rise : 1.0;
  double v_low = profile.values.front(), v_high = profile.values.back();
  if (!(v_high > v_low)) {
    v_low /= 2.0;
    v_high *= 2.0;
  }
  const std::vector<Tick> xt = choose_ticks(v_low, v_high, true);
  const double lx0 = std::log10(std::fmin(xt.front().value, v_low));
  const double lx1 = std::log10(std::fmax(xt.back().value, v_high));
  auto px = [&](double v) { return left + (std::log10(v) - lx0) / (lx1 - lx0) * w; };
  auto py = [&](double d) {
    const double c = d < 0.0 ? 0.0 : (d > y_high ? y_high : d);
    return top + h - c / y_high * h;
  };
  for (const Tick& t : xt) {
    const double x = px(t.value);
    out += "<line x1=\"" + num(x) + "\" y1=\"" + num(top + h) + "\" x2=\"" + num(x) + "\" y2=\"" +
           num(top + h + 4) + "\" stroke=\"#444\"/>\n";
    out += "<text x=\"" + num(x) + "\" y=\"" + num(top + h + 16) +
           "\" text-anchor=\"middle\" font-size=\"10\">" + format_real(t.value, 3) + "</text>\n";
  }
  for (const Tick& t : choose_ticks(0.0, y_high, false)) {
    if (t.value > y_high)
      break;
    const double y = py(t.value);
    out += "<line x1=\"" + num(left - 4) + "\" y1=\"" + num(y) + "\" x2=\"" + num(left) +
           "\" y2=\"" + num(y) + "\" stroke=\"#444\"/>\n";
    out += "<text x=\"" + num(left - 6) + "\" y=\"" + num(y + 3) +
           "\" text-anchor=\"end\" font-size=\"10\">" + format_real(t.value, 3) + "</text>\n";
  }
  out += "<text x=\"" + num(left + w / 2) + "\" y=\"" + num(top + h + 32) +
         "\" text-anchor=\"middle\" font-size=\"11\">k" + std::to_string(j + 1) +
         " (log scale)</text>\n";
  out += "<text x=\"" + num(x0 + 12) + "\" y=\"" + num(top + h / 2) +
         "\" text-anchor=\"middle\" font-size=\"11\" transform=\"rotate(-90 " + num(x0 + 12) + " " +
         num(top + h / 2) + ")\">rise of the sum of squares</text>\n";
  // The threshold, the fitted value, the interval's ends.
  out += "<line x1=\"" + num(left) + "\" y1=\"" + num(py(rise)) + "\" x2=\"" + num(left + w) +
         "\" y2=\"" + num(py(rise)) + "\" stroke=\"#c33\" stroke-dasharray=\"4 3\"/>\n";
  const double xf = px(profiles.fitted[j]);
  out += "<line x1=\"" + num(xf) + "\" y1=\"" + num(top) + "\" x2=\"" + num(xf) + "\" y2=\"" +
         num(top + h) + "\" stroke=\"#999\" stroke-dasharray=\"2 2\"/>\n";
  for (const auto& [bounded, end] : {std::pair<bool, double>{profile.low_bounded, profile.low},
                                     std::pair<bool, double>{profile.high_bounded, profile.high}}) {
    if (bounded && end > 0.0)
      out += "<circle cx=\"" + num(px(end)) + "\" cy=\"" + num(py(rise)) +
             "\" r=\"3\" fill=\"#c33\"/>\n";
  }
  std::string points;
  for (std::size_t i = 0; i < profile.values.size(); ++i) {
    if (!std::isfinite(profile.sums[i]) || !(profile.values[i] > 0.0))
      continue;
    points += (points.empty() ? "" : " ") + num(px(profile.values[i])) + "," +
              num(py(profile.sums[i] - profiles.sum_of_squares));
  }
  out += "<polyline points=\"" + points +
         "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\"/>\n";
}

}  // namespace

std::string profile_plot_file_name(const std::string& plot_file_name) {
  const std::string suffix = ".svg";
  if (plot_file_name.size() > suffix.size() &&
      plot_file_name.compare(plot_file_name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return plot_file_name.substr(0, plot_file_name.size() - suffix.size()) + "-profiles.svg";
  return plot_file_name + "-profiles.svg";
}

std::string render_profile_svg(const FitProfiles& profiles) {
  const std::size_t p = profiles.constants.size();
  const std::size_t columns = p < kColumns ? (p > 0 ? p : 1) : kColumns;
  const std::size_t rows = (p + columns - 1) / columns;
  const double width = kPanelWidth * static_cast<double>(columns);
  const double height = 40.0 + kPanelHeight * static_cast<double>(rows > 0 ? rows : 1);
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"" +
      num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " +
      num(height) + "\" font-family=\"sans-serif\">\n";
  svg +=
      "<desc>Profiles of the fitted constants: the rise of the sum of squares, the others fitted "
      "again, over its minimum; dashed: the 95 % threshold chi2(1, 0.95) s^2</desc>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"10\" y=\"22\" font-size=\"14\">Profile likelihood (threshold " +
         num(profiles.threshold - profiles.sum_of_squares) + " above S_min " +
         num(profiles.sum_of_squares) + ")</text>\n";
  if (!profiles.done)
    svg += "<text x=\"10\" y=\"50\" font-size=\"12\">no profiles: " + escape(profiles.reason) +
           "</text>\n";
  else
    for (std::size_t j = 0; j < p; ++j)
      panel(&svg, profiles, j, kPanelWidth * static_cast<double>(j % columns),
            40.0 + kPanelHeight * static_cast<double>(j / columns));
  return svg + "</svg>\n";
}

bool write_profile_plot() {
  if (plot_request.file_name.empty() || !fit_options.profile || problem.run_mode != kFitMode)
    return true;
  return write_whole_file("plot", profile_plot_file_name(plot_request.file_name),
                          render_profile_svg(last_fit_profiles()));
}
