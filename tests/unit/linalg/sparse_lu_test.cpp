// sparse_lu_test.cpp — the solves of many right-hand sides in lanes with the sparse factors give
// each lane exactly the bits of its own SparseFactorsSolve: with the sparse part alone, with a
// dense trailing block (the own kernel's factors and, for a large block, LAPACK's), and with the
// row-pivoting fall-back's factors; right-hand sides full of exact zeros of either sign, so that
// columns are left out for some lanes and not for others.
#include "linalg/sparse_lu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linalg/sparse_analysis.h"
#include "linalg/sparse_dense_block.h"

namespace {

// A random Jacobian pattern of order n with about per_column entries in each column (the
// diagonal always among them, valued diagonal, with values in -1 .. 1 elsewhere), held by
// compressed columns. per_column 0: the tridiagonal pattern. cycle: entry (j+1 mod n, j) is
// present too, valued 3.0, so that I - gamma*J stays regular with a zero diagonal.
struct RandomJacobian {
  int n = 0;
  std::vector<int> col_start, row_index;
  std::vector<double> values;

  RandomJacobian(int order, int per_column, double diagonal, bool cycle, std::mt19937_64& random)
      : n(order) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_int_distribution<int> row(0, n - 1);
    col_start.push_back(0);
    for (int j = 0; j < n; j++) {
      std::vector<bool> present(static_cast<std::size_t>(n), false);
      present[static_cast<std::size_t>(j)] = true;
      for (int e = 1; e < per_column; e++)
        present[static_cast<std::size_t>(row(random))] = true;
      if (per_column == 0) {
        present[static_cast<std::size_t>(j > 0 ? j - 1 : j)] = true;
        present[static_cast<std::size_t>(j + 1 < n ? j + 1 : j)] = true;
      }
      const int next = (j + 1) % n;
      if (cycle)
        present[static_cast<std::size_t>(next)] = true;
      for (int i = 0; i < n; i++) {
        if (!present[static_cast<std::size_t>(i)])
          continue;
        row_index.push_back(i);
        values.push_back(i == j ? diagonal : cycle && i == next ? 3.0 : uniform(random));
      }
      col_start.push_back(static_cast<int>(row_index.size()));
    }
  }
  SparsePattern pattern() const {
    return SparsePattern{n, col_start.data(), row_index.data(), nullptr};
  }
};

// Right-hand sides in lanes: random values, or mostly exact zeros (+0.0 and -0.0), so that
// within one row some lanes are 0.0 and others not.
std::vector<double> right_hand_sides(int n, int stride, bool zeros, std::mt19937_64& random) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> quarter(0, 3);
  std::vector<double> b(static_cast<std::size_t>(n) * static_cast<std::size_t>(stride));
  for (double& v : b) {
    v = uniform(random);
    if (zeros && quarter(random) != 0)
      v = quarter(random) == 0 ? -0.0 : 0.0;
  }
  return b;
}

bool same_bits(double x, double y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Factors I - gamma*J on a fresh analysis and solves count right-hand sides in lanes of width
// stride, for each of the table's (count, stride), against SparseFactorsSolve of each wanted lane
// alone: the same bits, -0.0 told from +0.0. fallbacks is the number of factorisations expected
// to fall back to row pivoting (0 or 1); the dense block's order is expected within
// dense_min .. dense_max.
void expect_lanes_match(const RandomJacobian& jac, double gamma, int fallbacks, int dense_min,
                        int dense_max, const std::string& what, std::mt19937_64& random) {
  SCOPED_TRACE(what);
  const SparsePattern pattern = jac.pattern();
  int status = -1;
  SparseSymbolic* symbolic = SparseAnalyse(&pattern, &status);
  ASSERT_NE(symbolic, nullptr) << "status " << status;
  const int dense_order = SparseSymbolicDenseOrder(symbolic);
  EXPECT_GE(dense_order, dense_min);
  EXPECT_LE(dense_order, dense_max);
  SparseFactors* factors = SparseFactorsCreate(symbolic);
  ASSERT_NE(factors, nullptr);
  ASSERT_EQ(SparseFactorsFactor(factors, jac.values.data(), gamma), 0);
  EXPECT_EQ(SparseFactorsFallbacks(factors), fallbacks);
  const int n = jac.n;
  const std::size_t order = static_cast<std::size_t>(n);
  const int table[][2] = {{1, 4}, {3, 4}, {4, 4}, {10, 12}, {8, 8}, {16, 16}, {13, 28}};
  for (const auto& [count, stride] : table) {
    for (bool zeros : {false, true}) {
      const std::size_t s = static_cast<std::size_t>(stride);
      const std::vector<double> b = right_hand_sides(n, stride, zeros, random);
      std::vector<double> x = b;
      std::vector<double> work(order * s);
      SparseFactorsSolveLanes(factors, x.data(), count, stride, work.data());
      std::vector<double> one(order);
      for (std::size_t c = 0; c < static_cast<std::size_t>(count); c++) {
        for (std::size_t i = 0; i < order; i++)
          one[i] = b[i * s + c];
        SparseFactorsSolve(factors, one.data());
        for (std::size_t i = 0; i < order; i++) {
          ASSERT_TRUE(same_bits(one[i], x[i * s + c]))
              << "count " << count << " stride " << stride << (zeros ? " with zeros" : "")
              << ": lane " << c << " row " << i << ": expected " << one[i] << ", got "
              << x[i * s + c];
        }
      }
    }
  }
  SparseFactorsDestroy(factors);
  SparseSymbolicDestroy(symbolic);
}

}  // namespace

// The sparse part alone: a tridiagonal pattern, which fills in nothing (the analysis leaves a
// trivial dense block of order 2 at its end), and a diagonal one (no dense block at all).
TEST(SparseFactorsLanes, SparsePartAloneAsEachLaneAlone) {
  std::mt19937_64 random(11);
  for (int n : {1, 5, 60}) {
    const RandomJacobian jac(n, 0, -2.0, false, random);
    expect_lanes_match(jac, 0.5, 0, 0, 2, "tridiagonal order " + std::to_string(n), random);
  }
  const RandomJacobian diagonal(30, 1, -2.0, false, random);
  expect_lanes_match(diagonal, 0.5, 0, 0, 0, "diagonal", random);
}

// A dense trailing block: patterns that fill in, the block factored by the own kernel, and one
// above the order from which LAPACK factors it (its factors are solved the same way).
TEST(SparseFactorsLanes, DenseBlockAsEachLaneAlone) {
  std::mt19937_64 random(12);
  for (int n : {40, 120}) {
    const RandomJacobian jac(n, 6, -2.0, false, random);
    expect_lanes_match(jac, 0.5, 0, 3, n, "order " + std::to_string(n), random);
  }
  const RandomJacobian large(400, 8, -2.0, false, random);
  expect_lanes_match(large, 0.5, 0, kBlasMinOrder, 400, "order 400", random);
}

// A zero diagonal in the Newton matrix (J's diagonal 1/gamma) sends the factorisation to the
// row-pivoting fall-back; its solves of the lanes taken apart are each lane's own.
TEST(SparseFactorsLanes, RowPivotingFallBackAsEachLaneAlone) {
  std::mt19937_64 random(13);
  for (int n : {6, 50}) {
    const RandomJacobian jac(n, 3, 2.0, true, random);
    expect_lanes_match(jac, 0.5, 1, 0, n, "order " + std::to_string(n), random);
  }
}
