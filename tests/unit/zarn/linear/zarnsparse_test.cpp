// zarnsparse_test.cpp — the sparse linear solver's hooks: the Newton systems it solves on random
// patterns (with and without a dense trailing block, with poor pivots), singular Newton matrices,
// the setup rule, the BDF rescaling, the pattern checks and their messages, the shared analysis,
// and whole integrations against the dense solver.
#include "zarn/linear/zarnsparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
// Backward error allowed for a solve: a modest multiple of the roundoff times the order.
constexpr double kSolveRel = 1e3 * kUnitRoundoff;

// A square matrix J held densely, with the compressed-column pattern of its nonzeros (plus the
// diagonal when asked): f(y) = J y, so the Jacobian is J.
struct SparseProblem {
  int n = 0;
  std::vector<double> dense;  // column-major
  std::vector<int> col_start, row_index;
  int fills = 0;

  double at(int i, int j) const {
    return dense[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(i)];
  }
  void build_pattern(bool with_diagonal) {
    col_start.assign(1, 0);
    row_index.clear();
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++) {
        if (at(i, j) != 0.0 || (with_diagonal && i == j))
          row_index.push_back(i);
      }
      col_start.push_back(static_cast<int>(row_index.size()));
    }
  }
  SparsePattern pattern(const SparseSymbolic* symbolic = nullptr) const {
    return SparsePattern{n, col_start.data(), row_index.data(), symbolic};
  }
};

void problem_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  const SparseProblem* p = static_cast<const SparseProblem*>(data);
  for (int i = 0; i < p->n; i++) {
    double sum = 0.0;
    for (int j = 0; j < p->n; j++)
      sum += p->at(i, j) * y->data[j];
    ydot->data[i] = sum;
  }
}

void problem_jacobian(int, const SparsePattern* pattern, double* values, double, const Vector*,
                      const Vector*, void* data) {
  SparseProblem* p = static_cast<SparseProblem*>(data);
  p->fills++;
  for (int j = 0; j < pattern->n; j++) {
    for (int e = pattern->col_start[j]; e < pattern->col_start[j + 1]; e++) {
      EXPECT_EQ(values[e], 0.0) << "values arrive zeroed";
      values[e] = p->at(pattern->row_index[e], j);
    }
  }
}

void problem_dense_jacobian(int n, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*,
                            Vector*, double, double, void* data, int*, Vector*, Vector*, Vector*) {
  const SparseProblem* p = static_cast<const SparseProblem*>(data);
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      J->cols[j][i] = p->at(i, j);
  }
}

// An integrator with the sparse solver attached and initialised, ready for direct hook calls.
struct SparseFixture {
  SparseProblem* problem;
  SparsePattern pattern;
  OwnedVector y0, fy, t1, t2, t3;
  double rtol = 1e-6, atol = 1e-8;
  int iopt[40] = {};
  double ropt[7] = {};
  void* handle;
  IntegratorState* mem;
  int setup_active = -1;
  int jac_current = -1;
  int init_result;
  CapturedStream messages;

  SparseFixture(SparseProblem* p, const SparseSymbolic* symbolic = nullptr, int lmm = BDF)
      : problem(p),
        pattern(p->pattern(symbolic)),
        y0(p->n),
        fy(p->n),
        t1(p->n),
        t2(p->n),
        t3(p->n) {
    VecFill(1.0, y0.get());
    handle = ZarnMalloc(p->n, problem_rhs, 0.0, y0.get(), lmm, NEWTON, SS, &rtol, &atol, p,
                        messages.get(), FALSE, iopt, ropt, nullptr);
    mem = static_cast<IntegratorState*>(handle);
    ZarnAttachSparse(handle, &pattern, problem_jacobian, p);
    set_gamma(0.1);
    init_result = mem->ls_init(mem, &setup_active);
    if (init_result == 0)
      mem->ls_ready = 1;
  }
  ~SparseFixture() { ZarnRelease(handle); }
  void set_gamma(double gamma) {
    mem->h = gamma;
    mem->gamma = gamma;
    mem->gamma_prev = gamma;
    mem->gamma_ratio = 1.0;
  }
  int setup(int convfail) {
    return mem->ls_setup(mem, convfail, y0.get(), fy.get(), &jac_current, t1.get(), t2.get(),
                         t3.get());
  }
  // Solves (I - gamma J) x = b and returns the largest residual relative to |I - gamma J| |x| +
  // |b| over the rows (the componentwise backward error).
  double solve_backward_error(const std::vector<double>& b) {
    OwnedVector x(problem->n);
    for (int i = 0; i < problem->n; i++)
      x.get()->data[i] = b[static_cast<size_t>(i)];
    EXPECT_EQ(mem->ls_solve(mem, x.get(), y0.get(), fy.get()), 0);
    double worst = 0.0;
    const double gamma = mem->gamma;
    for (int i = 0; i < problem->n; i++) {
      double r = -b[static_cast<size_t>(i)];
      double scale = std::fabs(b[static_cast<size_t>(i)]);
      for (int j = 0; j < problem->n; j++) {
        const double a = (i == j ? 1.0 : 0.0) - gamma * problem->at(i, j);
        r += a * x[j];
        scale += std::fabs(a * x[j]);
      }
      const double e = scale > 0.0 ? std::fabs(r) / scale : std::fabs(r);
      worst = e > worst ? e : worst;
    }
    return worst;
  }
};

