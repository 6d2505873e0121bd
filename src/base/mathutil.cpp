// mathutil.cpp — scalar utilities used by the Vector module and the integrator.
#include "base/mathutil.h"

#include <cmath>

double ComputeRoundoff() {
  // volatile keeps each sum rounded to a double before the comparison.
  double u = 1.0;
  volatile double t = 1.0 + u;
  while (t != 1.0) {
    u = u / 2.0;
    t = 1.0 + u;
  }
  return 2.0 * u;
}

double PowInt(double x, int n) {
  double r = 1.0;
  const long count = n < 0 ? -static_cast<long>(n) : static_cast<long>(n);
  for (long i = 0; i < count; i++)
    r = x * r;
  if (n < 0)
    r = 1.0 / r;
  return r;
}

double PowReal(double x, double y) {
  if (x <= 0)
    return 0.0;
  return std::pow(x, y);
}

double SqrtOrZero(double x) {
  if (x <= 0)
    return 0.0;
  return std::sqrt(x);
}
