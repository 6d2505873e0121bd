// dense_kernel_test.cpp — the blocked LU kernels give, bit for bit, what the plain
// column-by-column elimination and solve give: on random matrices of every order up to a little
// over one block and on a few larger ones, with row exchanges or none, many exact zeros (skipped
// updates), zero pivots anywhere, denormal and non-finite entries, and on the Newton matrices of a
// real run; and the solves of many right-hand sides in lanes give each lane the bits of its own
// solve. Every kernel the processor can run is checked (portable, SSE2, AVX2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "linalg/dense.h"
#include "linalg/dense_kernels.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"
#include "solver/run/simulation.h"
#include "support/plain_lu.h"
#include "support/reference_problem.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

std::vector<DenseKernel> available_kernels() {
  std::vector<DenseKernel> kernels;
  for (DenseKernel k : {DenseKernel::kPortable, DenseKernel::kSse2, DenseKernel::kAvx2}) {
    if (DenseKernelAvailable(k))
      kernels.push_back(k);
  }
  return kernels;
}

const char* kernel_name(DenseKernel k) {
  return k == DenseKernel::kPortable ? "portable" : k == DenseKernel::kSse2 ? "SSE2" : "AVX2";
}

// Equal bits; two NaNs count as equal whatever their sign and payload (which of two NaN operands
// an addition passes on is the compiler's choice of operand order, in the plain loop too).
bool same_bits(double x, double y) {
  if (std::isnan(x) && std::isnan(y))
    return true;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// The first element where two column blocks of order n differ, as text; empty when none does.
std::string first_difference(double** expected, double** actual, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      if (!same_bits(expected[j][i], actual[j][i])) {
        char text[160];
        std::snprintf(text, sizeof text, "element (%d, %d): expected %a, got %a", i, j,
                      expected[j][i], actual[j][i]);
        return text;
      }
    }
  }
  return "";
}

// A matrix of order n owned by the test.
struct Columns {
  double** a;
  int n;
  explicit Columns(int order) : a(DenseColumnsCreate(order)), n(order) {}
  Columns(const Columns& other) : Columns(other.n) { DenseColumnsCopy(other.a, a, n); }
  Columns& operator=(const Columns&) = delete;
  ~Columns() { DenseColumnsDestroy(a); }
};

// Factors a copy of m with the plain loop and with every kernel and compares the result, the
// pivots that are set and every element; then, when the factors are usable, solves with each
// and compares the solutions. what names the case in a failure.
void expect_kernels_match(const Columns& m, const std::string& what, std::mt19937_64& random) {
  const int n = m.n;
  Columns plain(m);
  std::vector<int> plain_pivots(static_cast<std::size_t>(n), -1);
  const int plain_result = plain_factor(plain.a, n, plain_pivots.data());
  const int pivots_set = plain_result == 0 ? n : plain_result;
  std::vector<double> rhs(static_cast<std::size_t>(n));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (double& v : rhs)
    v = uniform(random);
  std::vector<double> plain_x = rhs;
  if (plain_result == 0)
    plain_solve(plain.a, n, plain_pivots.data(), plain_x.data());

  for (DenseKernel kernel : available_kernels()) {
    SCOPED_TRACE(what + ", " + kernel_name(kernel) + " kernel");
    Columns blocked(m);
    std::vector<int> pivots(static_cast<std::size_t>(n), -1);
    ASSERT_EQ(DenseColumnsLuFactorWith(kernel, blocked.a, n, pivots.data()), plain_result);
    for (int k = 0; k < pivots_set; k++)
      ASSERT_EQ(pivots[static_cast<std::size_t>(k)], plain_pivots[static_cast<std::size_t>(k)])
          << "pivot " << k;
    ASSERT_EQ(first_difference(plain.a, blocked.a, n), "");
    if (plain_result != 0)
      continue;
    std::vector<double> x = rhs;
    DenseColumnsLuSolveWith(kernel, blocked.a, n, pivots.data(), x.data());
    for (int i = 0; i < n; i++) {
      const std::size_t ui = static_cast<std::size_t>(i);
      ASSERT_TRUE(same_bits(plain_x[ui], x[ui]))
          << "solution " << i << ": expected " << plain_x[ui] << ", got " << x[ui];
    }
  }
}

