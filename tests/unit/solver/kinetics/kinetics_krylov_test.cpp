// kinetics_krylov_test.cpp — the mechanism's callbacks for the Krylov solver: J*v and the Jacobi
// preconditioner agree with the analytic Jacobian at the state they are given, whatever state the
// right-hand side last left in the context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "linalg/dense.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "zarn/linear/zarnspgmr.h"

namespace {

constexpr double kRoundoffRel = 1e-13;  // sums of a few products, in another order

// Repeated entries, a catalyst, a reaction without products, a product that is also a reactant.
const std::vector<std::string> kLines = {"0.04 A --> B",        "3e7 B + B --> B + C",
                                         "1e4 B + C --> A + C", "2.5 A + A + D --> E",
                                         "0.7 E --> A + A + D", "5.0 D -->"};

struct Vectors {
  std::vector<Vector*> owned;
  Vector* make(int n) {
    owned.push_back(VecCreate(n, nullptr));
    return owned.back();
  }
  ~Vectors() {
    for (Vector* v : owned)
      VecDestroy(v);
  }
};

// The mechanism of kLines compiled, a context for it, a state y with its analytic Jacobian J,
// and afterwards another state left in the context by a last right-hand side.
struct AtState {
  int n;
  KineticsContext context;
  Vectors vs;
  Vector* y;
  Vector* fy;
  SquareMatrix* J;
  AtState() {
    build_mechanism_from_lines(kLines);
    compile_mechanism();
    n = problem.species_count;
    kinetics_context_init(&context, false);
    y = vs.make(n);
    fy = vs.make(n);
    Vector* other = vs.make(n);
    for (int k = 0; k < n; k++) {
      y->data[k] = 0.3 + 0.2 * k;
      other->data[k] = 5.0 - k;
    }
    J = MatrixCreate(n);
    kinetics_rhs(n, 0.0, y, fy, &context);
    kinetics_jacobian(n, J, kinetics_rhs, &context, 0.0, y, fy, nullptr, 0.0, 0.0, &context,
                      nullptr, nullptr, nullptr, nullptr);
    kinetics_rhs(n, 0.0, other, fy, &context);  // the context now holds another state
  }
  ~AtState() {
    MatrixDestroy(J);
    reset_run_state();
  }
};

}  // namespace

// J*v equals the analytic Jacobian times v at the state passed in, also after the right-hand
// side was last evaluated elsewhere (as a difference quotient or the next iterate would do).
TEST(KineticsKrylov, JtimesIsTheJacobianTimesVAtTheGivenState) {
  AtState s;
  const int n = s.n;
  Vector* v = s.vs.make(n);
  Vector* jv = s.vs.make(n);
  for (int trial = 0; trial < 3; trial++) {
    for (int k = 0; k < n; k++)
      v->data[k] = std::cos(1.0 + trial * 3.0 + k * 1.7);
    ASSERT_EQ(kinetics_jtimes(n, v, jv, 0.0, s.y, s.fy, &s.context, nullptr), 0);
    for (int i = 0; i < n; i++) {
      double expected = 0.0, scale = 0.0;
      for (int j = 0; j < n; j++) {
        expected += s.J->cols[j][i] * v->data[j];
        scale += std::fabs(s.J->cols[j][i] * v->data[j]);
      }
      EXPECT_NEAR(jv->data[i], expected, kRoundoffRel * scale) << "row " << i;
    }
  }
}

// The set-up takes the diagonal of J at the predicted solution it is given and reports fresh
// data; the solve divides by 1 - gamma*J(i, i) with the gamma it is told, and a zero divisor is
// a recoverable failure.
TEST(KineticsKrylov, JacobiPreconditionerUsesTheDiagonalAtTheGivenState) {
  AtState s;
  const int n = s.n;
  Vector* r = s.vs.make(n);
  Vector* z = s.vs.make(n);
  for (int k = 0; k < n; k++)
    r->data[k] = 1.0 + k;
  PrecondSetupInput setup{};
  setup.N = n;
  setup.y = s.y;
  setup.jok = 1;
  setup.gamma = 0.01;
  int jcur = 0;
  ASSERT_EQ(kinetics_jacobi_setup(&setup, &jcur, &s.context), 0);
  EXPECT_EQ(jcur, 1);
  PrecondSolveInput solve{};
  solve.N = n;
  solve.gamma = 0.5;  // not the set-up's gamma: the solve uses its own
  solve.side = PREC_SIDE_RIGHT;
  ASSERT_EQ(kinetics_jacobi_solve(&solve, r, z, &s.context), 0);
  for (int i = 0; i < n; i++) {
    const double expected = r->data[i] / (1.0 - 0.5 * s.J->cols[i][i]);
    EXPECT_NEAR(z->data[i], expected, kRoundoffRel * std::fabs(expected)) << "species " << i;
  }
  // A gamma that makes some 1 - gamma*J(i, i) zero: A --> B alone has J(A, A) = -0.04 at any
  // state, so gamma = -25 gives exactly 0 for A.
  build_mechanism_from_lines({"0.04 A --> B"});
  compile_mechanism();
  KineticsContext single;
  kinetics_context_init(&single, false);
  Vector* y2 = s.vs.make(2);
  y2->data[0] = 1.0;
  y2->data[1] = 0.0;
  setup.N = 2;
  setup.y = y2;
  ASSERT_EQ(kinetics_jacobi_setup(&setup, &jcur, &single), 0);
  solve.N = 2;
  solve.gamma = -25.0;
  EXPECT_EQ(kinetics_jacobi_solve(&solve, y2, s.vs.make(2), &single), 1);
}
