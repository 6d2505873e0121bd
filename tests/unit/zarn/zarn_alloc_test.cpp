// zarn_alloc_test.cpp — the stepping loop obtains no memory: after the first Zarn call (which
// initialises the linear solver) every further call runs without a single call of the global
// allocation functions. Kept in its own executable because it replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "base/vector.h"
#include "support/replaced_allocation.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarnband.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarndiag.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {
using replaced_allocation::allocations;
using replaced_allocation::counting;

void robertson_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*, Vector*,
                   double, double, void*, int*, Vector*, Vector*, Vector*) {
  robertson_jacobian_elements(y->data, [J](int i, int j, double v) { J->cols[j][i] = v; });
}

// Right preconditioner for the Krylov cases: the diagonal of I - gamma*J, J's diagonal taken at
// the set-up's state, the current gamma at each solve.
struct RobertsonDiagonal {
  double d[3] = {0, 0, 0};
};
int robertson_diagonal_setup(const PrecondSetupInput* in, int* jcur, void* data) {
  RobertsonDiagonal* p = static_cast<RobertsonDiagonal*>(data);
  const double* u = in->y->data;
  p->d[0] = -0.04;
  p->d[1] = -1e4 * u[2] - 6e7 * u[1];
  p->d[2] = 0.0;
  *jcur = 1;
  return 0;
}
int robertson_diagonal_solve(const PrecondSolveInput* in, const Vector* r, Vector* z, void* data) {
  const RobertsonDiagonal* p = static_cast<const RobertsonDiagonal*>(data);
  for (int i = 0; i < 3; i++)
    z->data[i] = r->data[i] / (1.0 - in->gamma * p->d[i]);
  return 0;
}

RobertsonDiagonal robertson_diagonal;
KrylovOptions plain_krylov() {
  return KrylovOptions{};
}
KrylovOptions diagonal_krylov() {
  KrylovOptions o;
  o.preconditioning = PREC_RIGHT;
  o.gram_schmidt = GS_CLASSICAL;
  o.precond_setup = robertson_diagonal_setup;
  o.precond_solve = robertson_diagonal_solve;
  o.precond_data = &robertson_diagonal;
  return o;
}

}  // namespace

// Robertson to 4e10 with every corrector kind and linear solver (the diagonal one only to 4e4: it
// is unsuited to this problem and needs too many steps beyond): thousands of steps, setups,
// failures and order changes, and not one allocation after the first call.
TEST(NoAllocation, SteppingLoopAllocatesNothing) {
  struct Case {
    const char* why;
    int lmm, iter;
    void (*attach)(void* mem);  // the linear solver, for Newton iteration
    double last_tout;
  };
  const Case cases[] = {
      {"BDF, Newton, dense, supplied Jacobian", BDF, NEWTON,
       [](void* mem) { ZarnAttachDense(mem, robertson_jac, nullptr); }, 4e10},
      {"BDF, Newton, dense, difference quotients", BDF, NEWTON,
       [](void* mem) { ZarnAttachDense(mem, nullptr, nullptr); }, 4e10},
      {"BDF, Newton, band, group difference quotients", BDF, NEWTON,
       [](void* mem) { ZarnAttachBand(mem, 1, 2, nullptr, nullptr); }, 4e10},
      {"BDF, Newton, diagonal", BDF, NEWTON, [](void* mem) { ZarnAttachDiag(mem); }, 4e4},
      {"Adams, functional", ADAMS, FUNCTIONAL, nullptr, 4.0},
      {"BDF, GMRES, difference-quotient J*v", BDF, NEWTON,
       [](void* mem) {
         const KrylovOptions options = plain_krylov();
         ZarnAttachSpgmr(mem, &options);
       },
       4e10},
      {"BDF, GMRES, diagonal preconditioner", BDF, NEWTON,
       [](void* mem) {
         const KrylovOptions options = diagonal_krylov();
         ZarnAttachSpgmr(mem, &options);
       },
       4e10},
  };
  for (const Case& c : cases) {
    Vector* y = VecCreate(3, nullptr);
    Vector* atol = VecCreate(3, nullptr);
    y->data[0] = 1;
    y->data[1] = y->data[2] = 0;
    atol->data[0] = 1e-8;
    atol->data[1] = 1e-14;
    atol->data[2] = 1e-8;
    double rtol = 1e-6;
    int iopt[KRYLOV_OPTION_SLOTS] = {};
    double ropt[7] = {};
    iopt[STEP_LIMIT] = 100000;
    allocations = 0;
    counting = true;  // the set-up and the first call allocate: the counter sees them
    void* mem = ZarnMalloc(3, robertson_test_rhs, 0.0, y, c.lmm, c.iter, SV, &rtol, atol, nullptr,
                           nullptr, TRUE, iopt, ropt, nullptr);
    ASSERT_NE(mem, nullptr);
    if (c.iter == NEWTON)
      c.attach(mem);
    double t;
    ASSERT_EQ(Zarn(mem, 0.4, y, &t, NORMAL), RESULT_OK) << c.why;
    counting = false;
    EXPECT_GT(allocations, 0) << c.why;
    allocations = 0;
    counting = true;
    int result = RESULT_OK;
    for (double tout = 4.0; tout <= c.last_tout && result == RESULT_OK; tout *= 10.0) {
      result = Zarn(mem, tout, y, &t, NORMAL);
    }
    counting = false;
    EXPECT_EQ(result, RESULT_OK) << c.why;
    EXPECT_EQ(allocations, 0) << c.why;
    EXPECT_GT(iopt[STEPS], 50) << c.why;
    ZarnRelease(mem);
    VecDestroy(y);
    VecDestroy(atol);
  }
}

// Every allocation of the Krylov solver's attach and init can fail: each failure gives the one
// memory message and -1, leaves nothing behind (the sanitizer build checks the leaks), and the
// integrator is released cleanly; with no failure left to inject the init succeeds.
TEST(NoAllocation, KrylovSolverReportsEveryMemoryFailure) {
  Vector* y = VecCreate(3, nullptr);
  VecFill(1.0, y);
  double rtol = 1e-6, atol = 1e-8;
  const KrylovOptions options = diagonal_krylov();
  int failures = 0;
  for (long k = 0;; k++) {
    CapturedStream err;
    void* mem = ZarnMalloc(3, robertson_test_rhs, 0.0, y, BDF, NEWTON, SS, &rtol, &atol, nullptr,
                           err.get(), FALSE, nullptr, nullptr, nullptr);
    ASSERT_NE(mem, nullptr);
    replaced_allocation::fail_nothrow_countdown = k;
    ZarnAttachSpgmr(mem, &options);
    int active = -1;
    const int r = spgmr_ls_init(static_cast<IntegratorState*>(mem), &active);
    const bool injected = replaced_allocation::fail_nothrow_countdown < 0;
    replaced_allocation::fail_nothrow_countdown = -1;
    if (!injected) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(active, 1);
      EXPECT_EQ(err.text(), "");
      ZarnRelease(mem);
      break;
    }
    failures++;
    EXPECT_EQ(r, -1) << "allocation " << k;
    EXPECT_EQ(err.text(), "ZarnSpgmrInit-- A memory request failed.\n\n") << "allocation " << k;
    ZarnRelease(mem);
  }
  // The record, the workspace's record, basis array, row pointers, block, work vector and
  // basis vectors, and the two vectors of the difference quotient.
  EXPECT_GE(failures, 8);
  VecDestroy(y);
}
