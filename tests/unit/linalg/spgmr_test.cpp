// spgmr_test.cpp — GMRES and its building blocks on small systems with known solutions: exact
// convergence in n iterations, stagnation, a reduced residual whose estimate is the true one,
// every preconditioning side with both Gram-Schmidt kinds, and the failure statuses.
#include "linalg/spgmr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/vector.h"
#include "linalg/iterative.h"
#include "support/zarn_test_support.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kSolutionTol = 1e-10;  // exact solutions of well-conditioned systems

// A dense n x n operator for the tests, row-major, with an optional failure to report.
struct DenseOperator {
  int n;
  std::vector<double> a;
  int fail_with = 0;
  double at(int i, int j) const { return a[static_cast<size_t>(i * n + j)]; }
};

int dense_times(void* data, const Vector* v, Vector* z) {
  const DenseOperator* op = static_cast<const DenseOperator*>(data);
  if (op->fail_with != 0)
    return op->fail_with;
  for (int i = 0; i < op->n; i++) {
    double sum = 0.0;
    for (int j = 0; j < op->n; j++)
      sum += op->at(i, j) * v->data[j];
    z->data[i] = sum;
  }
  return 0;
}

// Preconditioner: division by the diagonal of the operator, on either side; counts its calls
// per side and can fail.
struct JacobiPreconditioner {
  const DenseOperator* op;
  int calls[3] = {0, 0, 0};
  int fail_with = 0;
};

int jacobi_solve(void* data, const Vector* r, Vector* z, int side) {
  JacobiPreconditioner* p = static_cast<JacobiPreconditioner*>(data);
  p->calls[side] += 1;
  if (p->fail_with != 0)
    return p->fail_with;
  for (int i = 0; i < p->op->n; i++)
    z->data[i] = r->data[i] / p->op->at(i, i);
  return 0;
}

// A nonsymmetric, diagonally dominant operator with a wide spread of diagonal entries, so that
// the scalings and the Jacobi preconditioner matter.
DenseOperator spread_operator(int n) {
  DenseOperator op{n, std::vector<double>(static_cast<size_t>(n * n), 0.0)};
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      op.a[static_cast<size_t>(i * n + j)] = 0.3 * std::sin(1.0 + i + 2.0 * j);
    op.a[static_cast<size_t>(i * n + i)] = std::pow(10.0, i % 4) * (2.0 + i);
  }
  return op;
}

std::vector<double> residual_of(const DenseOperator& op, const Vector* b, const Vector* x) {
  std::vector<double> r(static_cast<size_t>(op.n));
  for (int i = 0; i < op.n; i++) {
    double sum = b->data[i];
    for (int j = 0; j < op.n; j++)
      sum -= op.at(i, j) * x->data[j];
    r[static_cast<size_t>(i)] = sum;
  }
  return r;
}

