// linear_solver_alloc_test.cpp — memory failures in the initialisation of the band and diagonal
// solvers: whichever allocation fails, ls_init prints the module's one memory message, returns
// -1 and releases what it obtained (the sanitizer build checks that nothing leaks or is freed
// twice), and ZarnRelease then cleans up; and a dense solver of an order whose matrices cannot be
// had. Kept in its own executable because it replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "base/vector.h"
#include "support/replaced_allocation.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarnband.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarndiag.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

using replaced_allocation::fail_nothrow_countdown;

TEST(LinearSolverInit, EveryMemoryFailureGivesOneMessageAndReleasesIt) {
  struct Case {
    const char* why;
    void (*attach)(void* mem);
    const char* message;
  };
  const Case cases[] = {
      {"band 1/2", [](void* mem) { ZarnAttachBand(mem, 1, 2, nullptr, nullptr); },
       "ZarnBandInit-- A memory request failed.\n\n"},
      {"band full", [](void* mem) { ZarnAttachBand(mem, 4, 4, nullptr, nullptr); },
       "ZarnBandInit-- A memory request failed.\n\n"},
      {"diag", [](void* mem) { ZarnAttachDiag(mem); },
       "ZarnDiagInit-- A memory request failed.\n\n"},
  };
  for (const Case& c : cases) {
    int failures = 0;
    bool succeeded = false;
    // Let k allocations of the attach routine and ls_init succeed and the next one fail, for
    // k = 0, 1, ... until ls_init succeeds.
    for (long k = 0; k < 50 && !succeeded; k++) {
      CapturedStream err;
      OwnedVector y{1, 1, 1, 1, 1};
      double rtol = 1e-6, atol = 1e-8;
      RhsCounter counter;
      void* mem = ZarnMalloc(5, decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &counter,
                             err.get(), FALSE, nullptr, nullptr, nullptr);
      ASSERT_NE(mem, nullptr);
      IntegratorState* state = static_cast<IntegratorState*>(mem);
      fail_nothrow_countdown = k;
      c.attach(mem);
      const int r = state->ls_init(state, &state->ls_setup_active);
      fail_nothrow_countdown = -1;
      if (r == 0) {
        succeeded = true;
        state->ls_ready = 1;
        EXPECT_EQ(err.text(), "") << c.why;
        // The solver works after all: the integration runs.
        double t;
        EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK) << c.why;
      } else {
        failures++;
        EXPECT_EQ(r, -1) << c.why << " k=" << k;
        EXPECT_EQ(err.text(), c.message) << c.why << " k=" << k;
      }
      ZarnRelease(mem);
    }
    EXPECT_TRUE(succeeded) << c.why;
    EXPECT_GE(failures, 3) << c.why;  // the record and at least two blocks of storage
  }
}

// Orders whose dense matrices no memory holds (N*N*8 bytes from 17 GB up to beyond any address
// space, where the size itself would overflow): ls_init prints the memory message and returns -1,
// nothing is left allocated, and no size overflows on the way. The replaced allocation functions
// refuse requests above 1 GiB, so nothing large is really asked of the system.
TEST(LinearSolverInit, DenseOrderTooLargeForMemoryGivesTheMessage) {
  replaced_allocation::largest_request = std::size_t{1} << 30;
  for (int order : {46341, 100000, 1 << 28, 2147483647}) {
    CapturedStream err;
    OwnedVector y{1, 1, 1};
    double rtol = 1e-6, atol = 1e-8;
    int iopt[16] = {};
    RhsCounter counter;
    void* mem = ZarnMalloc(3, decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &counter,
                           err.get(), TRUE, iopt, nullptr, nullptr);
    ASSERT_NE(mem, nullptr);
    ZarnAttachDense(mem, nullptr, nullptr);
    IntegratorState* state = static_cast<IntegratorState*>(mem);
    state->N = order;
    EXPECT_EQ(state->ls_init(state, &state->ls_setup_active), -1) << order;
    EXPECT_EQ(err.text(), "ZarnDenseInit-- A memory request failed.\n\n") << order;
    EXPECT_EQ(iopt[LS_REAL_WORKSPACE], 0) << order;
    state->N = 3;
    ZarnRelease(mem);
  }
  replaced_allocation::largest_request = SIZE_MAX;
}