enum class Kind { kGeneral, kDominant, kSparse, kTiny, kZeroColumn, kNonFinite };

// A random matrix of the kind: general (row exchanges at most steps), diagonally dominant (none),
// sparse (three quarters exact zeros, some of them -0.0, so that many updates are skipped),
// tiny (entries near the denormal range), with one zero column at zero_column (a zero pivot
// there), or with a few infinities (NaNs spread through the elimination).
Columns random_matrix(int n, Kind kind, int zero_column, std::mt19937_64& random) {
  Columns m(n);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> quarter(0, 3);
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      double v = uniform(random);
      if (kind == Kind::kSparse && quarter(random) != 0)
        v = quarter(random) == 0 ? -0.0 : 0.0;
      if (kind == Kind::kTiny)
        v *= 1e-300;
      if (kind == Kind::kDominant && i == j)
        v += (v > 0 ? 1.0 : -1.0) * n;
      m.a[j][i] = v;
    }
  }
  if (kind == Kind::kZeroColumn) {
    for (int i = 0; i < n; i++)
      m.a[zero_column][i] = 0.0;
  }
  if (kind == Kind::kNonFinite) {
    std::uniform_int_distribution<int> index(0, n - 1);
    for (int e = 0; e < 3; e++)
      m.a[index(random)][index(random)] =
          (e % 2 ? -1 : 1) * std::numeric_limits<double>::infinity();
  }
  return m;
}

}  // namespace

// Every order from 1 to 70 (the vector widths and register pieces; such orders are eliminated
// step by step, a block of solve steps is 64), every order around the smallest one that is
// factored in blocks (129) and around multiples of the block of 64 steps, and a few with several
// blocks.
TEST(DenseKernel, RandomMatricesFactorAndSolveAsThePlainLoop) {
  std::mt19937_64 random(1234);
  std::vector<int> orders;
  for (int n = 1; n <= 70; n++)
    orders.push_back(n);
  for (int n = 126; n <= 140; n++)
    orders.push_back(n);
  for (int n : {150, 191, 192, 193, 194, 200, 257, 330})
    orders.push_back(n);
  for (int n : orders) {
    for (Kind kind : {Kind::kGeneral, Kind::kDominant, Kind::kSparse, Kind::kTiny})
      expect_kernels_match(
          random_matrix(n, kind, 0, random),
          "order " + std::to_string(n) + " kind " + std::to_string(static_cast<int>(kind)), random);
  }
}

// A zero pivot at the first step, inside a leaf, at the edges of the halved and of the full
// blocks, and in the last column: the result is the column's number, the pivots up to it and the
// partly eliminated matrix are those of the plain loop.
TEST(DenseKernel, ZeroPivotsStopWhereThePlainLoopStops) {
  std::mt19937_64 random(99);
  for (int n : {1, 2, 9, 33, 65, 129, 200, 260}) {
    for (int c : {0,  1,  5,   7,   8,   9,   15,  16,  17,  31,  32,    33,   63,
                  64, 65, 100, 127, 128, 129, 150, 191, 192, 193, n - 2, n - 1}) {
      if (c < 0 || c >= n)
        continue;
      const Columns m = random_matrix(n, Kind::kZeroColumn, c, random);
      Columns check(m);
      std::vector<int> p(static_cast<std::size_t>(n));
      ASSERT_EQ(plain_factor(check.a, n, p.data()), c + 1) << "order " << n << " column " << c;
      expect_kernels_match(m, "order " + std::to_string(n) + " zero column " + std::to_string(c),
                           random);
    }
  }
  // An all-zero matrix stops at the first step.
  for (int n : {1, 40, 100}) {
    Columns zero(n);
    DenseColumnsSetZero(zero.a, n);
    expect_kernels_match(zero, "zero matrix of order " + std::to_string(n), random);
  }
}