// A random matrix of order n: each off-diagonal entry nonzero with the given probability, a few
// dense rows and columns when asked (they make AMD leave a dense trailing block), diagonal
// entries negative (as in kinetics) or, with weak_diagonal, near 1 (so that I - J has a nearly
// zero diagonal).
SparseProblem random_problem(int n, double density, int dense_lines, bool weak_diagonal,
                             unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  SparseProblem p;
  p.n = n;
  p.dense.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  auto set = [&](int i, int j, double v) {
    p.dense[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(i)] = v;
  };
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      const bool line = i < dense_lines || j < dense_lines;
      if (i != j && (line || unit(rng) < density))
        set(i, j, value(rng));
    }
    set(j, j, weak_diagonal ? 1.0 + 1e-9 * value(rng) : -20.0 * unit(rng) - 1.0);
  }
  p.build_pattern(false);
  return p;
}

std::vector<double> random_vector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> b(static_cast<size_t>(n));
  for (double& v : b)
    v = value(rng);
  return b;
}

}  // namespace

// The solves are backward stable on patterns of every shape: purely sparse factors, a small dense
// block (own kernel step by step), a larger one (own kernel by panels), a large one (LAPACK), a
// pattern without its diagonal, a 1x1 problem.
TEST(SparseSolver, SolvesNewtonSystemsOnRandomPatterns) {
  struct Case {
    const char* why;
    int n;
    double density;
    int dense_lines;
    int dense_block;  // expected order of the dense block: 0 none (or a trivial one of order 2
                      // at the end), 1 some, 32 from 32 to 127, 128 at least 128
  };
  const Case cases[] = {
      {"order 1", 1, 0.0, 0, 0},
      {"tridiagonal, no fill", 60, 0.0, 0, 0},
      {"arrow: dense lines give a dense block", 120, 0.02, 6, 1},
      {"fill: a dense block of the own kernel's panel orders", 160, 0.03, 0, 32},
      {"large fill: dense block of LAPACK's order", 500, 0.02, 0, 128},
  };
  unsigned seed = 11;
  for (const Case& c : cases) {
    SparseProblem p = random_problem(c.n, c.density, c.dense_lines, false, seed++);
    if (c.density == 0.0 && c.n > 1) {
      for (int i = 0; i + 1 < c.n; i++) {
        p.dense[static_cast<size_t>(i + 1) * static_cast<size_t>(c.n) + static_cast<size_t>(i)] =
            2.0;
        p.dense[static_cast<size_t>(i) * static_cast<size_t>(c.n) + static_cast<size_t>(i + 1)] =
            0.5;
      }
      p.build_pattern(false);
    }
    SparseFixture f(&p);
    ASSERT_EQ(f.init_result, 0) << c.why << f.messages.text();
    EXPECT_EQ(f.setup_active, 1);
    const int order = f.iopt[SPARSE_DENSE_ORDER];
    if (c.dense_block == 0) {
      EXPECT_LE(order, 2) << c.why;
    } else {
      EXPECT_GE(order, c.dense_block) << c.why;
    }
    if (c.dense_block == 32) {
      EXPECT_LT(order, 128) << c.why;
    }
    for (double gamma : {0.01, 0.3, 10.0}) {
      f.set_gamma(gamma);
      ASSERT_EQ(f.setup(CONVFAIL_NONE), 0) << c.why;
      EXPECT_LE(f.solve_backward_error(random_vector(c.n, seed++)), kSolveRel)
          << c.why << ", gamma " << gamma;
    }
    EXPECT_EQ(f.iopt[SPARSE_FACTORIZATIONS], 3) << c.why;
    EXPECT_EQ(f.iopt[SPARSE_PIVOT_FALLBACKS], 0) << c.why;
    EXPECT_GE(f.iopt[SPARSE_FACTOR_ENTRIES], p.col_start[static_cast<size_t>(c.n)]) << c.why;
  }
}

