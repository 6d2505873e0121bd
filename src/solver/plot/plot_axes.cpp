// plot_axes.cpp — the round tick values of a picture's axes, exact as decimal numbers.
#include "solver/plot/plot_axes.h"

#include <cmath>
#include <limits>

namespace {

// ---- Ticks ----

// 10^k: exact for 0 <= k <= 22 (a product of exact powers) and correctly rounded for
// -22 <= k < 0 (one division); the library power beyond.
double power_of_ten(int k) {
  if (k < -22 || k > 22)
    return std::pow(10.0, k);
  double p = 1.0;
  for (int i = 0; i < (k < 0 ? -k : k); ++i)
    p *= 10.0;
  return k < 0 ? 1.0 / p : p;
}

// N * 10^e, correctly rounded where 10^|e| is exact.
double scaled_value(long long n, int e) {
  const double m = static_cast<double>(n);
  return e >= 0 ? m * power_of_ten(e) : m / power_of_ten(-e);
}

// The largest k with 10^k <= v, for a positive finite v.
int decade_below(double v) {
  int k = static_cast<int>(std::floor(std::log10(v)));
  while (k > -330 && power_of_ten(k) > v)
    --k;
  while (k < 310 && power_of_ten(k + 1) <= v)
    ++k;
  return k;
}

}  // namespace

// ---- Ticks ----

std::vector<Tick> choose_ticks(double low, double high, bool log_axis) {
  std::vector<Tick> ticks;
  if (log_axis) {
    if (!(low > 0.0) || !std::isfinite(low) || !(high >= low) || !std::isfinite(high)) {
      low = 1.0;
      high = 10.0;
    }
    const int first = decade_below(low);
    int last = decade_below(high);
    if (power_of_ten(last) < high)
      ++last;
    if (last == first)
      ++last;
    for (int k = first; k <= last; ++k)
      ticks.push_back(Tick{1, k, power_of_ten(k)});
    return ticks;
  }
  if (!std::isfinite(low) || !std::isfinite(high) || high < low) {
    low = 0.0;
    high = 1.0;
  }
  if (high == low) {
    const double pad = low == 0.0 ? 1.0 : std::fabs(low) * 0.1;
    if (low == 0.0) {
      high = 1.0;
    } else {
      low -= pad;
      high += pad;
    }
  }
  // About six intervals; halves keep the span finite for values near the largest double, and
  // the floor on it keeps the tick indices well inside a long long.
  double raw = (high / 6.0 - low / 6.0);
  const double largest = std::fabs(low) > std::fabs(high) ? std::fabs(low) : std::fabs(high);
  if (raw < largest * 1e-12)
    raw = largest * 1e-12;
  int e = decade_below(raw);
  long long m = 1;
  const long long steps[] = {1, 2, 5, 10};
  for (long long candidate : steps) {
    m = candidate;
    if (scaled_value(candidate, e) >= raw)
      break;
  }
  if (m == 10) {
    m = 1;
    ++e;
  }
  const double step = scaled_value(m, e);
  long long j_first = static_cast<long long>(std::floor(low / step));
  long long j_last = static_cast<long long>(std::ceil(high / step));
  // The tick values are computed exactly as N * 10^e; make sure the rounding of low / step did
  // not leave the data outside.
  while (scaled_value(j_first * m, e) > low)
    --j_first;
  while (scaled_value(j_last * m, e) < high)
    ++j_last;
  for (long long j = j_first; j <= j_last; ++j)
    ticks.push_back(Tick{j * m, e, scaled_value(j * m, e)});
  return ticks;
}
