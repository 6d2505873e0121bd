// dense_kernels.h — the instruction-set versions of the blocked LU factorisation and solve that
// DenseColumnsLuFactor and DenseColumnsLuSolve choose from (dense_blocked.h explains how they
// keep the operation order of the plain elimination). Every version gives the same bits; the
// choice only changes the speed. Internal to the dense module and its tests (and the sparse
// factorisation's dense block, which solves with the lanes kernels).
#ifndef TARVO_DENSE_KERNELS_H
#define TARVO_DENSE_KERNELS_H

enum class DenseKernel {
  kPortable,  // plain C++ on single doubles, for every processor
  kSse2,      // two doubles at a time (every x86-64 processor)
  kAvx2,      // four doubles at a time, where the processor has AVX2
};

// Whether the kernel is built in and the processor can run it.
bool DenseKernelAvailable(DenseKernel kernel);
// The fastest available kernel, the one DenseColumnsLuFactor and DenseColumnsLuSolve use.
DenseKernel DenseKernelInUse();

// DenseColumnsLuFactor, DenseColumnsLuSolve and DenseColumnsUnitPlusScaled with a given kernel,
// which must be available.
int DenseColumnsLuFactorWith(DenseKernel kernel, double** a, int n, int* pivots);
void DenseColumnsLuSolveWith(DenseKernel kernel, double** a, int n, const int* pivots, double* b);
void DenseColumnsUnitPlusScaledWith(DenseKernel kernel, double c, double** a, double** b, int n);
// DenseColumnsLuSolveLanes with a given kernel, which must be available.
void DenseColumnsLuSolveLanesWith(DenseKernel kernel, double** a, int n, const int* pivots,
                                  double* b, int stride);
// The triangular solves with a unit lower and an upper factor held in one column-major block of
// order n (leading dimension n, the layout of the sparse factorisation's dense block), for the
// right-hand sides in the lanes of d (as in DenseColumnsLuSolveLanes; row exchanges already
// applied): forward d(i) = d(i) - l(i,j) * d(j) for j = 0, 1, ..., then back d(j) = d(j) / u(j,j)
// and d(i) = d(i) - u(i,j) * d(j) for j = n-1, n-2, ... Each lane gets exactly the bits of that
// solve of the lane on its own.
void DenseUnitLowerUpperSolveLanesWith(DenseKernel kernel, const double* a, int n, double* d,
                                       int stride);

// The versions themselves (dense_simd.cpp, dense_avx2.cpp).
int dense_lu_factor_portable(double** a, int n, int* pivots);
void dense_lu_solve_portable(double** a, int n, const int* pivots, double* b);
void dense_unit_plus_scaled_portable(double c, double** a, double** b, int n);
void dense_lu_solve_lanes_portable(double** a, int n, const int* pivots, double* b, int stride);
void dense_unit_lower_upper_solve_lanes_portable(const double* a, int n, double* d, int stride);
#if defined(__x86_64__)
int dense_lu_factor_sse2(double** a, int n, int* pivots);
void dense_lu_solve_sse2(double** a, int n, const int* pivots, double* b);
void dense_unit_plus_scaled_sse2(double c, double** a, double** b, int n);
void dense_lu_solve_lanes_sse2(double** a, int n, const int* pivots, double* b, int stride);
void dense_unit_lower_upper_solve_lanes_sse2(const double* a, int n, double* d, int stride);
int dense_lu_factor_avx2(double** a, int n, int* pivots);
void dense_lu_solve_avx2(double** a, int n, const int* pivots, double* b);
void dense_unit_plus_scaled_avx2(double c, double** a, double** b, int n);
void dense_lu_solve_lanes_avx2(double** a, int n, const int* pivots, double* b, int stride);
void dense_unit_lower_upper_solve_lanes_avx2(const double* a, int n, double* d, int stride);
#endif

#endif
