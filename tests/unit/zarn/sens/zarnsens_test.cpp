// zarnsens_test.cpp — the forward sensitivities against closed forms (A -> B, A <-> B,
// A -> B -> C) for both method families, both correctors and several linear solvers; the state's
// steps unchanged under state error control; a failing sensitivity corrector retrying the step
// with a quarter of it; and the refusals of ZarnSensInit.
#include "zarn/sens/zarnsens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarnband.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"

namespace {

// A network of first-order reactions from[r] -> to[r] with constants k[r]: y' = A(k) y with
// A = sum_r k_r B_r, so J = A and df/dk_r = B_r y (B_r takes y[from] away from `from` and gives it
// to `to`).
struct Network {
  int n = 0;
  std::vector<int> from, to;
  std::vector<double> k;
  int sens_calls = 0;
  long fail_at_call = -1;  // the sensitivity right-hand side call that returns NaN, or -1
};

void network_rhs(int n, double, const Vector* y, Vector* ydot, void* data) {
  const Network* w = static_cast<const Network*>(data);
  for (int i = 0; i < n; i++)
    ydot->data[i] = 0.0;
  for (std::size_t r = 0; r < w->k.size(); r++) {
    const double rate = w->k[r] * y->data[w->from[r]];
    ydot->data[w->from[r]] -= rate;
    ydot->data[w->to[r]] += rate;
  }
}

void network_jacobian(int, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*,
                      double, double, void* data, int*, Vector*, Vector*, Vector*) {
  const Network* w = static_cast<const Network*>(data);
  for (std::size_t r = 0; r < w->k.size(); r++) {
    J->cols[w->from[r]][w->from[r]] -= w->k[r];
    J->cols[w->from[r]][w->to[r]] += w->k[r];
  }
}

void network_band_jacobian(int, int, int, BandMatrix* J, RightSideFn, void*, double, Vector*,
                           Vector*, Vector*, double, double, void* data, int*, Vector*, Vector*,
                           Vector*) {
  const Network* w = static_cast<const Network*>(data);
  for (std::size_t r = 0; r < w->k.size(); r++) {
    BandElement(J, w->from[r], w->from[r]) -= w->k[r];
    BandElement(J, w->to[r], w->from[r]) += w->k[r];
  }
}

void network_sens(int n, double, const Vector* y, const Vector*, int j, const Vector* s,
                  Vector* out, void* data) {
  Network* w = static_cast<Network*>(data);
  network_rhs(n, 0.0, s, out, data);  // J s
  const std::size_t r = static_cast<std::size_t>(j);
  out->data[w->from[r]] -= y->data[w->from[r]];
  out->data[w->to[r]] += y->data[w->from[r]];
  if (w->sens_calls++ == w->fail_at_call)
    out->data[0] = NAN;
}

// The lanes form of a one-parameter right-hand side F: each lane through F on its own. Counts
// its calls in lanes_calls.
long lanes_calls = 0;
template <SensRhsFn F>
void in_lanes(int n, double t, const Vector* y, const Vector* ydot, int count, const int* params,
              int stride, const double* yS, double* ySdot, void* data) {
  lanes_calls += 1;
  OwnedVector in(n), out(n);
  for (int c = 0; c < count; c++) {
    for (int i = 0; i < n; i++) {
      in.get()->data[i] = yS[i * stride + c];
    }
    F(n, t, y, ydot, params[c], in.get(), out.get(), data);
    for (int i = 0; i < n; i++)
      ySdot[i * stride + c] = out.get()->data[i];
  }
  for (int i = 0; i < n; i++) {
    for (int c = count; c < stride; c++) {
      EXPECT_EQ(yS[i * stride + c], 0.0) << "padding lane " << c;
      ySdot[i * stride + c] = NAN;  // anything may be left there
    }
  }
}

enum class Solver { kDense, kBand, kKrylov, kFunctional };

struct SolverSetup {
  const char* name;
  int lmm;
  Solver solver;
};

constexpr SolverSetup kSetups[] = {
    {"BDF dense", BDF, Solver::kDense},
    {"Adams dense", ADAMS, Solver::kDense},
    {"BDF band", BDF, Solver::kBand},
    {"BDF GMRES", BDF, Solver::kKrylov},
    {"Adams functional", ADAMS, Solver::kFunctional},
};

struct Case {
  const char* name;
  Network network;
  std::vector<double> y0;
  // exact(t, j, i): d y_i / d k_j
  std::function<double(double, int, int)> exact;
};

std::vector<Case> closed_form_cases() {
  std::vector<Case> cases;
  {
    // A -> B: A = e^{-kt}, dA/dk = -t e^{-kt}, dB/dk = t e^{-kt}.
    Case c{"A -> B", {}, {1.0, 0.0}, nullptr};
    c.network.n = 2;
    c.network.from = {0};
    c.network.to = {1};
    c.network.k = {0.7};
    c.exact = [](double t, int, int i) {
      const double v = t * std::exp(-0.7 * t);
      return i == 0 ? -v : v;
    };
    cases.push_back(c);
  }
  {
    // A <-> B from A = 1: A = (k2 + k1 e^{-Kt}) / K, K = k1 + k2; B = 1 - A.
    const double k1 = 2.0, k2 = 0.5;
    Case c{"A <-> B", {}, {1.0, 0.0}, nullptr};
    c.network.n = 2;
    c.network.from = {0, 1};
    c.network.to = {1, 0};
    c.network.k = {k1, k2};
    c.exact = [k1, k2](double t, int j, int i) {
      const double K = k1 + k2;
      const double e = std::exp(-K * t);
      const double a = k2 + k1 * e;
      const double da = j == 0 ? e - k1 * t * e : 1.0 - k1 * t * e;  // d(k2 + k1 e)/dk_j
      const double dA = (da * K - a) / (K * K);
      return i == 0 ? dA : -dA;
    };
    cases.push_back(c);
  }
  {
    // A -> B -> C from A = 1: B = k1/(k2 - k1) (e^{-k1 t} - e^{-k2 t}), A = e^{-k1 t},
    // C = 1 - A - B.
    const double k1 = 1.0, k2 = 3.0;
    Case c{"A -> B -> C", {}, {1.0, 0.0, 0.0}, nullptr};
    c.network.n = 3;
    c.network.from = {0, 1};
    c.network.to = {1, 2};
    c.network.k = {k1, k2};
    c.exact = [k1, k2](double t, int j, int i) {
      const double e1 = std::exp(-k1 * t), e2 = std::exp(-k2 * t), d = k2 - k1;
      const double dA = j == 0 ? -t * e1 : 0.0;
      const double dB = j == 0 ? k2 / (d * d) * (e1 - e2) - k1 / d * t * e1
                               : -k1 / (d * d) * (e1 - e2) + k1 / d * t * e2;
      return i == 0 ? dA : i == 1 ? dB : -dA - dB;
    };
    cases.push_back(c);
  }
  return cases;
}

// An integrator of the network with its linear solver attached (not yet the sensitivities).
void* make_integrator(Network* w, const SolverSetup& setup, Vector* y, double* rtol, Vector* atol,
                      int* iopt, double* ropt, FILE* messages = nullptr) {
  void* mem = ZarnMalloc(w->n, network_rhs, 0.0, y, setup.lmm,
                         setup.solver == Solver::kFunctional ? FUNCTIONAL : NEWTON, SV, rtol, atol,
                         w, messages, TRUE, iopt, ropt, nullptr);
  if (mem == nullptr)
    return nullptr;
  switch (setup.solver) {
    case Solver::kDense:
      ZarnAttachDense(mem, network_jacobian, w);
      break;
    case Solver::kBand:
      ZarnAttachBand(mem, w->n - 1, w->n - 1, network_band_jacobian, w);
      break;
    case Solver::kKrylov:
      ZarnAttachSpgmr(mem, nullptr);
      break;
    case Solver::kFunctional:
      break;
  }
  return mem;
}

// The sensitivities follow the closed forms at every output time, with every set-up and both
// kinds of error control, to within a small multiple of the tolerance times their largest size.
TEST(ZarnSens, ClosedFormsWithEverySetup) {
  constexpr double kRtol = 1e-8;
  constexpr double kAtol = 1e-12;
  // Full control bounds the sensitivities' local errors as the state's; with state control only
  // they ride on the state's steps, which are fine enough for a looser bound.
  constexpr double kFullFactor = 200.0;
  constexpr double kStateFactor = 2000.0;
  for (const Case& c : closed_form_cases()) {
    for (const SolverSetup& setup : kSetups) {
      for (int control : {SENS_ERRCON_FULL, SENS_ERRCON_STATE}) {
        for (bool lanes : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + setup.name +
                       (control == SENS_ERRCON_FULL ? ", full control" : ", state control") +
                       (lanes ? ", in lanes" : ""));
          Network w = c.network;
          const int ns = static_cast<int>(w.k.size());
          OwnedVector y(w.n), atol(w.n);
          for (int i = 0; i < w.n; i++) {
            y.get()->data[i] = c.y0[static_cast<std::size_t>(i)];
            atol.get()->data[i] = kAtol;
          }
          double rtol = kRtol;
          int iopt[32] = {};
          double ropt[8] = {};
          iopt[STEP_LIMIT] = 100000;
          void* mem = make_integrator(&w, setup, y.get(), &rtol, atol.get(), iopt, ropt);
          ASSERT_NE(mem, nullptr);
          std::vector<OwnedVector*> owned;
          std::vector<Vector*> s;
          for (int j = 0; j < ns; j++) {
            owned.push_back(new OwnedVector(w.n));
            s.push_back(owned.back()->get());
          }
          SensOptions options;
          options.error_control = control;
          options.pbar = w.k.data();
          if (lanes) {
            options.fS_lanes = in_lanes<network_sens>;
            options.rhs_uses_ydot = 0;
          }
          ASSERT_EQ(ZarnSensInit(mem, ns, network_sens, &w, s.data(), &options), SENS_OK);
          double largest = 0.0, worst = 0.0;
          for (double tout = 0.25; tout <= 6.0; tout += 0.25) {
            double t = 0.0;
            const int flag = Zarn(mem, tout, y.get(), &t, NORMAL);
            EXPECT_EQ(flag, RESULT_OK) << "tout " << tout;
            if (flag != RESULT_OK)
              break;
            ASSERT_EQ(ZarnSensGet(mem, t, s.data()), SENS_OK);
            for (int j = 0; j < ns; j++) {
              for (int i = 0; i < w.n; i++) {
                const double want = c.exact(t, j, i);
                largest = std::fmax(largest, std::fabs(want));
                worst = std::fmax(worst, std::fabs(s[static_cast<std::size_t>(j)]->data[i] - want));
              }
            }
          }
          const double factor = control == SENS_ERRCON_FULL ? kFullFactor : kStateFactor;
          EXPECT_LE(worst, factor * kRtol * largest) << "largest " << largest;
          SensCounters counters;
          ASSERT_EQ(ZarnSensGetCounters(mem, &counters), SENS_OK);
          EXPECT_GT(counters.rhs_evals, 0);
          ZarnRelease(mem);
          for (OwnedVector* v : owned)
            delete v;
        }
      }
    }
  }
}

