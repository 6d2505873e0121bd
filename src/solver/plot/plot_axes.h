// plot_axes.h — the axes of a picture: the range an axis spans, its round tick values, their
// exact labels, and the map from data values to drawing coordinates. Shared by every figure kind
// and every writer (SVG, PNG, PDF), so that all pictures of the program look alike.
#ifndef TARVO_PLOT_AXES_H
#define TARVO_PLOT_AXES_H

#include <limits>
#include <string>
#include <vector>

// A tick value as mantissa * 10^exponent with a whole mantissa, so that labels are exact;
// value is that number rounded to double.
struct Tick {
  long long mantissa;
  int exponent;
  double value;
};

// The tick values covering [low, high]: on a linear axis multiples of a step of 1, 2 or 5 times
// a power of ten, the first at or below low and the last at or above high; on a log axis the
// powers of ten from the one at or below low to the one at or above high (both must then be
// positive; other ranges give the ticks of [1, 10]). Terminates for every pair of doubles.
std::vector<Tick> choose_ticks(double low, double high, bool log_axis);

// How far beyond the data the free end of a linear axis may lie, as a part of the axis's span.
constexpr double kAxisEndMargin = 0.03;

// The smallest and largest value a log axis spans; data beyond is clipped.
constexpr double kLogAxisSmallest = 1e-300;
constexpr double kLogAxisLargest = 1e300;

// What a figure asks of one axis. A finite fixed_low or fixed_high is taken as that end
// exactly; data_low and data_high are the smallest and largest values to show (low > high: none).
struct AxisRequest {
  bool log_axis = false;
  double data_low = std::numeric_limits<double>::infinity();
  double data_high = -std::numeric_limits<double>::infinity();
  double fixed_low = std::numeric_limits<double>::quiet_NaN();
  double fixed_high = std::numeric_limits<double>::quiet_NaN();
};

// One axis: the data values at the frame's two ends and the ticks between them.
struct Axis {
  bool log_axis = false;
  double low = 0.0;
  double high = 1.0;
  std::vector<Tick> ticks;  // ascending, all within [low, high]
};

// The axis for a request. Linear: the ticks are those of a step of 1, 2 or 5 times a power of
// ten giving three to seven of them; each free end is the data's end rounded outward to the
// coarsest multiple of 1, 2 or 5 times a power of ten (at most the tick step) that lies within
// kAxisEndMargin of the span beyond it, so the data fill the frame. Log: each free end is the
// data's end rounded outward to 1, 2 or 5 times a power of ten, else to one significant digit,
// else to two, the first within kAxisEndMargin of the axis's decades; the ticks are the powers
// of ten between, or 1, 2 and 5 times them when the axis spans less than two decades (linear
// ticks within a fraction of a decade). Empty or
// degenerate data get a small range around them ([0, 1] or [1, 10] for none). Terminates for
// every request.
Axis choose_axis(const AxisRequest& request);

// Maps data values of an axis to drawing coordinates: low to start, high to end, linearly in
// the value or its logarithm.
struct AxisMap {
  bool log_axis = false;
  double low = 0.0;
  double high = 1.0;
  double start = 0.0;
  double end = 1.0;
  double operator()(double v) const;
};
AxisMap axis_map(const Axis& axis, double start, double end);

// Whether a value can be placed on an axis of this kind (finite, and positive on a log axis).
bool axis_usable(double v, bool log_axis);

// A tick's label: its text and, when written as a power of ten, the exponent set as a
// superscript. Text uses the minus sign U+2212 and the multiplication sign U+00D7.
struct TickLabel {
  std::string text;
  std::string superscript;
};

// The labels of an axis's ticks: the exact decimal values, plainly within a few decades of 1 or
// all as d.ddd x 10^k; on a log axis the decades as 10^k. An empty text marks a tick left
// unlabelled (on a log axis of many decades only every few decades are labelled).
std::vector<TickLabel> tick_labels(const Axis& axis);

// The value of a tick as text any reader converts exactly as written ("25e-1").
std::string tick_value_text(const Tick& tick);

#endif
