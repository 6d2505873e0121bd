// dense.cpp — square dense matrices: creation, copying, scaling, LU factorisation with partial
// pivoting and solution with the factors. The DenseColumns layer does all the numerical work on a
// bare array of column pointers; the Matrix layer unpacks a SquareMatrix and calls it. Loops run
// down columns (unit stride) and allocate nothing.
#include "linalg/dense.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

#include "linalg/dense_kernels.h"

double** DenseColumnsCreate(int n) {
  if (n <= 0)
    return nullptr;
  const std::size_t order = static_cast<std::size_t>(n);
  // A block whose size in bytes does not fit an address difference cannot be had: refused as
  // memory running out, before its size could overflow.
  if (order > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double) / order)
    return nullptr;
  double** a = new (std::nothrow) double*[order];
  if (a == nullptr)
    return nullptr;
  a[0] = new (std::nothrow) double[order * order];
  if (a[0] == nullptr) {
    delete[] a;
    return nullptr;
  }
  for (std::size_t j = 1; j < order; j++)
    a[j] = a[0] + j * order;
  return a;
}

void DenseColumnsDestroy(double** a) {
  delete[] a[0];
  delete[] a;
}

int* ColumnPivotsCreate(int n) {
  if (n <= 0)
    return nullptr;
  return new (std::nothrow) int[static_cast<std::size_t>(n)];
}

void ColumnPivotsDestroy(int* pivots) {
  delete[] pivots;
}

// Gaussian elimination with partial pivoting, column k at step k. The negated multipliers are
// stored below the diagonal as products with -1/pivot; row exchanges touch columns k.. only.
// The work is done by the blocked kernel of the processor (dense_blocked.h), which keeps the
// operations of the plain loop element by element.
int DenseColumnsLuFactor(double** a, int n, int* pivots) {
  return DenseColumnsLuFactorWith(DenseKernelInUse(), a, n, pivots);
}

void DenseColumnsLuSolve(double** a, int n, const int* pivots, double* b) {
  DenseColumnsLuSolveWith(DenseKernelInUse(), a, n, pivots, b);
}

// The lanes solves (dense_lanes.h): every lane the operations of DenseColumnsLuSolve on it.
void DenseColumnsLuSolveLanes(double** a, int n, const int* pivots, double* b, int stride) {
  DenseColumnsLuSolveLanesWith(DenseKernelInUse(), a, n, pivots, b, stride);
}

bool DenseKernelAvailable(DenseKernel kernel) {
  switch (kernel) {
    case DenseKernel::kPortable:
      return true;
#if defined(__x86_64__)
    case DenseKernel::kSse2:
      return true;
    case DenseKernel::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
    case DenseKernel::kSse2:
    case DenseKernel::kAvx2:
      return false;
#endif
  }
  return false;
}

DenseKernel DenseKernelInUse() {
  static const DenseKernel in_use = DenseKernelAvailable(DenseKernel::kAvx2) ? DenseKernel::kAvx2
                                    : DenseKernelAvailable(DenseKernel::kSse2)
                                        ? DenseKernel::kSse2
                                        : DenseKernel::kPortable;
  return in_use;
}

int DenseColumnsLuFactorWith(DenseKernel kernel, double** a, int n, int* pivots) {
  switch (kernel) {
#if defined(__x86_64__)
    case DenseKernel::kAvx2:
      return dense_lu_factor_avx2(a, n, pivots);
    case DenseKernel::kSse2:
      return dense_lu_factor_sse2(a, n, pivots);
#endif
    default:
      return dense_lu_factor_portable(a, n, pivots);
  }
}

void DenseColumnsUnitPlusScaledWith(DenseKernel kernel, double c, double** a, double** b, int n) {
  switch (kernel) {
#if defined(__x86_64__)
    case DenseKernel::kAvx2:
      dense_unit_plus_scaled_avx2(c, a, b, n);
      return;
    case DenseKernel::kSse2:
      dense_unit_plus_scaled_sse2(c, a, b, n);
      return;
#endif
    default:
      dense_unit_plus_scaled_portable(c, a, b, n);
      return;
  }
}

void DenseColumnsLuSolveWith(DenseKernel kernel, double** a, int n, const int* pivots, double* b) {
  switch (kernel) {
#if defined(__x86_64__)
    case DenseKernel::kAvx2:
      dense_lu_solve_avx2(a, n, pivots, b);
      return;
    case DenseKernel::kSse2:
      dense_lu_solve_sse2(a, n, pivots, b);
      return;
#endif
    default:
      dense_lu_solve_portable(a, n, pivots, b);
      return;
  }
}

