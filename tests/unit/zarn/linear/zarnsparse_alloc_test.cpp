// zarnsparse_alloc_test.cpp — the sparse solver's memory: every allocation of its attach and
// initialisation can fail and gives the one memory message (nothing leaks: the sanitizer build
// checks), and stepping obtains no memory once the first Zarn call has initialised the solver.
// Kept in its own executable because it replaces operator new.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/vector.h"
#include "support/replaced_allocation.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {
using replaced_allocation::allocations;
using replaced_allocation::counting;

// f(y) = J y for a random sparse J of order n with a few dense rows and columns (so that the
// factors have a dense trailing block), stiff and stable by diagonal dominance.
struct LinearSystem {
  int n;
  std::vector<double> dense;  // column-major
  std::vector<int> col_start, row_index;
};

LinearSystem make_system(int n, int dense_lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  LinearSystem s{
      n, std::vector<double>(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0), {0}, {}};
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      double v = 0.0;
      if (i == j)
        v = -(1.0 + 1e4 * unit(rng)) * n;
      else if (i < dense_lines || j < dense_lines || unit(rng) < 0.02)
        v = unit(rng) - 0.5;
      if (v != 0.0) {
        s.dense[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(i)] = v;
        s.row_index.push_back(i);
      }
    }
    s.col_start.push_back(static_cast<int>(s.row_index.size()));
  }
  return s;
}

void system_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  const LinearSystem* s = static_cast<const LinearSystem*>(data);
  for (int i = 0; i < s->n; i++)
    ydot->data[i] = 0.0;
  for (int j = 0; j < s->n; j++) {
    for (int e = s->col_start[static_cast<size_t>(j)]; e < s->col_start[static_cast<size_t>(j) + 1];
         e++) {
      const int i = s->row_index[static_cast<size_t>(e)];
      ydot->data[i] +=
          s->dense[static_cast<size_t>(j) * static_cast<size_t>(s->n) + static_cast<size_t>(i)] *
          y->data[j];
    }
  }
}

void system_jacobian(int, const SparsePattern* pattern, double* values, double, const Vector*,
                     const Vector*, void* data) {
  const LinearSystem* s = static_cast<const LinearSystem*>(data);
  for (int j = 0; j < pattern->n; j++) {
    for (int e = pattern->col_start[j]; e < pattern->col_start[j + 1]; e++)
      values[e] = s->dense[static_cast<size_t>(j) * static_cast<size_t>(s->n) +
                           static_cast<size_t>(pattern->row_index[e])];
  }
}

int system_jtimes(int, const Vector* v, Vector* Jv, double t, const Vector*, const Vector*,
                  void* data, Vector*) {
  system_rhs(0, t, v, Jv, data);  // f is linear: J v = f(v)
  return 0;
}

}  // namespace

