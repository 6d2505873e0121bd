// mathutil.h — the four scalar utilities of the integrator package: unit roundoff, integer and
// real powers, and a square root that answers 0 for arguments that are not positive.
#ifndef TARVO_MATHUTIL_H
#define TARVO_MATHUTIL_H

// Unit roundoff of double arithmetic, found at run time: 2^-52 on IEEE doubles.
double ComputeRoundoff();
// x multiplied into 1.0 |n| times (r = x*r), inverted for negative n; PowInt(x, 0) is 1.
double PowInt(double x, int n);
// x^y from the standard power function; 0.0 when x <= 0 (a NaN x is not <= 0).
double PowReal(double x, double y);
// sqrt(x); 0.0 when x <= 0 (a NaN x is not <= 0, and -0 gives +0).
double SqrtOrZero(double x);

#endif
