// dense_bench.cpp — cost of the LU factorisation and of one solve with its factors, for the plain
// column-by-column loop (the arrangement the blocked kernels reproduce bit for bit) and for each
// kernel the processor can run. Two kinds of matrix: fully dense (random, diagonally dominant)
// and Newton-like (I - gamma*J with J as sparse as a mass-action Jacobian, so that many updates
// are skipped until the factors fill in). And ten right-hand sides solved one by one against the
// same ten in lanes (one call, stride 12), as the time per right-hand side.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "linalg/dense.h"
#include "linalg/dense_kernels.h"
#include "support/plain_lu.h"

namespace {

// Argument 1: -1 the plain loop, else a DenseKernel.
constexpr int kPlain = -1;

// The matrix of order n: dense (kind 0) or Newton-like (kind 1: three off-diagonal entries per
// column of size up to 1e3 against a unit diagonal, at a step that makes the off-diagonal part
// dominate, as in stiff kinetics).
SquareMatrix* make_matrix(int n, int kind) {
  SquareMatrix* A = MatrixCreate(n);
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> row(0, n - 1);
  MatrixSetZero(A);
  for (int j = 0; j < n; j++) {
    if (kind == 0) {
      for (int i = 0; i < n; i++)
        A->cols[j][i] = uniform(random) + (i == j ? n : 0);
    } else {
      for (int e = 0; e < 3; e++)
        A->cols[j][row(random)] = 1e3 * uniform(random);
      A->cols[j][j] += 1.0 + 1e3;
    }
  }
  return A;
}

bool usable(benchmark::State& state, int kernel) {
  if (kernel != kPlain && !DenseKernelAvailable(static_cast<DenseKernel>(kernel))) {
    state.SkipWithError("kernel not available on this processor");
    return false;
  }
  return true;
}

void BM_LuFactor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int kernel = static_cast<int>(state.range(1));
  if (!usable(state, kernel))
    return;
  SquareMatrix* original = make_matrix(n, static_cast<int>(state.range(2)));
  SquareMatrix* A = MatrixCreate(n);
  int* p = PivotsCreate(n);
  for (auto _ : state) {
    state.PauseTiming();
    MatrixCopyTo(original, A);
    state.ResumeTiming();
    const int result = kernel == kPlain ? plain_factor(A->cols, n, p)
                                        : DenseColumnsLuFactorWith(static_cast<DenseKernel>(kernel),
                                                                   A->cols, n, p);
    benchmark::DoNotOptimize(result);
  }
  PivotsDestroy(p);
  MatrixDestroy(A);
  MatrixDestroy(original);
}

void BM_LuSolve(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int kernel = static_cast<int>(state.range(1));
  if (!usable(state, kernel))
    return;
  SquareMatrix* A = make_matrix(n, static_cast<int>(state.range(2)));
  int* p = PivotsCreate(n);
  plain_factor(A->cols, n, p);
  std::vector<double> b(static_cast<std::size_t>(n), 1.0);
  for (auto _ : state) {
    kernel == kPlain
        ? plain_solve(A->cols, n, p, b.data())
        : DenseColumnsLuSolveWith(static_cast<DenseKernel>(kernel), A->cols, n, p, b.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  PivotsDestroy(p);
  MatrixDestroy(A);
}

// Argument 2 of BM_LuSolveTen: the ten right-hand sides one by one, or in the lanes of one call.
constexpr int kOneByOne = 0;
constexpr int kInLanes = 1;
constexpr int kRightSides = 10;
constexpr int kLaneStride = 12;

// Ten right-hand sides with one factorisation of the dense matrix of order n (kind 0): ten
// single solves, or one lanes solve of stride 12 (two padding lanes); per_rhs is the time per
// right-hand side.
void BM_LuSolveTen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int kernel = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  if (kernel == kPlain || !usable(state, kernel))
    return;
  const DenseKernel k = static_cast<DenseKernel>(kernel);
  SquareMatrix* A = make_matrix(n, 0);
  int* p = PivotsCreate(n);
  plain_factor(A->cols, n, p);
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> singles(size * kRightSides, 1.0);
  std::vector<double> lanes(size * kLaneStride, 1.0);
  for (auto _ : state) {
    if (mode == kOneByOne) {
      for (int c = 0; c < kRightSides; c++)
        DenseColumnsLuSolveWith(k, A->cols, n, p, singles.data() + size * c);
      benchmark::DoNotOptimize(singles.data());
    } else {
      DenseColumnsLuSolveLanesWith(k, A->cols, n, p, lanes.data(), kLaneStride);
      benchmark::DoNotOptimize(lanes.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["per_rhs"] = benchmark::Counter(
      kRightSides, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  PivotsDestroy(p);
  MatrixDestroy(A);
}

void ten_right_sides(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "kernel", "lanes"});
  for (int n : {50, 200, 1000}) {
    for (int kernel : {static_cast<int>(DenseKernel::kPortable),
                       static_cast<int>(DenseKernel::kSse2), static_cast<int>(DenseKernel::kAvx2)})
      for (int mode : {kOneByOne, kInLanes})
        b->Args({n, kernel, mode});
  }
}

void sizes_and_kernels(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "kernel", "kind"});
  for (int kind : {0, 1}) {
    for (int n : {20, 50, 100, 200, 1000}) {
      for (int kernel :
           {kPlain, static_cast<int>(DenseKernel::kPortable), static_cast<int>(DenseKernel::kSse2),
            static_cast<int>(DenseKernel::kAvx2)})
        b->Args({n, kernel, kind});
    }
  }
}

}  // namespace

BENCHMARK(BM_LuFactor)->Apply(sizes_and_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuSolve)->Apply(sizes_and_kernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuSolveTen)->Apply(ten_right_sides)->Unit(benchmark::kMicrosecond);