// Long integrations with a small and with a large dense block (the own kernel and LAPACK), and
// with GMRES preconditioned by the sparse factorisation: after the first Zarn call not one
// allocation.
TEST(SparseNoAllocation, SteppingLoopAllocatesNothing) {
  for (int n : {40, 300, -300}) {
    // -300: GMRES preconditioned by the sparse factorisation, on the system of order 300.
    const bool krylov = n < 0;
    n = krylov ? -n : n;
    LinearSystem s = make_system(n, n / 10, 5);
    const SparsePattern plain{n, s.col_start.data(), s.row_index.data(), nullptr};
    SparseSymbolic* analysis = SparseAnalyse(&plain, nullptr);
    ASSERT_NE(analysis, nullptr);
    const SparsePattern pattern{n, s.col_start.data(), s.row_index.data(), analysis};
    Vector* y = VecCreate(n, nullptr);
    VecFill(1.0, y);
    double rtol = 1e-6, atol = 1e-10;
    int iopt[40] = {};
    double ropt[7] = {};
    iopt[STEP_LIMIT] = 100000;
    allocations = 0;
    counting = true;
    void* mem = ZarnMalloc(n, system_rhs, 0.0, y, BDF, NEWTON, SS, &rtol, &atol, &s, nullptr, TRUE,
                           iopt, ropt, nullptr);
    ASSERT_NE(mem, nullptr);
    SparsePreconditioner* preconditioner = nullptr;
    if (krylov) {
      preconditioner = SparsePreconditionerCreate(&pattern, system_jacobian, &s);
      KrylovOptions options;
      options.preconditioning = PREC_RIGHT;
      options.precond_setup = sparse_precond_setup;
      options.precond_solve = sparse_precond_solve;
      options.precond_data = preconditioner;
      options.jtimes = system_jtimes;
      options.jac_data = &s;
      options.refresh_iters = 5;
      ZarnAttachSpgmr(mem, &options);
    } else {
      ZarnAttachSparse(mem, &pattern, system_jacobian, &s);
    }
    double t;
    ASSERT_EQ(Zarn(mem, 1e-6, y, &t, NORMAL), RESULT_OK);
    counting = false;
    EXPECT_GT(allocations, 0);
    allocations = 0;
    counting = true;
    int result = RESULT_OK;
    for (double tout = 1e-5; tout <= 10.0 && result == RESULT_OK; tout *= 10.0)
      result = Zarn(mem, tout, y, &t, NORMAL);
    counting = false;
    EXPECT_EQ(result, RESULT_OK) << "n " << n;
    EXPECT_EQ(allocations, 0) << "n " << n;
    EXPECT_GT(iopt[SETUPS], 5) << "n " << n;
    if (!krylov) {
      EXPECT_GT(iopt[SPARSE_DENSE_ORDER], n > 100 ? 127 : 0) << "n " << n;
    }
    ZarnRelease(mem);
    SparsePreconditionerDestroy(preconditioner);
    SparseSymbolicDestroy(analysis);
    VecDestroy(y);
  }
}

// Each allocation of the attach and the initialisation in turn fails: the initialisation reports
// "ZarnSparseInit-- A memory request failed." once and returns -1, and the integrator is released
// cleanly; with a shared analysis fewer allocations are made, and they fail the same way.
TEST(SparseNoAllocation, EveryMemoryFailureIsReported) {
  LinearSystem s = make_system(30, 3, 8);
  const SparsePattern own{30, s.col_start.data(), s.row_index.data(), nullptr};
  SparseSymbolic* analysis = SparseAnalyse(&own, nullptr);
  ASSERT_NE(analysis, nullptr);
  const SparsePattern shared{30, s.col_start.data(), s.row_index.data(), analysis};
  for (const SparsePattern* pattern : {&own, &shared}) {
    int failures = 0;
    for (long successes = 0;; successes++) {
      Vector* y = VecCreate(30, nullptr);
      VecFill(1.0, y);
      double rtol = 1e-6, atol = 1e-10;
      CapturedStream messages;
      void* mem = ZarnMalloc(30, system_rhs, 0.0, y, BDF, NEWTON, SS, &rtol, &atol, &s,
                             messages.get(), FALSE, nullptr, nullptr, nullptr);
      ASSERT_NE(mem, nullptr);
      IntegratorState* state = static_cast<IntegratorState*>(mem);
      replaced_allocation::fail_nothrow_countdown = successes;
      replaced_allocation::countdown_throwing_too = true;
      ZarnAttachSparse(mem, pattern, system_jacobian, &s);
      const int result = state->ls_init(state, &state->ls_setup_active);
      const bool failed = replaced_allocation::fail_nothrow_countdown < 0;
      replaced_allocation::fail_nothrow_countdown = -1;
      replaced_allocation::countdown_throwing_too = false;
      if (!failed) {
        EXPECT_EQ(result, 0) << messages.text();
        state->ls_ready = 1;
        double t;
        EXPECT_EQ(Zarn(mem, 1e-3, y, &t, NORMAL), RESULT_OK);
      } else {
        failures++;
        EXPECT_EQ(result, -1) << "allocation " << successes;
        EXPECT_EQ(messages.text(), "ZarnSparseInit-- A memory request failed.\n\n")
            << "allocation " << successes;
      }
      ZarnRelease(mem);
      VecDestroy(y);
      if (!failed)
        break;
    }
    EXPECT_GE(failures, pattern == &own ? 12 : 10);
  }
  SparseSymbolicDestroy(analysis);
}
