// zarn_alloc_test.cpp — the stepping loop obtains no memory: after the first Zarn call (which
// initialises the linear solver) every further call runs without a single call of the global
// allocation functions. Kept in its own executable because it replaces operator new.
#include <gtest/gtest.h>

#include "replaced_allocation.h"
#include "vector.h"
#include "zarn/zarn.h"
#include "zarn_test_support.h"
#include "zarnband.h"
#include "zarndense.h"
#include "zarndiag.h"

namespace {
using replaced_allocation::allocations;
using replaced_allocation::counting;

void robertson_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*, Vector*,
                   double, double, void*, int*, Vector*, Vector*, Vector*) {
  robertson_jacobian_elements(y->data, [J](int i, int j, double v) { J->cols[j][i] = v; });
}

}  // namespace

// Robertson to 4e10 with every corrector kind and linear solver: thousands of steps, setups,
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
    int iopt[16] = {};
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