// Diagonal pivots that are zero or tiny against their column send the setup to the row-pivoting
// factorisation; its solves are as good, and the next setup with sound pivots goes back.
TEST(SparseSolver, PoorPivotsFallBackToRowPivoting) {
  // I - gamma J = a cyclic permutation at gamma = 1: every diagonal entry is zero.
  SparseProblem cyclic;
  cyclic.n = 5;
  cyclic.dense.assign(25, 0.0);
  for (int i = 0; i < 5; i++) {
    cyclic.dense[static_cast<size_t>(i) * 5 + static_cast<size_t>(i)] = 1.0;
    cyclic.dense[static_cast<size_t>((i + 1) % 5) * 5 + static_cast<size_t>(i)] = -1.0;
  }
  cyclic.build_pattern(false);
  SparseProblem weak = random_problem(40, 0.1, 0, true, 5);
  for (SparseProblem* p : {&cyclic, &weak}) {
    SparseFixture f(p);
    ASSERT_EQ(f.init_result, 0) << f.messages.text();
    f.set_gamma(1.0);
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    EXPECT_EQ(f.iopt[SPARSE_PIVOT_FALLBACKS], 1);
    EXPECT_LE(f.solve_backward_error(random_vector(p->n, 3)), kSolveRel);
    if (p == &cyclic) {
      f.set_gamma(0.25);  // diagonal 0.75, off-diagonal 0.25: sound pivots again
      ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
      EXPECT_EQ(f.iopt[SPARSE_PIVOT_FALLBACKS], 1);
      EXPECT_EQ(f.iopt[SPARSE_FACTORIZATIONS], 2);
      EXPECT_LE(f.solve_backward_error(random_vector(p->n, 4)), kSolveRel);
    }
  }
}

// A singular Newton matrix is a recoverable failure (1), found in the sparse part (through the
// row-pivoting factorisation) or in the dense block; a later setup with another gamma succeeds.
TEST(SparseSolver, SingularNewtonMatrixIsRecoverable) {
  // J = I / gamma: I - gamma J = 0 at gamma = 0.5.
  SparseProblem scaled_identity;
  scaled_identity.n = 4;
  scaled_identity.dense.assign(16, 0.0);
  for (int i = 0; i < 4; i++)
    scaled_identity.dense[static_cast<size_t>(i) * 4 + static_cast<size_t>(i)] = 2.0;
  scaled_identity.build_pattern(false);
  // A dense block whose Schur complement is singular: two equal dense rows of I - gamma J.
  SparseProblem arrow = random_problem(60, 0.0, 4, false, 9);
  for (int j = 0; j < 60; j++) {
    const double a0 = (j == 0 ? 1.0 : 0.0) - 0.5 * arrow.at(0, j);
    const double target = (j == 1 ? 1.0 : 0.0) - a0;  // row 1 of I - 0.5 J equals row 0
    arrow.dense[static_cast<size_t>(j) * 60 + 1] = target / 0.5;
  }
  arrow.build_pattern(false);
  for (SparseProblem* p : {&scaled_identity, &arrow}) {
    SparseFixture f(p);
    ASSERT_EQ(f.init_result, 0) << f.messages.text();
    f.set_gamma(0.5);
    EXPECT_EQ(f.setup(CONVFAIL_NONE), 1);
    f.set_gamma(0.3);
    EXPECT_EQ(f.setup(CONVFAIL_NONE), 0);
    EXPECT_LE(f.solve_backward_error(random_vector(p->n, 8)), kSolveRel);
  }
}

// The setup rule is the dense solver's: fresh J on the first step, when more than 50 steps old,
// after a bad-Jacobian failure with a small gamma change, and after any other failure.
TEST(SparseSolver, SetupRuleDecidesWhenJIsEvaluated) {
  struct Case {
    const char* why;
    int step_count, convfail;
    double gamma_ratio;
    bool fresh;
  };
  const Case cases[] = {
      {"50 steps old: reused", 50, CONVFAIL_NONE, 1.0, false},
      {"51 steps old: fresh", 51, CONVFAIL_NONE, 1.0, true},
      {"bad J, gamma ratio 1.1: fresh", 12, CONVFAIL_BAD_JACOBIAN, 1.1, true},
      {"bad J, gamma ratio 1.25: reused", 12, CONVFAIL_BAD_JACOBIAN, 1.25, false},
      {"bad J, gamma ratio 0.7: reused", 12, CONVFAIL_BAD_JACOBIAN, 0.7, false},
      {"other failure: fresh", 12, CONVFAIL_OTHER, 3.0, true},
  };
  SparseProblem p = random_problem(30, 0.1, 0, false, 21);
  for (const Case& c : cases) {
    SparseFixture f(&p);
    ASSERT_EQ(f.init_result, 0);
    p.fills = 0;
    f.mem->step_count = 0;
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);  // the first setup always evaluates J (jac_step 0)
    EXPECT_EQ(f.jac_current, 1);
    EXPECT_EQ(f.iopt[SPARSE_JAC_EVALS], 1);
    f.mem->step_count = c.step_count;
    f.mem->gamma = f.mem->gamma_prev * c.gamma_ratio;
    ASSERT_EQ(f.setup(c.convfail), 0) << c.why;
    EXPECT_EQ(f.jac_current, c.fresh ? 1 : 0) << c.why;
    EXPECT_EQ(p.fills, c.fresh ? 2 : 1) << c.why;
    EXPECT_EQ(f.iopt[SPARSE_JAC_EVALS], c.fresh ? 2 : 1) << c.why;
    // Reused or fresh, the factors are those of I - gamma J at the new gamma.
    EXPECT_LE(f.solve_backward_error(random_vector(30, 2)), kSolveRel) << c.why;
  }
}