void DenseColumnsLuSolveLanesWith(DenseKernel kernel, double** a, int n, const int* pivots,
                                  double* b, int stride) {
  switch (kernel) {
#if defined(__x86_64__)
    case DenseKernel::kAvx2:
      dense_lu_solve_lanes_avx2(a, n, pivots, b, stride);
      return;
    case DenseKernel::kSse2:
      dense_lu_solve_lanes_sse2(a, n, pivots, b, stride);
      return;
#endif
    default:
      dense_lu_solve_lanes_portable(a, n, pivots, b, stride);
      return;
  }
}

void DenseUnitLowerUpperSolveLanesWith(DenseKernel kernel, const double* a, int n, double* d,
                                       int stride) {
  switch (kernel) {
#if defined(__x86_64__)
    case DenseKernel::kAvx2:
      dense_unit_lower_upper_solve_lanes_avx2(a, n, d, stride);
      return;
    case DenseKernel::kSse2:
      dense_unit_lower_upper_solve_lanes_sse2(a, n, d, stride);
      return;
#endif
    default:
      dense_unit_lower_upper_solve_lanes_portable(a, n, d, stride);
      return;
  }
}

void DenseColumnsSetZero(double** a, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      a[j][i] = 0.0;
  }
}

void DenseColumnsCopy(double** a, double** b, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      b[j][i] = a[j][i];
  }
}

void DenseColumnsScaleBy(double c, double** a, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      a[j][i] = c * a[j][i];
  }
}

void DenseColumnsAddUnit(double** a, int n) {
  for (int j = 0; j < n; j++)
    a[j][j] = 1.0 + a[j][j];
}

void DenseColumnsUnitPlusScaled(double c, double** a, double** b, int n) {
  DenseColumnsUnitPlusScaledWith(DenseKernelInUse(), c, a, b, n);
}

void DenseColumnsPrint(double** a, int n) {
  std::printf("\n");
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      std::printf("%10g", a[j][i]);
    std::printf("\n");
  }
  std::printf("\n");
}

SquareMatrix* MatrixCreate(int n) {
  if (n <= 0)
    return nullptr;
  SquareMatrix* A = new (std::nothrow) SquareMatrix;
  if (A == nullptr)
    return nullptr;
  A->cols = DenseColumnsCreate(n);
  if (A->cols == nullptr) {
    delete A;
    return nullptr;
  }
  A->size = n;
  return A;
}

void MatrixDestroy(SquareMatrix* A) {
  DenseColumnsDestroy(A->cols);
  delete A;
}

int* PivotsCreate(int n) {
  if (n <= 0)
    return nullptr;
  return new (std::nothrow) int[static_cast<std::size_t>(n)];
}

void PivotsDestroy(int* pivots) {
  delete[] pivots;
}

int MatrixLuFactor(SquareMatrix* A, int* pivots) {
  return DenseColumnsLuFactor(A->cols, A->size, pivots);
}

void MatrixLuSolve(SquareMatrix* A, int* pivots, Vector* b) {
  DenseColumnsLuSolve(A->cols, A->size, pivots, b->data);
}

void MatrixLuSolveLanes(SquareMatrix* A, int* pivots, double* b, int stride) {
  DenseColumnsLuSolveLanes(A->cols, A->size, pivots, b, stride);
}

void MatrixSetZero(SquareMatrix* A) {
  DenseColumnsSetZero(A->cols, A->size);
}

void MatrixCopyTo(const SquareMatrix* A, SquareMatrix* B) {
  DenseColumnsCopy(A->cols, B->cols, A->size);
}

void MatrixScaleBy(double c, SquareMatrix* A) {
  DenseColumnsScaleBy(c, A->cols, A->size);
}

void MatrixAddUnit(SquareMatrix* A) {
  DenseColumnsAddUnit(A->cols, A->size);
}

void MatrixUnitPlusScaled(double c, const SquareMatrix* A, SquareMatrix* B) {
  DenseColumnsUnitPlusScaled(c, A->cols, B->cols, A->size);
}

void MatrixPrint(const SquareMatrix* A) {
  DenseColumnsPrint(A->cols, A->size);
}