// Infinities make NaNs travel through the elimination; every other element keeps its bits.
TEST(DenseKernel, NonFiniteEntriesAsThePlainLoop) {
  std::mt19937_64 random(5);
  for (int n : {3, 17, 66, 130})
    expect_kernels_match(random_matrix(n, Kind::kNonFinite, 0, random),
                         "order " + std::to_string(n) + " with infinities", random);
}

// I + c*A in one pass, with each kernel, has the bits of the three plain passes (copy, scale,
// add the identity), at orders around the vector widths.
TEST(DenseKernel, UnitPlusScaledAsThreePlainPasses) {
  std::mt19937_64 random(3);
  for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 31, 200}) {
    const Columns a = random_matrix(n, Kind::kSparse, 0, random);
    Columns expected(a);
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++)
        expected.a[j][i] = -0.3 * expected.a[j][i];
      expected.a[j][j] = 1.0 + expected.a[j][j];
    }
    for (DenseKernel kernel : available_kernels()) {
      Columns b(n);
      DenseColumnsUnitPlusScaledWith(kernel, -0.3, a.a, b.a, n);
      EXPECT_EQ(first_difference(expected.a, b.a, n), "")
          << "order " << n << ", " << kernel_name(kernel) << " kernel";
    }
  }
}

namespace {

// Checks of one integration's Newton matrices: each setup hook call is passed on to the dense
// solver's own, and its matrix is then factored again from I - gamma*J (the saved J, scaled and
// shifted as the solver does it) with the plain loop and each kernel.
struct NewtonMatrixCheck {
  static inline LsSetupFn dense_setup = nullptr;
  static inline int checked = 0;
  static inline std::mt19937_64 random{77};

  static int setup(IntegratorState* mem, int convfail, Vector* ypred, Vector* fpred,
                   int* jac_current, Vector* tmp1, Vector* tmp2, Vector* tmp3) {
    const int result = dense_setup(mem, convfail, ypred, fpred, jac_current, tmp1, tmp2, tmp3);
    const DenseSolverState* dense = static_cast<const DenseSolverState*>(mem->ls_mem);
    const int n = mem->N;
    Columns newton(n);
    DenseColumnsCopy(dense->saved_jacobian->cols, newton.a, n);
    DenseColumnsScaleBy(-mem->gamma, newton.a, n);
    DenseColumnsAddUnit(newton.a, n);
    expect_kernels_match(newton, "Newton matrix of setup " + std::to_string(checked + 1), random);
    // The run's own factors are the plain loop's too.
    Columns plain(newton);
    std::vector<int> p(static_cast<std::size_t>(n));
    EXPECT_EQ(plain_factor(plain.a, n, p.data()) > 0 ? 1 : 0, result);
    EXPECT_EQ(first_difference(plain.a, dense->newton_matrix->cols, n), "");
    checked++;
    return result;
  }
};

}  // namespace

namespace {

// Integrates the reference problem of that name with the Newton matrix check in place of the
// dense solver's setup hook.
void check_newton_matrices_of_run(const char* name) {
  testing::internal::CaptureStdout();
  read_reference_problem(std::string(TARVO_SOURCE_DIR) + "/bench/problems/" + name + "/");
  testing::internal::GetCapturedStdout();
  ASSERT_GT(problem.species_count, 0);

  void* mem = create_kinetics_integrator(problem.start_time, problem.initial_state);
  IntegratorState* state = static_cast<IntegratorState*>(mem);
  NewtonMatrixCheck::dense_setup = state->ls_setup;
  NewtonMatrixCheck::checked = 0;
  state->ls_setup = NewtonMatrixCheck::setup;
  double t = problem.start_time;
  for (int k = 1; k <= problem.point_count; k++) {
    ASSERT_EQ(Zarn(mem, problem.start_time + k * problem.output_interval, problem.initial_state, &t,
                   NORMAL),
              0);
  }
  ZarnRelease(mem);
  release_mechanism_tables();
  reset_run_state();
  EXPECT_GT(NewtonMatrixCheck::checked, 20);
}

}  // namespace

