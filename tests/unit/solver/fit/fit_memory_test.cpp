// fit_memory_test.cpp — memory running out anywhere in the fit's statistics (GSL's workspaces and
// matrices included) ends in std::bad_alloc or the integrator's own failure, never a crash; and a
// fatal error thrown out of the Levenberg-Marquardt search releases its GSL workspaces (the leak
// checker of the sanitizer build sees any that stay).
//
// This executable replaces malloc: while armed, the n-th call fails. GSL allocates with malloc,
// so the test allocator of operator new alone cannot reach it. The sanitizer builds supply their
// own malloc, so the injection is skipped there (the leak test still runs).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_lm.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_statistics.h"
#include "solver/input/fatal.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_OWN_MALLOC 0
#else
#define TARVO_OWN_MALLOC 1
#endif

#if TARVO_OWN_MALLOC
namespace {
bool armed = false;
long countdown = 0;  // calls to go before the one that fails
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

static bool fails_now() {
  if (!armed)
    return false;
  if (countdown-- > 0)
    return false;
  armed = false;
  return true;
}
void* malloc(std::size_t size) {
  return fails_now() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  return fails_now() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  return fails_now() ? nullptr : __libc_realloc(p, size);
}
void free(void* p) {
  __libc_free(p);
}
}
#endif

namespace {

class FitMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two constants, so that the test for collinear constants (an eigen-decomposition) runs too.
    load_mechanism_to_integrate({"0.7 A --> B *", "0.3 B --> C *"}, {{"A", 1.0}});
    problem.fit_tolerance = 1e-8;
    problem.fit_max_iterations = 20;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string path = write_temp_file("tarvo_fit_memory_" + name + ".txt",
                                             "TIME A B\n1 1 1\n0.5 0.70 0.28\n1 0.50 0.40\n"
                                             "2 0.25 0.45\n3 0.12 0.42\n");
    ASSERT_EQ(read_observations(path.c_str()), 0);
    fit_data_from_problem(&data);
  }
  void TearDown() override {
    reset_observations();
    reset_run_state();
    fit_options = FitOptions{};
  }
  FitData data;
};

TEST_F(FitMemoryTest, EveryAllocationOfTheStatisticsIsChecked) {
#if TARVO_OWN_MALLOC
  const std::vector<double> k = {0.7, 0.3};
  const FitStatistics clean = compute_fit_statistics(data, k, 1);
  ASSERT_TRUE(clean.have_errors) << clean.no_errors_reason;
  int out_of_memory = 0;
  int completed = 0;
  // Fails the n-th allocation for every n until a computation needs no more than n.
  for (long n = 0;; ++n) {
    bool finished = false;
    std::string outcome;
    testing::internal::CaptureStdout();
    countdown = n;
    armed = true;
    try {
      const FitStatistics stats = compute_fit_statistics(data, k, 1);
      finished = true;
    } catch (const std::bad_alloc&) {
      ++out_of_memory;
    } catch (const FatalExit& fatal) {
      // The integrator could not be made: "ZarnMalloc failed.", status 1.
      EXPECT_EQ(fatal.status, 1) << "allocation " << n;
      ++out_of_memory;
    }
    const bool reached = !armed;  // the n-th allocation was asked for (and failed)
    armed = false;
    testing::internal::GetCapturedStdout();
    if (finished)
      ++completed;
    if (!reached)
      break;
    ASSERT_LT(n, 200000) << "the computation does not end";
  }
  EXPECT_GT(out_of_memory, 10);
  std::printf("%d injected failures ended the computation cleanly, %d were recovered from\n",
              out_of_memory, completed);
#else
  GTEST_SKIP() << "the sanitizer's malloc is in use";
#endif
}

TEST_F(FitMemoryTest, AFatalErrorInsideTheLevenbergMarquardtSearchLeaksNothing) {
  // A negative absolute tolerance makes every integrator refuse to be made: "ZarnMalloc failed."
  // ends the run from inside the first evaluation, thrown through the GSL search.
  problem.abstol->data[0] = -1.0;
  fit_options.threads = 1;
  testing::internal::CaptureStdout();
  try {
    fit_by_levenberg_marquardt(data, {0.7, 0.3});
    ADD_FAILURE() << "the search went on without an integrator";
  } catch (const FatalExit& fatal) {
    EXPECT_EQ(fatal.status, 1);
  }
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("ZarnMalloc failed."), std::string::npos) << said;
}

}  // namespace