// Robertson's kinetics with the sensitivities to its three constants.
void robertson_sens(int, double, const Vector* y, const Vector*, int j, const Vector* s,
                    Vector* out, void*) {
  const double* u = y->data;
  const double* v = s->data;
  // J s
  const double a = -0.04 * v[0] + 1e4 * u[2] * v[1] + 1e4 * u[1] * v[2];
  const double c = 6e7 * u[1] * v[1];
  double d0 = a, d2 = c;
  // + df/dk_j
  if (j == 0)
    d0 += -u[0];
  else if (j == 1)
    d0 += u[1] * u[2];
  else
    d2 += u[1] * u[1];
  out->data[0] = d0;
  out->data[2] = d2;
  out->data[1] = -d0 - d2;
}

void robertson_dense(int, SquareMatrix* J, RightSideFn, void*, double, Vector* y, Vector*, Vector*,
                     double, double, void*, int*, Vector*, Vector*, Vector*) {
  robertson_jacobian_elements(y->data, [J](int i, int k, double v) { J->cols[k][i] = v; });
}

struct StepRecord {
  double t, h;
  double y[3];
};

// With state error control the state's steps are those of a run without sensitivities, bit for
// bit, step by step over Robertson's stiff transient.
TEST(ZarnSens, StateControlLeavesTheStepsAsTheyWere) {
  auto run = [](bool with_sens, bool lanes) {
    OwnedVector y{1.0, 0.0, 0.0};
    OwnedVector atol{1e-8, 1e-14, 1e-6};
    double rtol = 1e-4;
    int iopt[32] = {};
    double ropt[8] = {};
    void* mem = ZarnMalloc(3, robertson_test_rhs, 0.0, y.get(), BDF, NEWTON, SV, &rtol, atol.get(),
                           nullptr, nullptr, FALSE, iopt, ropt, nullptr);
    ZarnAttachDense(mem, robertson_dense, nullptr);
    OwnedVector s0(3), s1(3), s2(3);
    Vector* s[3] = {s0.get(), s1.get(), s2.get()};
    if (with_sens) {
      const double pbar[3] = {0.04, 1e4, 3e7};
      SensOptions options;
      options.error_control = SENS_ERRCON_STATE;
      options.pbar = pbar;
      if (lanes)
        options.fS_lanes = in_lanes<robertson_sens>;
      EXPECT_EQ(ZarnSensInit(mem, 3, robertson_sens, nullptr, s, &options), SENS_OK);
    }
    std::vector<StepRecord> steps;
    for (int n = 0; n < 400; n++) {
      double t = 0.0;
      if (Zarn(mem, 4e10, y.get(), &t, ONE_STEP) != RESULT_OK)
        break;
      steps.push_back({t, ropt[LAST_STEP], {y[0], y[1], y[2]}});
    }
    SensCounters counters;
    ZarnSensGetCounters(mem, &counters);
    EXPECT_EQ(counters.conv_failures, 0);
    ZarnRelease(mem);
    return steps;
  };
  const std::vector<StepRecord> plain = run(false, false);
  ASSERT_EQ(plain.size(), 400u);
  for (bool lanes : {false, true}) {
    SCOPED_TRACE(lanes ? "in lanes" : "one at a time");
    const std::vector<StepRecord> with = run(true, lanes);
    ASSERT_EQ(with.size(), plain.size());
    for (std::size_t n = 0; n < plain.size(); n++) {
      ASSERT_EQ(with[n].t, plain[n].t) << "step " << n;
      ASSERT_EQ(with[n].h, plain[n].h) << "step " << n;
      for (int i = 0; i < 3; i++)
        ASSERT_EQ(with[n].y[i], plain[n].y[i]) << "step " << n << " component " << i;
    }
  }
}

