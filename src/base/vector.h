// vector.h — the Vector type and the whole-vector operations the integrator is written in.
// A Vector is a length and a pointer to that many contiguous doubles; other modules may read and
// write the elements directly. No operation checks lengths: each runs over its first vector.
#ifndef TARVO_VECTOR_H
#define TARVO_VECTOR_H

struct Vector {
  int length;    // number of elements, at least 1 for every vector VecCreate made
  double* data;  // the elements, element 0 first
};

// Makes a vector of n elements with undefined contents; env is passed through and ignored.
// Returns null for n <= 0 or when memory runs out, and then leaves nothing allocated.
Vector* VecCreate(int n, void* env);
// Releases the element array, then the record. Never given a header that does not own its data.
void VecDestroy(Vector* v);

// z = a*x + b*y. The special cases for a, b in {1, -1}, a == b, a == -b and for z being x or y
// are part of the arithmetic (they round differently from the general formula).
void VecCombine(double a, const Vector* x, double b, const Vector* y, Vector* z);
void VecFill(double c, Vector* z);
void VecMultiply(const Vector* x, const Vector* y, Vector* z);
void VecDivide(const Vector* x, const Vector* y, Vector* z);
// z = c*x; in place when z is x, else copies for c == 1 and negates for c == -1.
void VecMulScalar(double c, const Vector* x, Vector* z);
// z_i = x_i if x_i > 0, else -x_i (so +0 becomes -0 and a NaN changes sign).
void VecAbsolute(const Vector* x, Vector* z);
void VecReciprocal(const Vector* x, Vector* z);
void VecAddScalar(const Vector* x, double b, Vector* z);
double VecDot(const Vector* x, const Vector* y);
double VecMaxAbs(const Vector* x);
// sqrt((1/length) * sum (x_i*w_i)^2), summed in index order.
double VecWeightedRms(const Vector* x, const Vector* w);
double VecMinimum(const Vector* x);
void VecThreshold(double c, const Vector* x, Vector* z);
// z = 1/x; returns 0 as soon as a zero element is met (later elements of z untouched), else 1.
int VecReciprocalChecked(const Vector* x, Vector* z);
void VecDump(const Vector* x);

#endif
