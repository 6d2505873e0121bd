// dense_avx2.cpp — the AVX2 version of the blocked LU factorisation and solve and of the solves
// for many right-hand sides in lanes (the algorithms are in dense_blocked.h and dense_lanes.h).
// This file alone is compiled with -mavx2 (and without FMA), and its code runs only where the
// processor reports AVX2 (see DenseKernelAvailable in dense.cpp).
#include "linalg/dense_kernels.h"

#if defined(__x86_64__)
#if !defined(__AVX2__) || defined(__FMA__)
#error "dense_avx2.cpp must be compiled with -mavx2 and without FMA"
#endif
#include <immintrin.h>

#include "linalg/dense_blocked.h"
#include "linalg/dense_lanes.h"

namespace {

struct Avx2Isa {
  using V = __m256d;
  static constexpr int W = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm256_set1_pd(x); }
  static V mul(V x, V y) { return _mm256_mul_pd(x, y); }
  static V add(V x, V y) { return _mm256_add_pd(x, y); }
  static V sub(V x, V y) { return _mm256_sub_pd(x, y); }
  static V div(V x, V y) { return _mm256_div_pd(x, y); }
};

}  // namespace

int dense_lu_factor_avx2(double** a, int n, int* pivots) {
  return BlockedLu<Avx2Isa>::factor(a, n, pivots);
}

void dense_lu_solve_avx2(double** a, int n, const int* pivots, double* b) {
  BlockedLu<Avx2Isa>::solve(a, n, pivots, b);
}

void dense_unit_plus_scaled_avx2(double c, double** a, double** b, int n) {
  unit_plus_scaled<Avx2Isa>(c, a, b, n);
}

void dense_lu_solve_lanes_avx2(double** a, int n, const int* pivots, double* b, int stride) {
  lanes_solve<Avx2Isa, false>(b, stride, PointerColumns{a}, n, pivots);
}

void dense_unit_lower_upper_solve_lanes_avx2(const double* a, int n, double* d, int stride) {
  lanes_solve<Avx2Isa, true>(d, stride, BlockColumns{a, static_cast<std::size_t>(n)}, n, nullptr);
}
#endif