// For BDF a change of gamma since the setup scales the solution by 2 / (1 + gamma_ratio); not
// for Adams.
TEST(SparseSolver, SolveRescalesForBdf) {
  SparseProblem p = random_problem(10, 0.2, 0, false, 4);
  for (int lmm : {BDF, ADAMS}) {
    SparseFixture f(&p, nullptr, lmm);
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    OwnedVector plain(10), scaled(10);
    for (int i = 0; i < 10; i++)
      plain.get()->data[i] = scaled.get()->data[i] = 1.0 + i;
    f.mem->ls_solve(f.mem, plain.get(), nullptr, nullptr);
    f.mem->gamma_ratio = 3.0;
    f.mem->ls_solve(f.mem, scaled.get(), nullptr, nullptr);
    for (int i = 0; i < 10; i++)
      EXPECT_EQ(scaled[i], lmm == BDF ? plain[i] * 0.5 : plain[i]) << i;
  }
}

// Every fault of the pattern is reported by the first Zarn call's initialisation with one message.
TEST(SparseSolver, InitReportsEveryFaultOfThePattern) {
  SparseProblem p = random_problem(4, 0.5, 0, false, 1);
  p.build_pattern(true);
  const std::vector<int> good_starts = p.col_start;
  const std::vector<int> good_rows = p.row_index;
  SparseProblem other = random_problem(4, 0.0, 0, false, 2);
  other.build_pattern(true);
  const SparsePattern other_pattern = other.pattern();
  SparseSymbolic* other_analysis = SparseAnalyse(&other_pattern, nullptr);
  ASSERT_NE(other_analysis, nullptr);
  struct Case {
    const char* why;
    int n;
    std::vector<int> starts, rows;
    bool no_pattern, no_jac;
    const SparseSymbolic* symbolic;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no pattern", 4, good_starts, good_rows, true, false, nullptr,
       "ZarnSparseInit-- pattern=NULL illegal.\n\n"},
      {"no Jacobian routine", 4, good_starts, good_rows, false, true, nullptr,
       "ZarnSparseInit-- jac=NULL illegal.\n\n"},
      {"order 0", 0, good_starts, good_rows, false, false, nullptr,
       "ZarnSparseInit-- The pattern has order 0 or lacks its arrays.\n\n"},
      {"order differs from N", 3, good_starts, good_rows, false, false, nullptr,
       "ZarnSparseInit-- The pattern has order 3, the problem N=4.\n\n"},
      {"first start not 0",
       4,
       {1, 2, 3, 4, 5},
       {0, 1, 2, 3, 0},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- The pattern's column starts must begin at 0 and not decrease (column "
       "0).\n\n"},
      {"decreasing starts",
       4,
       {0, 2, 1, 3, 4},
       {0, 1, 2, 3},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- The pattern's column starts must begin at 0 and not decrease (column "
       "1).\n\n"},
      {"row out of range",
       4,
       {0, 1, 2, 3, 4},
       {0, 1, 4, 3},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- Column 2 of the pattern has a row index out of range or out of "
       "order.\n\n"},
      {"negative row",
       4,
       {0, 1, 2, 3, 4},
       {0, -1, 2, 3},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- Column 1 of the pattern has a row index out of range or out of "
       "order.\n\n"},
      {"rows out of order",
       4,
       {0, 1, 3, 4, 5},
       {0, 2, 1, 2, 3},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- Column 1 of the pattern has a row index out of range or out of "
       "order.\n\n"},
      {"repeated row",
       4,
       {0, 1, 3, 4, 5},
       {0, 1, 1, 2, 3},
       false,
       false,
       nullptr,
       "ZarnSparseInit-- Column 1 of the pattern has a row index out of range or out of "
       "order.\n\n"},
      {"analysis of another pattern", 4, good_starts, good_rows, false, false, other_analysis,
       "ZarnSparseInit-- The symbolic analysis given belongs to another pattern.\n\n"},
  };
  for (const Case& c : cases) {
    OwnedVector y0{1.0, 1.0, 1.0, 1.0};
    double rtol = 1e-6, atol = 1e-8;
    CapturedStream messages;
    void* handle = ZarnMalloc(4, problem_rhs, 0.0, y0.get(), BDF, NEWTON, SS, &rtol, &atol, &p,
                              messages.get(), FALSE, nullptr, nullptr, nullptr);
    IntegratorState* mem = static_cast<IntegratorState*>(handle);
    const SparsePattern pattern{c.n, c.starts.data(), c.rows.data(), c.symbolic};
    ZarnAttachSparse(handle, c.no_pattern ? nullptr : &pattern,
                     c.no_jac ? nullptr : problem_jacobian, &p);
    int setup_active = -1;
    EXPECT_EQ(mem->ls_init(mem, &setup_active), -1) << c.why;
    EXPECT_EQ(messages.text(), c.message) << c.why;
    ZarnRelease(handle);
  }
  SparseSymbolicDestroy(other_analysis);
}