// A sensitivity corrector that fails is undone with the step, which is retried with a quarter of
// its size: the state's steps are those of the plain run up to that step, whose size is then a
// quarter of the plain run's, and the failure is counted.
TEST(ZarnSens, FailingSensitivityCorrectorShrinksTheStep) {
  const SolverSetup setup{"BDF dense", BDF, Solver::kDense};
  auto run = [&](long fail_at, bool lanes, std::vector<double>* sizes, SensCounters* counters) {
    Network w = closed_form_cases()[0].network;
    w.fail_at_call = fail_at;
    OwnedVector y{1.0, 0.0}, atol{1e-10, 1e-10};
    double rtol = 1e-6;
    int iopt[32] = {};
    double ropt[8] = {};
    void* mem = make_integrator(&w, setup, y.get(), &rtol, atol.get(), iopt, ropt);
    OwnedVector s0(2);
    Vector* s[1] = {s0.get()};
    SensOptions options;
    options.error_control = SENS_ERRCON_STATE;
    if (lanes)
      options.fS_lanes = in_lanes<network_sens>;
    ASSERT_EQ(ZarnSensInit(mem, 1, network_sens, &w, s, &options), SENS_OK);
    for (int n = 0; n < 30; n++) {
      double t = 0.0;
      ASSERT_EQ(Zarn(mem, 100.0, y.get(), &t, ONE_STEP), RESULT_OK);
      sizes->push_back(ropt[LAST_STEP]);
    }
    ZarnSensGetCounters(mem, counters);
    ZarnRelease(mem);
  };
  for (bool lanes : {false, true}) {
    SCOPED_TRACE(lanes ? "in lanes" : "one at a time");
    std::vector<double> plain, failed;
    SensCounters plain_counts, failed_counts;
    run(-1, lanes, &plain, &plain_counts);
    // The call a little into the run: one right-hand side at set-up, at least one per step.
    constexpr long kFailingCall = 12;
    run(kFailingCall, lanes, &failed, &failed_counts);
    EXPECT_EQ(plain_counts.conv_failures, 0);
    EXPECT_EQ(failed_counts.conv_failures, 1);
    std::size_t n = 0;
    while (n < plain.size() && failed[n] == plain[n])
      n++;
    ASSERT_LT(n, plain.size()) << "the failure changed no step";
    EXPECT_EQ(failed[n], 0.25 * plain[n]) << "step " << n;
  }
}

