// vector.cpp — the Vector operations. Every operation is one pass in index order and allocates
// nothing; only VecCreate obtains memory. The special cases of VecCombine and VecMulScalar are
// tried in a fixed order because they change the rounding of the result.
#include "base/vector.h"

#include <cstdio>
#include <new>

#include "base/mathutil.h"

// Does elementwise arithmetic, reductions and printing on vectors, writing results into storage
// the caller already has. VecCombine and VecMulScalar look at their scalars and at whether the
// output is also an input, then pass the work to an internal loop or use the general formula; the
// other operations loop directly. The first vector sets the loop bound, so the others must be at
// least as long. Each elementwise loop reads index i before writing it, so the output may be the
// same vector as an input.
Vector* VecCreate(int n, void* /*env*/) {
  if (n <= 0)
    return nullptr;
  Vector* v = new (std::nothrow) Vector;
  if (v == nullptr)
    return nullptr;
  v->data = new (std::nothrow) double[static_cast<unsigned>(n)];
  if (v->data == nullptr) {
    delete v;
    return nullptr;
  }
  v->length = n;
  return v;
}

void VecDestroy(Vector* v) {
  delete[] v->data;
  delete v;
}

// The module-internal forms that VecCombine and VecMulScalar dispatch to.
namespace {

void VecAccumulate(double a, const Vector* x, Vector* y) {
  const int n = x->length;
  const double* xd = x->data;
  double* yd = y->data;
  if (a == 1.0) {
    for (int i = 0; i < n; i++)
      yd[i] = yd[i] + xd[i];
  } else if (a == -1.0) {
    for (int i = 0; i < n; i++)
      yd[i] = yd[i] - xd[i];
  } else {
    for (int i = 0; i < n; i++)
      yd[i] = a * xd[i] + yd[i];
  }
}

void VecAdd(const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = x->data[i] + y->data[i];
}

void VecSubtract(const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = x->data[i] - y->data[i];
}

void VecMulAdd(double c, const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = c * x->data[i] + y->data[i];
}

void VecMulSub(double c, const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = c * x->data[i] - y->data[i];
}

void VecSumTimes(double c, const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = c * (x->data[i] + y->data[i]);
}

void VecDifferenceTimes(double c, const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = c * (x->data[i] - y->data[i]);
}

void VecMulScalarInPlace(double c, Vector* x) {
  for (int i = 0; i < x->length; i++)
    x->data[i] = c * x->data[i];
}

void VecCopy(const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = x->data[i];
}

void VecNegate(const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = -x->data[i];
}

}  // namespace

void VecCombine(double a, const Vector* x, double b, const Vector* y, Vector* z) {
  // z already holds y, so only a*x is added to it: a = 2, x_i = 3, y_i = 4 leaves 10 in z_i. The
  // test compares pointers, not contents.
  if (b == 1.0 && z == y) {
    VecAccumulate(a, x, z);
    return;
  }
  // The mirror case: z already holds x, so b*y is added to it.
  if (a == 1.0 && z == x) {
    VecAccumulate(b, y, z);
    return;
  }
  if (a == 1.0 && b == 1.0) {
    VecAdd(x, y, z);
    return;
  }
  if (a == 1.0 && b == -1.0) {
    VecSubtract(x, y, z);
    return;
  }
  // -x + y is formed as y - x, hence the swapped arguments.
  if (a == -1.0 && b == 1.0) {
    VecSubtract(y, x, z);
    return;
  }
  // The tests above took b == 1 and b == -1 for this a, so b is some other factor and b*y + x
  // needs one multiplication per element.
  if (a == 1.0) {
    VecMulAdd(b, y, x, z);
    return;
  }
  if (b == 1.0) {
    VecMulAdd(a, x, y, z);
    return;
  }
  // b == 1 was taken above, but b == -1 still arrives here and gives -1*y - x: x_i = 2, y_i = 3
  // yields -5.
  if (a == -1.0) {
    VecMulSub(b, y, x, z);
    return;
  }
  if (b == -1.0) {
    VecMulSub(a, x, y, z);
    return;
  }
  // Adds before multiplying, so each element takes one product instead of two: a = b = 2 with 3
  // and 4 gives 2*(3 + 4) = 14.
  if (a == b) {
    VecSumTimes(a, x, y, z);
    return;
  }
  if (a == -b) {
    VecDifferenceTimes(a, x, y, z);
    return;
  }
  for (int i = 0; i < x->length; i++)
    z->data[i] = a * x->data[i] + b * y->data[i];
}

