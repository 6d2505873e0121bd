// dense_simd.cpp — the portable and the SSE2 versions of the blocked LU factorisation and solve
// and of the solves for many right-hand sides in lanes (the algorithms are in dense_blocked.h and
// dense_lanes.h; dense_avx2.cpp holds the AVX2 versions).
#include "linalg/dense_kernels.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "linalg/dense_blocked.h"
#include "linalg/dense_lanes.h"

namespace {

struct PortableIsa {
  using V = double;
  // lanes_solve derives its blocking from this: 4 / 1 = 4 vectors per row and 8 / 4 = 2 rows per
  // register block. A stride of 12 is solved as three chunks of 4 lanes.
  static constexpr int W = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V broadcast(double x) { return x; }
  static V mul(V x, V y) { return x * y; }
  static V add(V x, V y) { return x + y; }
  static V sub(V x, V y) { return x - y; }
  static V div(V x, V y) { return x / y; }
};

#if defined(__x86_64__)
struct Sse2Isa {
  using V = __m128d;
  // Gives 4 / 2 = 2 vectors per row and 8 / 2 = 4 rows, again eight accumulators held at once.
  static constexpr int W = 2;
  // The unaligned form, because rows and columns may start at any double.
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm_set1_pd(x); }
  static V mul(V x, V y) { return _mm_mul_pd(x, y); }
  static V add(V x, V y) { return _mm_add_pd(x, y); }
  static V sub(V x, V y) { return _mm_sub_pd(x, y); }
  static V div(V x, V y) { return _mm_div_pd(x, y); }
};
#endif

}  // namespace

int dense_lu_factor_portable(double** a, int n, int* pivots) {
  return BlockedLu<PortableIsa>::factor(a, n, pivots);
}

void dense_lu_solve_portable(double** a, int n, const int* pivots, double* b) {
  BlockedLu<PortableIsa>::solve(a, n, pivots, b);
}

void dense_unit_plus_scaled_portable(double c, double** a, double** b, int n) {
  unit_plus_scaled<PortableIsa>(c, a, b, n);
}

// false makes the forward steps add, as the multipliers are stored negated; row exchanges happen
// inside the elimination.
void dense_lu_solve_lanes_portable(double** a, int n, const int* pivots, double* b, int stride) {
  lanes_solve<PortableIsa, false>(b, stride, PointerColumns{a}, n, pivots);
}

// Column k starts at a + k * n, computed in std::size_t so a large block cannot overflow int. Null
// pivots skip the exchanges, so d must arrive already permuted.
void dense_unit_lower_upper_solve_lanes_portable(const double* a, int n, double* d, int stride) {
  lanes_solve<PortableIsa, true>(d, stride, BlockColumns{a, static_cast<std::size_t>(n)}, n,
                                 nullptr);
}

#if defined(__x86_64__)
int dense_lu_factor_sse2(double** a, int n, int* pivots) {
  return BlockedLu<Sse2Isa>::factor(a, n, pivots);
}

void dense_lu_solve_sse2(double** a, int n, const int* pivots, double* b) {
  BlockedLu<Sse2Isa>::solve(a, n, pivots, b);
}

void dense_unit_plus_scaled_sse2(double c, double** a, double** b, int n) {
  unit_plus_scaled<Sse2Isa>(c, a, b, n);
}

void dense_lu_solve_lanes_sse2(double** a, int n, const int* pivots, double* b, int stride) {
  lanes_solve<Sse2Isa, false>(b, stride, PointerColumns{a}, n, pivots);
}

// For n = 2, a = {2, 0.5, 1, 3} and a lane (4, 5): forward gives 5 - 0.5 * 4 = 3, back gives 3 / 3
// = 1, then (4 - 1 * 1) / 2 = 1.5.
void dense_unit_lower_upper_solve_lanes_sse2(const double* a, int n, double* d, int stride) {
  lanes_solve<Sse2Isa, true>(d, stride, BlockColumns{a, static_cast<std::size_t>(n)}, n, nullptr);
}
#endif