class Workspace {
 public:
  Workspace(int n, int m) : ws_(SpgmrCreate(n, m, nullptr)) {}
  ~Workspace() { SpgmrDestroy(ws_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  SpgmrWorkspace* get() const { return ws_; }

 private:
  SpgmrWorkspace* ws_;
};

}  // namespace

// Every preconditioning side with both Gram-Schmidt kinds and nonuniform scalings solves an 8x8
// system to its known solution within 8 iterations, and calls the preconditioner on the sides
// asked for only: the left once per iteration plus once for b, the right once per iteration
// plus once for the solution.
TEST(Spgmr, AllPreconditioningSidesAndGramSchmidtKindsReachKnownSolution) {
  const int n = 8;
  const DenseOperator op = spread_operator(n);
  OwnedVector x_true(n), b(n), x(n), s1(n), s2(n);
  for (int i = 0; i < n; i++) {
    x_true.get()->data[i] = 1.0 + 0.5 * i - 0.1 * i * i;
    s1.get()->data[i] = 1.0 / (1.0 + i);
    s2.get()->data[i] = 1.0 + 3.0 * i;
  }
  dense_times(const_cast<DenseOperator*>(&op), x_true.get(), b.get());
  struct Case {
    int preconditioning;
    bool left, right;
  };
  const Case cases[] = {{PREC_NONE, false, false},
                        {PREC_LEFT, true, false},
                        {PREC_RIGHT, false, true},
                        {PREC_BOTH, true, true}};
  for (const Case& c : cases) {
    for (int gs : {GS_MODIFIED, GS_CLASSICAL}) {
      Workspace ws(n, n);
      JacobiPreconditioner p{&op};
      double res = -1;
      int iters = -1, psolves = -1;
      const int status = SpgmrSolve(
          ws.get(), b.get(), x.get(), c.preconditioning, gs, 1e-9, s1.get(), s2.get(), dense_times,
          const_cast<DenseOperator*>(&op), jacobi_solve, &p, &res, &iters, &psolves);
      SCOPED_TRACE(testing::Message() << "preconditioning " << c.preconditioning << ", gs " << gs);
      ASSERT_EQ(status, KRYLOV_CONVERGED);
      EXPECT_LE(iters, n);
      EXPECT_LE(res, 1e-9);
      for (int i = 0; i < n; i++)
        EXPECT_NEAR(x[i], x_true[i], 1e-8 * (1.0 + std::fabs(x_true[i]))) << i;
      EXPECT_EQ(p.calls[PREC_SIDE_LEFT], c.left ? iters + 1 : 0);
      EXPECT_EQ(p.calls[PREC_SIDE_RIGHT], c.right ? iters + 1 : 0);
      EXPECT_EQ(psolves, p.calls[PREC_SIDE_LEFT] + p.calls[PREC_SIDE_RIGHT]);
    }
  }
}

// The cyclic shift with b = e_0 is GMRES's worst case: the residual stays at ||b|| for n-1
// iterations and drops to zero at the n-th. So n-1 iterations give "not reduced" (x = 0) and n
// give the exact solution, e_{n-1}.
TEST(Spgmr, CyclicShiftStagnatesThenConvergesExactlyAtN) {
  const int n = 6;
  DenseOperator shift{n, std::vector<double>(static_cast<size_t>(n * n), 0.0)};
  for (int i = 0; i < n; i++)
    shift.a[static_cast<size_t>(((i + 1) % n) * n + i)] = 1.0;  // A e_i = e_{i+1 mod n}
  OwnedVector b(n), x(n);
  b.get()->data[0] = 1.0;
  for (int gs : {GS_MODIFIED, GS_CLASSICAL}) {
    {
      Workspace ws(n, n - 1);
      double res = -1;
      int iters = -1;
      x.get()->data[2] = 7.0;
      EXPECT_EQ(SpgmrSolve(ws.get(), b.get(), x.get(), PREC_NONE, gs, 1e-12, nullptr, nullptr,
                           dense_times, &shift, nullptr, nullptr, &res, &iters, nullptr),
                KRYLOV_NOT_REDUCED);
      EXPECT_EQ(iters, n - 1);
      EXPECT_DOUBLE_EQ(res, 1.0);
      for (int i = 0; i < n; i++)
        EXPECT_EQ(x[i], 0.0) << i;
    }
    Workspace ws(n, n);
    double res = -1;
    int iters = -1;
    EXPECT_EQ(SpgmrSolve(ws.get(), b.get(), x.get(), PREC_NONE, gs, 1e-12, nullptr, nullptr,
                         dense_times, &shift, nullptr, nullptr, &res, &iters, nullptr),
              KRYLOV_CONVERGED);
    EXPECT_EQ(iters, n);
    EXPECT_LE(res, 1e-12);
    for (int i = 0; i < n; i++)
      EXPECT_NEAR(x[i], i == n - 1 ? 1.0 : 0.0, kSolutionTol) << i;
  }
}

// diag(1..n) with b = ones and 2 iterations: the residual falls but not to the tolerance; the
// returned iterate is the minimiser over the 2-dimensional Krylov space, so its true residual
// equals the reported estimate, which lies strictly between 0 and ||b||.
TEST(Spgmr, ReducedResidualReturnsBestIterateWithTrueResidualNorm) {
  const int n = 10;
  DenseOperator diag{n, std::vector<double>(static_cast<size_t>(n * n), 0.0)};
  for (int i = 0; i < n; i++)
    diag.a[static_cast<size_t>(i * n + i)] = 1.0 + i;
  OwnedVector b(n), x(n);
  VecFill(1.0, b.get());
  Workspace ws(n, 2);
  double res = -1;
  int iters = -1;
  ASSERT_EQ(SpgmrSolve(ws.get(), b.get(), x.get(), PREC_NONE, GS_MODIFIED, 1e-8, nullptr, nullptr,
                       dense_times, &diag, nullptr, nullptr, &res, &iters, nullptr),
            KRYLOV_RESIDUAL_REDUCED);
  EXPECT_EQ(iters, 2);
  const std::vector<double> r = residual_of(diag, b.get(), x.get());
  double norm = 0.0;
  for (double ri : r)
    norm += ri * ri;
  norm = std::sqrt(norm);
  EXPECT_GT(res, 1e-8);
  EXPECT_LT(res, std::sqrt(static_cast<double>(n)));
  EXPECT_NEAR(res, norm, 1e3 * kUnitRoundoff * std::sqrt(static_cast<double>(n)));
}

// b an eigenvector: one iteration, an invariant subspace, and the exact solution b/lambda; the
// solution may overwrite b.
TEST(Spgmr, EigenvectorRightSideConvergesInOneIterationInPlace) {
  const int n = 5;
  DenseOperator diag{n, std::vector<double>(static_cast<size_t>(n * n), 0.0)};
  for (int i = 0; i < n; i++)
    diag.a[static_cast<size_t>(i * n + i)] = i == 3 ? 4.0 : 1.0 + i * 10.0;
  OwnedVector b(n);
  b.get()->data[3] = 2.0;
  Workspace ws(n, 5);
  int iters = -1;
  EXPECT_EQ(SpgmrSolve(ws.get(), b.get(), b.get(), PREC_NONE, GS_CLASSICAL, 0.0, nullptr, nullptr,
                       dense_times, &diag, nullptr, nullptr, nullptr, &iters, nullptr),
            KRYLOV_CONVERGED);
  EXPECT_EQ(iters, 1);
  for (int i = 0; i < n; i++)
    EXPECT_EQ(b[i], i == 3 ? 0.5 : 0.0) << i;
}

// The callbacks' results keep their sign: positive is recoverable, negative is not; bad
// arguments are refused before any callback runs; a zero right-hand side is solved by x = 0.
TEST(Spgmr, StatusesOfFailuresAndArguments) {
  const int n = 4;
  DenseOperator op = spread_operator(n);
  JacobiPreconditioner p{&op};
  OwnedVector b(n), x(n);
  VecFill(1.0, b.get());
  Workspace ws(n, 3);
  auto solve = [&](int preconditioning, int gs, KrylovPSolveFn ps) {
    return SpgmrSolve(ws.get(), b.get(), x.get(), preconditioning, gs, 1e-10, nullptr, nullptr,
                      dense_times, &op, ps, &p, nullptr, nullptr, nullptr);
  };
  struct Case {
    const char* why;
    int op_fail, p_fail, preconditioning, gs;
    KrylovPSolveFn ps;
    int expected;
  };
  const Case cases[] = {
      {"operator recoverable", 1, 0, PREC_NONE, GS_MODIFIED, nullptr, KRYLOV_ATIMES_RECOVERABLE},
      {"operator unrecoverable", -1, 0, PREC_NONE, GS_MODIFIED, nullptr, KRYLOV_ATIMES_FAILED},
      {"left recoverable", 0, 2, PREC_LEFT, GS_MODIFIED, jacobi_solve, KRYLOV_PSOLVE_RECOVERABLE},
      {"right unrecoverable", 0, -2, PREC_RIGHT, GS_CLASSICAL, jacobi_solve, KRYLOV_PSOLVE_FAILED},
      {"unknown preconditioning", 0, 0, 4, GS_MODIFIED, jacobi_solve, KRYLOV_BAD_ARGUMENT},
      {"unknown Gram-Schmidt", 0, 0, PREC_NONE, 0, nullptr, KRYLOV_BAD_ARGUMENT},
      {"preconditioning without solve", 0, 0, PREC_BOTH, GS_MODIFIED, nullptr, KRYLOV_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    op.fail_with = c.op_fail;
    p.fail_with = c.p_fail;
    EXPECT_EQ(solve(c.preconditioning, c.gs, c.ps), c.expected) << c.why;
  }
  op.fail_with = 0;
  p.fail_with = 0;
  VecFill(0.0, b.get());
  x.get()->data[1] = 3.0;
  EXPECT_EQ(solve(PREC_BOTH, GS_MODIFIED, jacobi_solve), KRYLOV_CONVERGED);
  for (int i = 0; i < n; i++)
    EXPECT_EQ(x[i], 0.0);
  b.get()->data[0] = NAN;
  EXPECT_EQ(solve(PREC_NONE, GS_MODIFIED, nullptr), KRYLOV_BREAKDOWN);
}

// Nearly dependent vectors: the classical kind with its second pass keeps them orthonormal to
// working precision; the modified kind loses orthogonality in proportion to their condition
// (about 1e7 here), which GMRES tolerates; both coefficient sets reproduce the original vector.
TEST(GramSchmidt, NearlyDependentVectorsStayOrthogonal) {
  const int n = 6;
  const int k = 4;
  for (int kind : {GS_MODIFIED, GS_CLASSICAL}) {
    std::vector<OwnedVector*> owned;
    Vector* v[k + 1];
    for (int i = 0; i <= k; i++) {
      owned.push_back(new OwnedVector(n));
      v[i] = owned.back()->get();
    }
    double rows[k + 1][k];
    double* hes[k + 1];
    for (int i = 0; i <= k; i++)
      hes[i] = rows[i];
    double s[k];
    // Columns of a Hilbert-like matrix, nearly dependent; orthonormalised one after another.
    for (int j = 0; j <= k; j++) {
      for (int i = 0; i < n; i++)
        v[j]->data[i] = 1.0 / (i + j + 1.0);
    }
    std::vector<double> last(v[k]->data, v[k]->data + n);
    for (int j = 0; j <= k; j++) {
      const double norm = j == 0                ? std::sqrt(VecDot(v[0], v[0]))
                          : kind == GS_MODIFIED ? ModifiedGramSchmidt(v, hes, j)
                                                : ClassicalGramSchmidt(v, hes, j, s);
      if (j > 0)
        hes[j][j - 1] = norm;
      VecMulScalar(1.0 / norm, v[j], v[j]);
    }
    for (int i = 0; i <= k; i++) {
      for (int j = 0; j <= k; j++)
        EXPECT_NEAR(VecDot(v[i], v[j]), i == j ? 1.0 : 0.0, kind == GS_CLASSICAL ? 1e-14 : 1e-8)
            << kind << " " << i << j;
    }
    // last = sum_i hes[i][k-1] v[i] for i <= k.
    for (int e = 0; e < n; e++) {
      double sum = 0.0;
      for (int i = 0; i <= k; i++)
        sum += hes[i][k - 1] * v[i]->data[e];
      EXPECT_NEAR(sum, last[static_cast<size_t>(e)], 1e-14) << kind << " element " << e;
    }
    for (OwnedVector* o : owned)
      delete o;
  }
}

// The workspace refuses sizes out of range and reports its doubles.
TEST(Spgmr, WorkspaceSizes) {
  EXPECT_EQ(SpgmrCreate(0, 1, nullptr), nullptr);
  EXPECT_EQ(SpgmrCreate(3, 0, nullptr), nullptr);
  EXPECT_EQ(SpgmrCreate(3, 4, nullptr), nullptr);
  Workspace ws(10, 3);
  ASSERT_NE(ws.get(), nullptr);
  // 5 vectors of 10, a 4 x 3 Hessenberg matrix, 6 rotation entries, 4 + 3 further doubles.
  EXPECT_EQ(ws.get()->real_workspace, 50 + 12 + 6 + 4 + 3);
  SpgmrDestroy(nullptr);
}