void VecFill(double c, Vector* z) {
  for (int i = 0; i < z->length; i++)
    z->data[i] = c;
}

void VecMultiply(const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = x->data[i] * y->data[i];
}

void VecDivide(const Vector* x, const Vector* y, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = x->data[i] / y->data[i];
}

void VecMulScalar(double c, const Vector* x, Vector* z) {
  // Tested before c, so an in-place call runs the multiplying loop even when c is 1 or -1.
  if (z == x) {
    VecMulScalarInPlace(c, z);
  } else if (c == 1.0) {
    VecCopy(x, z);
  } else if (c == -1.0) {
    VecNegate(x, z);
  } else {
    for (int i = 0; i < x->length; i++)
      z->data[i] = c * x->data[i];
  }
}

void VecAbsolute(const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++) {
    const double xi = x->data[i];
    z->data[i] = xi > 0 ? xi : -xi;
  }
}

void VecReciprocal(const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = 1.0 / x->data[i];
}

void VecAddScalar(const Vector* x, double b, Vector* z) {
  for (int i = 0; i < x->length; i++)
    z->data[i] = b + x->data[i];
}

double VecDot(const Vector* x, const Vector* y) {
  double sum = 0.0;
  for (int i = 0; i < x->length; i++)
    sum = sum + x->data[i] * y->data[i];
  return sum;
}

// A NaN element fails a > m and is passed over, so a vector of nothing but NaN gives 0.
double VecMaxAbs(const Vector* x) {
  double m = 0.0;
  for (int i = 0; i < x->length; i++) {
    const double xi = x->data[i];
    const double a = xi > 0 ? xi : -xi;
    if (a > m)
      m = a;
  }
  return m;
}

// Example: x = {1, 7} with both weights 1 sums to 50, the mean is 25 and the result 5.
double VecWeightedRms(const Vector* x, const Vector* w) {
  double sum = 0.0;
  for (int i = 0; i < x->length; i++) {
    const double p = x->data[i] * w->data[i];
    sum = sum + p * p;
  }
  return SqrtOrZero(sum / static_cast<double>(x->length));
}

// Element 0 is read before the loop, so the vector must not be empty. A NaN there is returned,
// since no comparison with it succeeds; a NaN further on is passed over.
double VecMinimum(const Vector* x) {
  double m = x->data[0];
  for (int i = 0; i < x->length; i++) {
    if (m > x->data[i])
      m = x->data[i];
  }
  return m;
}

// A magnitude equal to c counts as reaching it: c = 2 turns {-3, 1, 2} into {1, 0, 1}.
void VecThreshold(double c, const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++) {
    const double xi = x->data[i];
    const double a = xi > 0 ? xi : -xi;
    z->data[i] = a >= c ? 1.0 : 0.0;
  }
}

// On a 0 return z is partly written: x = {2, 0, 4} sets z_0 to 0.5 and stops. Negative zero
// compares equal to 0.0 and stops it too.
int VecReciprocalChecked(const Vector* x, Vector* z) {
  for (int i = 0; i < x->length; i++) {
    if (x->data[i] == 0.0)
      return 0;
    z->data[i] = 1.0 / x->data[i];
  }
  return 1;
}

void VecDump(const Vector* x) {
  for (int i = 0; i < x->length; i++)
    std::printf("%g\n", x->data[i]);
  std::printf("\n");
}
