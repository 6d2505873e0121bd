// plot_axes.h — the round tick values of a picture's axes.
#ifndef TARVO_PLOT_AXES_H
#define TARVO_PLOT_AXES_H

#include <vector>

// The tick values of one axis covering [low, high]: on a linear axis multiples of a step of
// 1, 2 or 5 times a power of ten, the first at or below low and the last at or above high; on a
// log axis the powers of ten from the one at or below low to the one at or above high (both
// must then be positive). Each tick is mantissa * 10^exponent with a whole mantissa, so that
// labels are exact.
struct Tick {
  long long mantissa;
  int exponent;
  double value;
};
std::vector<Tick> choose_ticks(double low, double high, bool log_axis);

#endif
