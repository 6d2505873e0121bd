// plot_axes.cpp — axis ranges, round ticks exact as decimal numbers, their labels, and the map
// from data to drawing coordinates. Every loop here is bounded, whatever the doubles it is given
// (subnormal spans, spans near the largest double, infinities and NaNs included).
#include "solver/plot/plot_axes.h"

#include <cmath>
#include <limits>

namespace {

// ---- Decimal numbers ----

// 10^k: exact for 0 <= k <= 22 (a product of exact powers) and correctly rounded for
// -22 <= k < 0 (one division); the library power beyond (0 or infinity out of range).
double power_of_ten(int k) {
  if (k < -22 || k > 22)
    return std::pow(10.0, k);
  double p = 1.0;
  for (int i = 0; i < (k < 0 ? -k : k); ++i)
    p *= 10.0;
  return k < 0 ? 1.0 / p : p;
}

// n * 10^e, correctly rounded where 10^|e| is exact; finite and nonzero for nonzero n and every
// e that puts the value within the doubles (the subnormal ones included).
double scaled_value(long long n, int e) {
  const double m = static_cast<double>(n);
  if (e >= 0)
    return e > 300 ? m * power_of_ten(300) * power_of_ten(e - 300) : m * power_of_ten(e);
  return -e > 300 ? m / power_of_ten(300) / power_of_ten(-e - 300) : m / power_of_ten(-e);
}

// The largest k with 10^k <= v, for a positive finite v.
int decade_below(double v) {
  const double l = std::floor(std::log10(v));
  int k = std::isfinite(l) ? static_cast<int>(l) : -324;
  if (k < -330)
    k = -330;
  if (k > 310)
    k = 310;
  while (k > -330 && scaled_value(1, k) > v)
    --k;
  while (k < 310 && scaled_value(1, k + 1) <= v)
    ++k;
  return k;
}

// A number m * 10^e with m one of 1, 2, 5: the steps of the 1-2-5 sequence.
struct Step {
  long long m;
  int e;
  double value() const { return scaled_value(m, e); }
  Step finer() const { return m == 5 ? Step{2, e} : m == 2 ? Step{1, e} : Step{5, e - 1}; }
  Step coarser() const { return m == 1 ? Step{2, e} : m == 2 ? Step{5, e} : Step{1, e + 1}; }
};

// The smallest 1-2-5 step at or above raw (raw positive and finite).
Step step_at_least(double raw) {
  Step s{1, decade_below(raw)};
  for (int i = 0; i < 4 && s.value() < raw; ++i)
    s = s.coarser();
  return s;
}

// The tick step of a linear axis over [low, high] (low < high, both finite): about six
// intervals; halves keep the span finite near the largest double, and the floor on it keeps
// the tick indices well inside a long long and the step a normal-sized number of subnormals.
Step linear_step(double low, double high) {
  double raw = high / 6.0 - low / 6.0;
  const double largest = std::fabs(low) > std::fabs(high) ? std::fabs(low) : std::fabs(high);
  if (raw < largest * 1e-12)
    raw = largest * 1e-12;
  if (raw < 1e-320)
    raw = 1e-320;
  return step_at_least(raw);
}

// The multiples j * step (mantissa j * s.m) with low <= value <= high, at most `limit` of them.
std::vector<Tick> multiples_within(Step s, double low, double high, std::size_t limit) {
  std::vector<Tick> ticks;
  const double step = s.value();
  const double q = std::ceil(low / step);
  if (!(std::fabs(q) < 1e15))
    return ticks;
  long long j = static_cast<long long>(q);
  for (int i = 0; i < 3 && scaled_value(j * s.m, s.e) < low; ++i)
    ++j;
  for (int i = 0; i < 3 && scaled_value((j - 1) * s.m, s.e) >= low; ++i)
    --j;
  for (; ticks.size() < limit; ++j) {
    const double v = scaled_value(j * s.m, s.e);
    if (v > high)
      break;
    if (v >= low)
      ticks.push_back(Tick{j * s.m, s.e, v});
  }
  return ticks;
}

// end rounded outward (down when down, else up) to a multiple of s: the multiple and its value.
bool round_to_multiple(double end, Step s, bool down, Tick* out) {
  const double q = down ? std::floor(end / s.value()) : std::ceil(end / s.value());
  if (!(std::fabs(q) < 1e15))
    return false;
  long long j = static_cast<long long>(q);
  for (int i = 0;
       i < 3 && (down ? scaled_value(j * s.m, s.e) > end : scaled_value(j * s.m, s.e) < end); ++i)
    j += down ? -1 : 1;
  *out = Tick{j * s.m, s.e, scaled_value(j * s.m, s.e)};
  return std::isfinite(out->value) && (down ? out->value <= end : out->value >= end);
}

// A free end of a linear axis: the data's end rounded outward to the coarsest multiple of a
// 1-2-5 step no coarser than the tick step that adds at most `allowed` beyond it.
double linear_end(double end, Step tick_step, bool down, double allowed) {
  Step g = tick_step;
  for (int i = 0; i < 16; ++i, g = g.finer()) {
    Tick rounded{};
    if (!round_to_multiple(end, g, down, &rounded))
      continue;
    if (std::fabs(rounded.value - end) <= allowed)
      return rounded.value;
  }
  return end;
}

// v rounded down (or up) to 1, 2 or 5 times a power of ten, for v in the log axis's span; a v
// within kSameRel of such a value (10^-24 computed two ways, say) is taken as that value.
constexpr double kSameRel = 1e-12;
double round_125(double v, bool down) {
  const int k = decade_below(v * (1 + kSameRel));
  if (down) {
    for (const long long m : {5LL, 2LL, 1LL})
      if (scaled_value(m, k) <= v * (1 + kSameRel))
        return scaled_value(m, k);
    return scaled_value(1, k);
  }
  for (const int kk : {k - 1, k}) {
    for (const long long m : {1LL, 2LL, 5LL})
      if (scaled_value(m, kk) >= v * (1 - kSameRel))
        return scaled_value(m, kk);
  }
  return scaled_value(1, k + 1);
}

// v rounded down (or up) to the nearest value with `digits` significant digits (1 or 2).
double round_digits(double v, bool down, int digits) {
  const int k = decade_below(v * (1 + kSameRel)) - (digits - 1);
  const double q = (down ? std::floor(v * (1 + kSameRel) / scaled_value(1, k))
                         : std::ceil(v * (1 - kSameRel) / scaled_value(1, k)));
  if (!(q >= 1.0 && q <= 100.0))
    return v;
  return scaled_value(static_cast<long long>(q), k);
}

// A free end of a log axis: the data's end rounded outward to 1, 2 or 5 times a power of ten,
// else to one significant digit, else to two, the first that lies within kAxisEndMargin of the
// axis's decades beyond it (two digits are never more than 0.05 decades away).
double log_end(double v, bool down, double decades) {
  const double allowed = kAxisEndMargin * decades;
  const double candidates[] = {round_125(v, down), round_digits(v, down, 1),
                               round_digits(v, down, 2)};
  for (const double c : candidates) {
    if (std::fabs(std::log10(c) - std::log10(v)) <= allowed)
      return c;
  }
  return candidates[2];
}

double clamp_log(double v) {
  return v < kLogAxisSmallest ? kLogAxisSmallest : (v > kLogAxisLargest ? kLogAxisLargest : v);
}

Axis linear_axis(const AxisRequest& r) {
  Axis axis;
  const bool fixed_low = std::isfinite(r.fixed_low);
  const bool fixed_high = std::isfinite(r.fixed_high);
  double low = r.data_low;
  double high = r.data_high;
  if (!(std::isfinite(low) && std::isfinite(high) && low <= high)) {
    low = 0.0;
    high = 1.0;
  }
  if (fixed_low)
    low = r.fixed_low;
  if (fixed_high)
    high = r.fixed_high;
  if (!(low < high)) {
    // One end given beyond the data, or data of one value: a range around it.
    const double v = fixed_low ? low : high;
    const double pad = v == 0.0 ? 1.0 : std::fabs(v) * 0.1;
    if (fixed_low)
      high = low + pad;
    else if (fixed_high)
      low = high - pad;
    else if (v == 0.0)
      high = 1.0;
    else
      low = v - pad, high = v + pad;
  }
  const Step step = linear_step(low, high);
  const double allowed = (high / 2.0 - low / 2.0) * (2.0 * kAxisEndMargin);
  if (!fixed_low)
    low = linear_end(low, step, true, allowed);
  if (!fixed_high)
    high = linear_end(high, step, false, allowed);
  axis.ticks = multiples_within(step, low, high, 64);
  if (axis.ticks.size() < 2) {
    // A span of a few subnormals: the free ends go out to the ticks around the data.
    Tick first{};
    Tick last{};
    if (!fixed_low && round_to_multiple(low, step, true, &first))
      low = first.value;
    if (!fixed_high && round_to_multiple(high, step, false, &last))
      high = last.value > low ? last.value : high;
    axis.ticks = multiples_within(step, low, high, 64);
  }
  axis.low = low;
  axis.high = high;
  return axis;
}

Axis log_axis(const AxisRequest& r) {
  Axis axis;
  axis.log_axis = true;
  const bool fixed_low = std::isfinite(r.fixed_low) && r.fixed_low > 0.0;
  const bool fixed_high = std::isfinite(r.fixed_high) && r.fixed_high > 0.0;
  double low = r.data_low;
  double high = r.data_high;
  if (!(low > 0.0 && std::isfinite(high) && low <= high)) {
    low = 1.0;
    high = 10.0;
  }
  low = clamp_log(low);
  high = clamp_log(high);
  const double decades = std::log10(high) - std::log10(low);
  low = fixed_low ? r.fixed_low : log_end(low, true, decades);
  high = fixed_high ? r.fixed_high : log_end(high, false, decades);
  if (!(low < high)) {
    if (fixed_low)
      high = low * 10.0;
    else if (fixed_high)
      low = high / 10.0;
    else
      low = round_125(low / 1.5, true), high = round_125(high * 1.5, false);
  }
  axis.low = low;
  axis.high = high;
  for (int k = decade_below(low); k <= decade_below(high); ++k) {
    const double v = scaled_value(1, k);
    if (v >= low && v <= high)
      axis.ticks.push_back(Tick{1, k, v});
  }
  if (axis.ticks.size() < 2) {
    axis.ticks.clear();
    for (int k = decade_below(low); k <= decade_below(high); ++k) {
      for (const long long m : {1LL, 2LL, 5LL}) {
        const double v = scaled_value(m, k);
        if (v >= low && v <= high)
          axis.ticks.push_back(Tick{m, k, v});
      }
    }
  }
  if (axis.ticks.size() < 2)
    axis.ticks = multiples_within(linear_step(low, high), low, high, 64);
  return axis;
}

// ---- Labels ----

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
TickLabel decimal_label(const Tick& tick, bool power_form) {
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

}  // namespace

std::vector<Tick> choose_ticks(double low, double high, bool log_axis) {
  std::vector<Tick> ticks;
  if (log_axis) {
    if (!(low > 0.0) || !std::isfinite(low) || !(high >= low) || !std::isfinite(high)) {
      low = 1.0;
      high = 10.0;
    }
    int first = decade_below(low);
    if (first < -323)
      first = -323;  // 10^-324 is no double above 0
    int last = decade_below(high);
    if (scaled_value(1, last) < high && last < 308)
      ++last;
    if (last == first)
      ++last;
    for (int k = first; k <= last; ++k)
      ticks.push_back(Tick{1, k, scaled_value(1, k)});
    return ticks;
  }
  if (!std::isfinite(low) || !std::isfinite(high) || high < low) {
    low = 0.0;
    high = 1.0;
  }
  if (high == low) {
    if (low == 0.0) {
      high = 1.0;
    } else {
      const double pad = std::fabs(low) * 0.1;
      low -= pad;
      high += pad;
    }
  }
  const Step step = linear_step(low, high);
  Tick first{};
  Tick last{};
  if (!round_to_multiple(low, step, true, &first) || !round_to_multiple(high, step, false, &last))
    return multiples_within(step, low, high, 64);
  for (long long j = first.mantissa; j <= last.mantissa && ticks.size() < 64; j += step.m)
    ticks.push_back(Tick{j, step.e, scaled_value(j, step.e)});
  return ticks;
}

Axis choose_axis(const AxisRequest& request) {
  return request.log_axis ? log_axis(request) : linear_axis(request);
}

double AxisMap::operator()(double v) const {
  const double u = log_axis ? std::log10(v) : v;
  const double u0 = log_axis ? std::log10(low) : low;
  const double u1 = log_axis ? std::log10(high) : high;
  // Halves keep the span finite for an axis across nearly all doubles.
  const double fraction =
      std::isfinite(u1 - u0) ? (u - u0) / (u1 - u0) : (u / 2 - u0 / 2) / (u1 / 2 - u0 / 2);
  return start + fraction * (end - start);
}

AxisMap axis_map(const Axis& axis, double start, double end) {
  AxisMap map;
  map.log_axis = axis.log_axis;
  map.low = axis.low;
  map.high = axis.high;
  map.start = start;
  map.end = end;
  return map;
}

bool axis_usable(double v, bool log_axis) {
  return std::isfinite(v) && (!log_axis || v > 0.0);
}

std::vector<TickLabel> tick_labels(const Axis& axis) {
  std::vector<TickLabel> labels;
  bool decades = axis.log_axis;
  bool power_form = false;
  for (const Tick& t : axis.ticks) {
    decades = decades && t.mantissa == 1;
    power_form = power_form || needs_power_form(t);
  }
  // On a log axis of many decades only every label_step-th decade is labelled.
  int label_step = 1;
  if (decades && axis.ticks.size() > 11)
    label_step = static_cast<int>((axis.ticks.size() - 1 + 9) / 10);
  for (const Tick& t : axis.ticks) {
    if (decades)
      labels.push_back(t.exponent % label_step == 0 ? TickLabel{"10", with_minus(t.exponent)}
                                                    : TickLabel{});
    else
      labels.push_back(decimal_label(t, power_form));
  }
  return labels;
}

std::string tick_value_text(const Tick& tick) {
  return std::to_string(tick.mantissa) + "e" + std::to_string(tick.exponent);
}