// An analysis made once serves several integrators, with the results of each one's own analysis;
// SparseAnalyse refuses a faulty pattern with the reason.
TEST(SparseSolver, SharedAnalysisServesEveryIntegrator) {
  SparseProblem p = random_problem(150, 0.02, 3, false, 31);
  const SparsePattern plain = p.pattern();
  int status = -1;
  SparseSymbolic* shared = SparseAnalyse(&plain, &status);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(status, SPARSE_PATTERN_OK);
  const std::vector<double> b = random_vector(150, 6);
  std::vector<double> solutions[3];
  for (int k = 0; k < 3; k++) {
    SparseFixture f(&p, k < 2 ? shared : nullptr);
    ASSERT_EQ(f.init_result, 0) << f.messages.text();
    EXPECT_EQ(f.iopt[SPARSE_DENSE_ORDER], SparseSymbolicDenseOrder(shared));
    EXPECT_EQ(f.iopt[SPARSE_FACTOR_ENTRIES], SparseSymbolicFactorEntries(shared));
    ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
    OwnedVector x(150);
    for (int i = 0; i < 150; i++)
      x.get()->data[i] = b[static_cast<size_t>(i)];
    f.mem->ls_solve(f.mem, x.get(), nullptr, nullptr);
    for (int i = 0; i < 150; i++)
      solutions[k].push_back(x[i]);
  }
  EXPECT_EQ(solutions[0], solutions[1]);
  EXPECT_EQ(solutions[0], solutions[2]);
  SparseSymbolicDestroy(shared);

  const int starts[] = {0, 1, 1};
  const int rows[] = {5};
  const SparsePattern bad{2, starts, rows, nullptr};
  int bad_column = -1;
  EXPECT_EQ(SparsePatternCheck(&bad, &bad_column), SPARSE_PATTERN_BAD_ROWS);
  EXPECT_EQ(bad_column, 0);
  EXPECT_EQ(SparseAnalyse(&bad, &status), nullptr);
  EXPECT_EQ(status, SPARSE_PATTERN_BAD_ROWS);
}

// Whole integrations of a stiff linear system agree with the dense solver within the tolerance,
// with sensible counters: one factorisation per setup, J evaluated at most once per setup and at
// least once, no fall-backs on these sound pivots.
TEST(SparseSolver, IntegrationsAgreeWithTheDenseSolver) {
  for (unsigned seed : {41u, 42u, 43u}) {
    SparseProblem p = random_problem(60, 0.05, 0, false, seed);
    // A stiff system, stable by diagonal dominance: the diagonal scaled up by decades.
    for (int i = 0; i < 60; i++)
      p.dense[static_cast<size_t>(i) * 61] *= std::pow(10.0, i % 4) + 60.0;
    const SparsePattern pattern = p.pattern();
    std::vector<double> results[2];
    int iopt[2][40] = {};
    for (int which = 0; which < 2; which++) {
      OwnedVector y(60);
      VecFill(1.0, y.get());
      double rtol = 1e-7, atol = 1e-10;
      double ropt[7] = {};
      iopt[which][STEP_LIMIT] = 20000;
      void* handle = ZarnMalloc(60, problem_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &p,
                                nullptr, TRUE, iopt[which], ropt, nullptr);
      if (which == 0)
        ZarnAttachSparse(handle, &pattern, problem_jacobian, &p);
      else
        ZarnAttachDense(handle, problem_dense_jacobian, &p);
      double t = 0.0;
      for (double tout : {0.01, 0.1, 1.0}) {
        ASSERT_EQ(Zarn(handle, tout, y.get(), &t, NORMAL), RESULT_OK);
        for (int i = 0; i < 60; i++)
          results[which].push_back(y[i]);
      }
      ZarnRelease(handle);
    }
    for (size_t k = 0; k < results[0].size(); k++) {
      const double scale = std::fabs(results[1][k]) + 1e-6;
      EXPECT_LE(std::fabs(results[0][k] - results[1][k]), 1e-4 * scale)
          << "seed " << seed << " " << k;
    }
    const int* sparse = iopt[0];
    EXPECT_GT(sparse[STEPS], 0);
    EXPECT_EQ(sparse[SPARSE_FACTORIZATIONS], sparse[SETUPS]);
    EXPECT_GE(sparse[SPARSE_JAC_EVALS], 1);
    EXPECT_LE(sparse[SPARSE_JAC_EVALS], sparse[SETUPS]);
    EXPECT_EQ(sparse[SPARSE_PIVOT_FALLBACKS], 0);
    EXPECT_NEAR(sparse[STEPS], iopt[1][STEPS], 0.2 * iopt[1][STEPS]);
  }
}