// The Newton matrices of two reference problems over their whole time grids: syn50 (eliminated
// step by step) and syn200 (in blocks).
TEST(DenseKernel, NewtonMatricesOfARealRun) {
  for (const char* name : {"syn50", "syn200"}) {
    SCOPED_TRACE(name);
    check_newton_matrices_of_run(name);
  }
}

namespace {

// The lanes solve of count right-hand sides in lanes of width stride (the padding lanes filled
// too) against the plain solve of each lane on its own, with every kernel: bit for bit, every
// lane (the padding lanes are solved like the others). m must factor without a zero pivot.
void expect_lanes_match(const Columns& m, const std::string& what, std::mt19937_64& random) {
  const int n = m.n;
  Columns factors(m);
  std::vector<int> pivots(static_cast<std::size_t>(n));
  ASSERT_EQ(plain_factor(factors.a, n, pivots.data()), 0) << what;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const int stride : {4, 8, 12, 16, 28}) {
    const std::size_t s = static_cast<std::size_t>(stride);
    std::vector<double> lanes(static_cast<std::size_t>(n) * s);
    for (double& v : lanes)
      v = uniform(random);
    // The expected solution of each lane, one plain solve each.
    std::vector<double> expected = lanes;
    std::vector<double> one(static_cast<std::size_t>(n));
    for (std::size_t c = 0; c < s; c++) {
      for (std::size_t i = 0; i < one.size(); i++)
        one[i] = lanes[i * s + c];
      plain_solve(factors.a, n, pivots.data(), one.data());
      for (std::size_t i = 0; i < one.size(); i++)
        expected[i * s + c] = one[i];
    }
    for (DenseKernel kernel : available_kernels()) {
      std::vector<double> x = lanes;
      DenseColumnsLuSolveLanesWith(kernel, factors.a, n, pivots.data(), x.data(), stride);
      for (std::size_t e = 0; e < x.size(); e++) {
        ASSERT_TRUE(same_bits(expected[e], x[e]))
            << what << ", stride " << stride << ", " << kernel_name(kernel) << " kernel: row "
            << e / s << " lane " << e % s << ": expected " << expected[e] << ", got " << x[e];
      }
    }
  }
}

// A matrix whose rows are those of a diagonally dominant one shifted by one (row i holds row
// i + 1, the last the first): every step of the elimination takes its pivot from the last row,
// so that row is exchanged at every step of every block.
Columns cyclic_matrix(int n, std::mt19937_64& random) {
  const Columns dominant = random_matrix(n, Kind::kDominant, 0, random);
  Columns m(n);
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      m.a[j][i] = dominant.a[j][(i + 1) % n];
  }
  return m;
}

}  // namespace

// Many right-hand sides in lanes solve as each alone, bit for bit: orders within one block of
// steps, around the block sizes of the single solve (64, 128) and beyond; row exchanges
// anywhere (general matrices), none (dominant), to the last row at every step (cyclic), many
// zeros and tiny and non-finite entries; every chunk width of lanes (strides 4 to 28).
TEST(DenseKernel, LanesSolveEachLaneAsItsOwnSolve) {
  std::mt19937_64 random(4321);
  for (int n : {1, 2, 3, 5, 8, 9, 16, 17, 31, 63, 64, 65, 127, 128, 129, 200, 257}) {
    for (Kind kind :
         {Kind::kGeneral, Kind::kDominant, Kind::kSparse, Kind::kTiny, Kind::kNonFinite}) {
      Columns m = random_matrix(n, kind, 0, random);
      Columns check(m);
      std::vector<int> p(static_cast<std::size_t>(n));
      if (plain_factor(check.a, n, p.data()) != 0)
        continue;  // a sparse matrix may be singular
      expect_lanes_match(
          m, "order " + std::to_string(n) + " kind " + std::to_string(static_cast<int>(kind)),
          random);
    }
    if (n > 1)
      expect_lanes_match(cyclic_matrix(n, random), "cyclic order " + std::to_string(n), random);
  }
}

