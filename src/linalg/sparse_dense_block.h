// sparse_dense_block.h — the dense trailing block of the sparse factorisation: LU with partial
// pivoting in LAPACK's layout, by the own kernel or by OpenBLAS's dgetrf loaded at run time, and
// the triangular solves with its factors.
#ifndef TARVO_SPARSE_DENSE_BLOCK_H
#define TARVO_SPARSE_DENSE_BLOCK_H

// Dense blocks from this order on are factored by LAPACK (OpenBLAS); smaller ones by the own
// kernel, whose lower speed costs less there than loading the library (about 5 ms).
constexpr int kBlasMinOrder = 128;

// LAPACK's LU factorisation with partial pivoting.
using DgetrfFn = void (*)(const int* m, const int* n, double* a, const int* lda, int* ipiv,
                          int* info);

// OpenBLAS's dgetrf, loaded at the first need: linked in, the library would start its thread pool
// in every run of the program, dense or sparse, costing milliseconds at start-up. It is set to one
// thread and its pool is stopped (more threads are far slower on a shared machine). Null when
// the library cannot be loaded; the own kernel then factors every dense block.
DgetrfFn blas_dgetrf();

// LU factorisation with partial pivoting of the column-major matrix a of order n (leading
// dimension n), in the layout dgetrf gives: unit lower and upper factors in a, pivots[k] the
// 1-based row exchanged with row k. Returns 0, or k + 1 for an exactly zero pivot in column k.
// In the widest form the processor has, by panels or step by step: the same bits every way.
int dense_block_factor(double* a, int n, int* pivots);

// The triangular solves with the factors of dense_block_factor (row exchanges already applied to
// d, of order nd): forward with the unit lower factor, then back with the upper one. In SSE2 or
// AVX2 lanes as the processor has them; the same bits either way.
void dense_block_solve(const double* a, int nd, double* d);

// dense_block_solve for several right-hand sides at once, held in lanes: component i of
// right-hand side c at d[i * stride + c], stride a positive multiple of 4 (row exchanges already
// applied to every lane). Each lane receives exactly the bits dense_block_solve gives it alone.
// Allocates nothing.
void dense_block_solve_in_lanes(const double* a, int nd, double* d, int stride);

#endif
