// zarnsens_alloc_test.cpp — ZarnSensInit when memory runs out: every allocation it makes failed in
// turn gives its one memory message and SENS_MEMORY_FAILED, attaches nothing and leaves nothing
// behind (the sanitizer build finds leaks); the integrator still runs without sensitivities.
// Stepping with sensitivities allocates nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/replaced_allocation.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/sens/zarnsens.h"
#include "zarn/zarn.h"

namespace {

// y' = -y with the sensitivity to the decay rate 1: s' = -s - y.
void decay_sens(int N, double, const Vector* y, const Vector*, int, const Vector* s, Vector* out,
                void*) {
  for (int i = 0; i < N; i++)
    out->data[i] = -s->data[i] - y->data[i];
}

TEST(ZarnSensAlloc, EveryFailedRequestIsReportedAndLeavesNothing) {
  RhsCounter counter;
  bool attached = false;
  for (long fail_at = 0; !attached && fail_at < 1000; fail_at++) {
    SCOPED_TRACE("failing allocation " + std::to_string(fail_at));
    CapturedStream messages;
    OwnedVector y{1.0, 2.0}, atol{1e-8, 1e-8}, s0(2);
    Vector* s[1] = {s0.get()};
    double rtol = 1e-6;
    void* mem = ZarnMalloc(2, decay_rhs, 0.0, y.get(), BDF, NEWTON, SV, &rtol, atol.get(), &counter,
                           messages.get(), FALSE, nullptr, nullptr, nullptr);
    ASSERT_NE(mem, nullptr);
    ZarnAttachDense(mem, nullptr, nullptr);
    replaced_allocation::fail_nothrow_countdown = fail_at;
    const int result = ZarnSensInit(mem, 1, decay_sens, nullptr, s, nullptr);
    replaced_allocation::fail_nothrow_countdown = -1;
    if (result == SENS_OK) {
      attached = true;
      // Stepping allocates nothing, with the sensitivities as without.
      double t = 0.0;
      ASSERT_EQ(Zarn(mem, 0.1, y.get(), &t, NORMAL), RESULT_OK);
      replaced_allocation::allocations = 0;
      replaced_allocation::counting = true;
      ASSERT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
      ASSERT_EQ(ZarnSensGet(mem, t, s), SENS_OK);
      replaced_allocation::counting = false;
      EXPECT_EQ(replaced_allocation::allocations, 0);
    } else {
      EXPECT_EQ(result, SENS_MEMORY_FAILED);
      EXPECT_EQ(messages.text(), "ZarnSensInit-- A memory request failed.\n\n");
      SensCounters counters;
      EXPECT_EQ(ZarnSensGetCounters(mem, &counters), SENS_NOT_ATTACHED);
      double t = 0.0;
      EXPECT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
    }
    ZarnRelease(mem);
  }
  EXPECT_TRUE(attached);
}

}  // namespace