// The SquareMatrix layer passes its order and columns: each lane as MatrixLuSolve solves it.
TEST(DenseKernel, MatrixLuSolveLanesAsMatrixLuSolve) {
  std::mt19937_64 random(8);
  const int n = 70;
  const int stride = 12;
  const int count = 10;
  const Columns m = random_matrix(n, Kind::kGeneral, 0, random);
  SquareMatrix* A = MatrixCreate(n);
  DenseColumnsCopy(m.a, A->cols, n);
  int* pivots = PivotsCreate(n);
  ASSERT_EQ(MatrixLuFactor(A, pivots), 0);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> lanes(static_cast<std::size_t>(n * stride));
  for (double& v : lanes)
    v = uniform(random);
  std::vector<double> x = lanes;
  MatrixLuSolveLanes(A, pivots, x.data(), stride);
  Vector* one = VecCreate(n, nullptr);
  for (int c = 0; c < count; c++) {
    for (int i = 0; i < n; i++)
      one->data[i] = lanes[static_cast<std::size_t>(i * stride + c)];
    MatrixLuSolve(A, pivots, one);
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(same_bits(one->data[i], x[static_cast<std::size_t>(i * stride + c)]))
          << "lane " << c << " row " << i;
  }
  VecDestroy(one);
  PivotsDestroy(pivots);
  MatrixDestroy(A);
}

// The solves with a unit lower and an upper factor in one column-major block (the sparse
// factorisation's dense block) in lanes: each lane as the plain column loops solve it alone,
// forward d(i) = d(i) - l(i,j) d(j), then back d(j) = d(j) / u(j,j), d(i) = d(i) - u(i,j) d(j).
TEST(DenseKernel, UnitLowerUpperLanesSolveEachLaneAsItsOwnSolve) {
  std::mt19937_64 random(6);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int n : {1, 2, 7, 8, 9, 33, 130}) {
    const std::size_t order = static_cast<std::size_t>(n);
    std::vector<double> a(order * order);
    for (double& v : a)
      v = uniform(random);
    for (std::size_t j = 0; j < order; j++)
      a[j * order + j] += 2.0;
    for (const int stride : {4, 12, 28}) {
      const std::size_t s = static_cast<std::size_t>(stride);
      std::vector<double> lanes(order * s);
      for (double& v : lanes)
        v = uniform(random);
      std::vector<double> expected = lanes;
      for (std::size_t c = 0; c < s; c++) {
        double* d = expected.data() + c;
        for (std::size_t j = 0; j < order; j++) {
          for (std::size_t i = j + 1; i < order; i++)
            d[i * s] = d[i * s] - a[j * order + i] * d[j * s];
        }
        for (std::size_t j = order; j-- > 0;) {
          d[j * s] = d[j * s] / a[j * order + j];
          for (std::size_t i = 0; i < j; i++)
            d[i * s] = d[i * s] - a[j * order + i] * d[j * s];
        }
      }
      for (DenseKernel kernel : available_kernels()) {
        std::vector<double> x = lanes;
        DenseUnitLowerUpperSolveLanesWith(kernel, a.data(), n, x.data(), stride);
        for (std::size_t e = 0; e < x.size(); e++) {
          ASSERT_TRUE(same_bits(expected[e], x[e]))
              << "order " << n << ", stride " << stride << ", " << kernel_name(kernel)
              << " kernel: row " << e / s << " lane " << e % s;
        }
      }
    }
  }
}