// A Jacobian that is identically zero (no reaction couples anything: y' = f(t) only) has an
// empty pattern; the Newton matrix is then I, and the integration is exact for f = 0.
TEST(SparseSolver, AnEmptyPatternIsTheIdentityNewtonMatrix) {
  SparseProblem p;
  p.n = 3;
  p.dense.assign(9, 0.0);
  p.build_pattern(false);
  ASSERT_EQ(p.row_index.size(), 0u);
  const SparsePattern pattern = p.pattern();
  OwnedVector y(3);
  for (int i = 0; i < 3; i++)
    y.get()->data[i] = 1.0 + i;
  double rtol = 1e-8, atol = 1e-12;
  void* handle = ZarnMalloc(3, problem_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &p,
                            nullptr, FALSE, nullptr, nullptr, nullptr);
  ZarnAttachSparse(handle, &pattern, problem_jacobian, &p);
  double t = 0.0;
  ASSERT_EQ(Zarn(handle, 10.0, y.get(), &t, NORMAL), RESULT_OK);
  EXPECT_EQ(t, 10.0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(y[i], 1.0 + i);
  ZarnRelease(handle);
}

// Attaching a second solver before the first Zarn call releases the first (the sanitizer build's
// leak checker sees a record that stays); the second is the one that integrates.
TEST(SparseSolver, ASecondAttachReleasesTheFirst) {
  SparseProblem p = random_problem(8, 0.3, 0, true, 7u);
  const SparsePattern pattern = p.pattern();
  OwnedVector y(8);
  VecFill(1.0, y.get());
  double rtol = 1e-6, atol = 1e-10;
  void* handle = ZarnMalloc(8, problem_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &p,
                            nullptr, FALSE, nullptr, nullptr, nullptr);
  ZarnAttachSparse(handle, &pattern, problem_jacobian, &p);
  ZarnAttachDense(handle, problem_dense_jacobian, &p);
  ZarnAttachSparse(handle, &pattern, problem_jacobian, &p);
  double t = 0.0;
  ASSERT_EQ(Zarn(handle, 0.1, y.get(), &t, NORMAL), RESULT_OK);
  EXPECT_GT(p.fills, 0) << "the sparse Jacobian of the last attach was not used";
  ZarnRelease(handle);
}

TEST(SparseSolver, AttachToNullHandleIsIgnored) {
  ZarnAttachSparse(nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The sparse preconditioner of a problem's J on its own analysis, released with the record.
struct PreconditionerOf {
  SparseSymbolic* analysis = nullptr;
  SparsePreconditioner* pre = nullptr;
  explicit PreconditionerOf(SparseProblem* p) {
    const SparsePattern plain = p->pattern();
    analysis = SparseAnalyse(&plain, nullptr);
    if (analysis == nullptr)
      return;
    const SparsePattern pattern = p->pattern(analysis);
    pre = SparsePreconditionerCreate(&pattern, problem_jacobian, p);
  }
  ~PreconditionerOf() {
    SparsePreconditionerDestroy(pre);
    SparseSymbolicDestroy(analysis);
  }
  PreconditionerOf(const PreconditionerOf&) = delete;
  PreconditionerOf& operator=(const PreconditionerOf&) = delete;
};

}  // namespace

// The sparse preconditioner of the Krylov solver keeps its factors while the Jacobian data may be
// reused (whatever gamma has become) and evaluates J and factors afresh when they may not; its
// solve applies (I - gamma J)^-1 for the gamma of its last factorisation; a singular matrix is a
// recoverable failure, a missing preconditioner an unrecoverable one.
TEST(SparsePreconditioner, KeepsFactorsUntilToldToRefresh) {
  SparseProblem p = random_problem(50, 0.05, 3, false, 77);
  const PreconditionerOf made(&p);
  ASSERT_NE(made.pre, nullptr);
  SparsePreconditioner* pre = made.pre;
  OwnedVector y(50), fy(50), r(50), z(50);
  PrecondSetupInput in{};
  in.N = 50;
  in.y = y.get();
  in.fy = fy.get();
  PrecondSolveInput solve_in{};
  solve_in.N = 50;
  const std::vector<double> b = random_vector(50, 12);
  for (int i = 0; i < 50; i++)
    r.get()->data[i] = b[static_cast<size_t>(i)];
  // Residual of (I - gamma J) z = b, largest component relative to the largest of b.
  auto residual = [&](double gamma) {
    double worst = 0.0;
    for (int i = 0; i < 50; i++) {
      double ri = -b[static_cast<size_t>(i)];
      for (int j = 0; j < 50; j++)
        ri += ((i == j ? 1.0 : 0.0) - gamma * p.at(i, j)) * z[j];
      worst = std::fabs(ri) > worst ? std::fabs(ri) : worst;
    }
    return worst;
  };
  struct Step {
    const char* why;
    int jok;
    double gamma;
    bool refreshed;
    double factored_gamma;  // the gamma the factors belong to afterwards
  };
  const Step steps[] = {
      {"first set-up, data may be reused but none exist", 1, 0.2, true, 0.2},
      {"reuse allowed, new gamma: factors kept", 1, 0.3, false, 0.2},
      {"reuse refused: fresh J and factors for the new gamma", 0, 0.3, true, 0.3},
  };
  int jac_evals = 0, factorizations = 0;
  for (const Step& step : steps) {
    in.jok = step.jok;
    in.gamma = step.gamma;
    int jcur = -1;
    const int fills_before = p.fills;
    ASSERT_EQ(sparse_precond_setup(&in, &jcur, pre), 0) << step.why;
    EXPECT_EQ(jcur, step.refreshed ? 1 : 0) << step.why;
    EXPECT_EQ(p.fills - fills_before, step.refreshed ? 1 : 0) << step.why;
    solve_in.gamma = step.gamma;
    ASSERT_EQ(sparse_precond_solve(&solve_in, r.get(), z.get(), pre), 0) << step.why;
    EXPECT_LE(residual(step.factored_gamma), 1e-12) << step.why;
  }
  SparsePreconditionerCounts(pre, &jac_evals, &factorizations);
  EXPECT_EQ(jac_evals, 2);
  EXPECT_EQ(factorizations, 2);
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(r[i], b[static_cast<size_t>(i)]) << "r unchanged";

  // Singular I - gamma J (J = 2 I at gamma 0.5), and no preconditioner at all (its creation
  // failed).
  SparseProblem identity;
  identity.n = 3;
  identity.dense = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  identity.build_pattern(false);
  const SparsePattern identity_plain = identity.pattern();
  SparseSymbolic* identity_analysis = SparseAnalyse(&identity_plain, nullptr);
  const SparsePattern identity_pattern = identity.pattern(identity_analysis);
  SparsePreconditioner* singular =
      SparsePreconditionerCreate(&identity_pattern, problem_jacobian, &identity);
  OwnedVector y3(3), r3(3), z3(3);
  in.N = 3;
  in.y = y3.get();
  in.fy = y3.get();
  in.jok = 0;
  in.gamma = 0.5;
  int jcur = -1;
  EXPECT_EQ(sparse_precond_setup(&in, &jcur, singular), 1);
  EXPECT_EQ(sparse_precond_solve(&solve_in, r3.get(), z3.get(), singular), 1);
  EXPECT_EQ(sparse_precond_setup(&in, &jcur, nullptr), -1);
  EXPECT_EQ(sparse_precond_solve(&solve_in, r3.get(), z3.get(), nullptr), -1);
  SparsePreconditionerDestroy(singular);
  SparseSymbolicDestroy(identity_analysis);
}

namespace {

// count right-hand sides of order n in lanes of stride, lane c from random_vector(n, seed + c),
// the padding lanes 0.0.
std::vector<double> random_lanes(int n, int count, int stride, unsigned seed) {
  std::vector<double> lanes(static_cast<size_t>(n) * static_cast<size_t>(stride), 0.0);
  for (int c = 0; c < count; c++) {
    const std::vector<double> b = random_vector(n, seed + static_cast<unsigned>(c));
    for (int i = 0; i < n; i++)
      lanes[static_cast<size_t>(i) * static_cast<size_t>(stride) + static_cast<size_t>(c)] =
          b[static_cast<size_t>(i)];
  }
  return lanes;
}

}  // namespace

// The lanes solve gives every lane the bits of the solve of that lane alone, the BDF rescaling
// included: with factors of the own elimination (a dense block among them) and with those of the
// row-pivoting fall-back.
TEST(SparseSolver, LanesSolveGivesEachLaneItsOwnSolve) {
  SparseProblem blocky = random_problem(40, 0.08, 4, false, 31);
  SparseProblem weak = random_problem(40, 0.1, 0, true, 5);
  for (SparseProblem* p : {&blocky, &weak}) {
    for (double gamma_ratio : {1.0, 3.0}) {
      SparseFixture f(p);
      ASSERT_EQ(f.init_result, 0) << f.messages.text();
      f.set_gamma(p == &weak ? 1.0 : 0.1);
      ASSERT_EQ(f.setup(CONVFAIL_NONE), 0);
      EXPECT_EQ(f.iopt[SPARSE_PIVOT_FALLBACKS], p == &weak ? 1 : 0);
      f.mem->gamma_ratio = gamma_ratio;
      ASSERT_NE(f.mem->ls_solve_lanes, nullptr);
      constexpr int kCount = 6, kStride = 8;
      const int n = p->n;
      std::vector<double> lanes = random_lanes(n, kCount, kStride, 40);
      std::vector<double> work(lanes.size());
      ASSERT_EQ(f.mem->ls_solve_lanes(f.mem, lanes.data(), kCount, kStride, work.data()), 0);
      for (int c = 0; c < kCount; c++) {
        const std::vector<double> b = random_vector(n, 40 + static_cast<unsigned>(c));
        OwnedVector x(n);
        for (int i = 0; i < n; i++)
          x.get()->data[i] = b[static_cast<size_t>(i)];
        ASSERT_EQ(f.mem->ls_solve(f.mem, x.get(), nullptr, nullptr), 0);
        for (int i = 0; i < n; i++) {
          EXPECT_EQ(lanes[static_cast<size_t>(i * kStride + c)], x[i])
              << "lane " << c << ", row " << i << ", gamma ratio " << gamma_ratio;
        }
      }
    }
  }
}

// The preconditioner's lanes solve is P^-1 on every lane, corrected for a change of gamma since
// its set-up by 2 / (1 + gamma / gamma_setup).
TEST(SparsePreconditioner, LanesSolveIsTheFactorsSolveCorrectedForGamma) {
  SparseProblem p = random_problem(30, 0.1, 2, false, 9);
  const PreconditionerOf made(&p);
  ASSERT_NE(made.pre, nullptr);
  SparsePreconditioner* pre = made.pre;
  OwnedVector y(30), fy(30), z(30);
  PrecondSetupInput in{};
  in.N = 30;
  in.y = y.get();
  in.fy = fy.get();
  in.gamma = 0.2;
  int jcur = 0;
  PrecondSolveInput solve_in{};
  solve_in.N = 30;
  constexpr int kCount = 3, kStride = 4;
  std::vector<double> work(static_cast<size_t>(30 * kStride));
  // Before any set-up there are no factors: recoverable.
  std::vector<double> lanes = random_lanes(30, kCount, kStride, 60);
  solve_in.gamma = 0.2;
  EXPECT_EQ(sparse_precond_solve_lanes(&solve_in, lanes.data(), kCount, kStride, work.data(), pre),
            1);
  ASSERT_EQ(sparse_precond_setup(&in, &jcur, pre), 0);
  for (double gamma : {0.2, 0.6}) {
    solve_in.gamma = gamma;
    lanes = random_lanes(30, kCount, kStride, 60);
    ASSERT_EQ(
        sparse_precond_solve_lanes(&solve_in, lanes.data(), kCount, kStride, work.data(), pre), 0);
    const double factor = gamma == 0.2 ? 1.0 : 2.0 / (1.0 + 0.6 / 0.2);
    for (int c = 0; c < kCount; c++) {
      const std::vector<double> b = random_vector(30, 60 + static_cast<unsigned>(c));
      OwnedVector r(30);
      for (int i = 0; i < 30; i++)
        r.get()->data[i] = b[static_cast<size_t>(i)];
      ASSERT_EQ(sparse_precond_solve(&solve_in, r.get(), z.get(), pre), 0);
      for (int i = 0; i < 30; i++)
        EXPECT_EQ(lanes[static_cast<size_t>(i * kStride + c)], factor * z[i])
            << "lane " << c << ", row " << i << ", gamma " << gamma;
    }
  }
}