// ZarnSensInit refuses bad arguments with one message each and attaches nothing.
TEST(ZarnSens, InitRefusesBadArguments) {
  Network w = closed_form_cases()[0].network;
  OwnedVector s0(2), short_vector(1), zero_tol{0.0, 1e-8};
  Vector* good[1] = {s0.get()};
  Vector* wrong_length[1] = {short_vector.get()};
  Vector* zero_tolerances[1] = {zero_tol.get()};
  const double zero_pbar[1] = {0.0};
  struct Bad {
    const char* message;
    int ns;
    SensRhsFn fS;
    Vector* const* yS0;
    SensOptions options;
    int result;
  };
  SensOptions bad_control;
  bad_control.error_control = 7;
  SensOptions bad_pbar;
  bad_pbar.pbar = zero_pbar;
  SensOptions bad_tolerance;
  bad_tolerance.abstol = zero_tolerances;
  const Bad cases[] = {
      {"ZarnSensInit-- Ns=0 < 1 illegal.", 0, network_sens, good, {}, SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- fS=NULL illegal.", 1, nullptr, good, {}, SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- yS0=NULL illegal.", 1, network_sens, nullptr, {}, SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- yS0[0] is missing or not of length N=2.",
       1,
       network_sens,
       wrong_length,
       {},
       SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- error_control=7 illegal.", 1, network_sens, good, bad_control,
       SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- pbar[0]=0 illegal", 1, network_sens, good, bad_pbar, SENS_ILLEGAL_INPUT},
      {"ZarnSensInit-- Some sensitivity abstol component of parameter 0 is not above 0.0", 1,
       network_sens, good, bad_tolerance, SENS_ILLEGAL_INPUT},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    CapturedStream messages;
    OwnedVector y{1.0, 0.0}, atol{1e-8, 1e-8};
    double rtol = 1e-6;
    int iopt[32] = {};
    double ropt[8] = {};
    void* mem =
        make_integrator(&w, kSetups[0], y.get(), &rtol, atol.get(), iopt, ropt, messages.get());
    EXPECT_EQ(ZarnSensInit(mem, c.ns, c.fS, &w, c.yS0, &c.options), c.result);
    EXPECT_EQ(count_of(messages.text(), "ZarnSensInit--"), 1) << messages.text();
    EXPECT_NE(messages.text().find(c.message), std::string::npos) << messages.text();
    SensCounters counters;
    EXPECT_EQ(ZarnSensGetCounters(mem, &counters), SENS_NOT_ATTACHED);
    ZarnRelease(mem);
  }
  // Twice, or after the integrator has moved: refused.
  CapturedStream messages;
  OwnedVector y{1.0, 0.0}, atol{1e-8, 1e-8};
  double rtol = 1e-6;
  int iopt[32] = {};
  double ropt[8] = {};
  void* mem =
      make_integrator(&w, kSetups[0], y.get(), &rtol, atol.get(), iopt, ropt, messages.get());
  EXPECT_EQ(ZarnSensInit(mem, 1, network_sens, &w, good, nullptr), SENS_OK);
  EXPECT_EQ(ZarnSensInit(mem, 1, network_sens, &w, good, nullptr), SENS_ILLEGAL_INPUT);
  EXPECT_NE(messages.text().find("already attached"), std::string::npos);
  ZarnRelease(mem);
  mem = make_integrator(&w, kSetups[0], y.get(), &rtol, atol.get(), iopt, ropt, messages.get());
  double t = 0.0;
  ASSERT_EQ(Zarn(mem, 1.0, y.get(), &t, NORMAL), RESULT_OK);
  EXPECT_EQ(ZarnSensInit(mem, 1, network_sens, &w, good, nullptr), SENS_ILLEGAL_INPUT);
  EXPECT_NE(messages.text().find("has been advanced"), std::string::npos);
  EXPECT_EQ(ZarnSensGet(mem, t, good), SENS_NOT_ATTACHED);
  ZarnRelease(mem);
}

}  // namespace
