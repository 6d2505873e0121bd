// sparse_lanes_bench.cpp — ten right-hand sides solved with the sparse factors of a Newton matrix
// one by one (SparseFactorsSolve ten times) against the same ten in lanes (one
// SparseFactorsSolveLanes call, stride 12), as the time per right-hand side. The matrix is
// I - gamma*J of a reference problem's mechanism (syn200, syn1000) at its initial state.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "linalg/sparse_analysis.h"
#include "linalg/sparse_lu.h"
#include "silenced_stdout.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "support/reference_problem.h"

namespace {

constexpr int kOneByOne = 0;
constexpr int kRightSides = 10;
constexpr int kLaneStride = 12;
// A step size times the method's coefficient as the integrator has it on these problems.
constexpr double kGamma = 1e-2;

const char* const kProblems[] = {"syn200", "syn1000"};

// Argument 0: the problem (index into kProblems); argument 1: one by one (0) or in lanes (1).
void BM_SparseSolveTen(benchmark::State& state) {
  const char* name = kProblems[state.range(0)];
  {
    SilencedStdout quiet;
    read_reference_problem(std::string(TARVO_SOURCE_DIR) + "/bench/problems/" + name + "/");
  }
  const int n = problem.species_count;
  const SparsePattern* pattern = kinetics_sparse_pattern();
  const std::size_t entries = static_cast<std::size_t>(pattern->col_start[n]);
  std::vector<double> values(entries, 0.0);
  Vector* ydot = VecCreate(n, nullptr);
  kinetics_rhs(n, problem.start_time, problem.initial_state, ydot, nullptr);
  kinetics_sparse_jacobian(n, pattern, values.data(), problem.start_time, problem.initial_state,
                           ydot, nullptr);
  SparseSymbolic* own = pattern->symbolic == nullptr ? SparseAnalyse(pattern, nullptr) : nullptr;
  const SparseSymbolic* symbolic = own != nullptr ? own : pattern->symbolic;
  SparseFactors* factors = symbolic != nullptr ? SparseFactorsCreate(symbolic) : nullptr;
  if (factors == nullptr || SparseFactorsFactor(factors, values.data(), kGamma) != 0) {
    state.SkipWithError("the Newton matrix could not be factored");
  } else {
    const std::size_t order = static_cast<std::size_t>(n);
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> singles(order * kRightSides);
    std::vector<double> lanes(order * kLaneStride);
    for (double& v : singles)
      v = uniform(random);
    for (double& v : lanes)
      v = uniform(random);
    std::vector<double> work(order * kLaneStride);
    const bool one_by_one = state.range(1) == kOneByOne;
    for (auto _ : state) {
      if (one_by_one) {
        for (std::size_t c = 0; c < kRightSides; c++)
          SparseFactorsSolve(factors, singles.data() + order * c);
        benchmark::DoNotOptimize(singles.data());
      } else {
        SparseFactorsSolveLanes(factors, lanes.data(), kRightSides, kLaneStride, work.data());
        benchmark::DoNotOptimize(lanes.data());
      }
      benchmark::ClobberMemory();
    }
    state.counters["per_rhs"] = benchmark::Counter(
        kRightSides, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["dense_block"] = SparseSymbolicDenseOrder(symbolic);
  }
  SparseFactorsDestroy(factors);
  if (own != nullptr)
    SparseSymbolicDestroy(own);
  VecDestroy(ydot);
  release_mechanism_tables();
  reset_run_state();
}

}  // namespace

BENCHMARK(BM_SparseSolveTen)
    ->ArgNames({"problem", "lanes"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
