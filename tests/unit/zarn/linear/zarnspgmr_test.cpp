// zarnspgmr_test.cpp — the Krylov linear solver inside the integrator: a 2-D reaction-diffusion
// system by the method of lines (288 unknowns) with a block-Jacobi preconditioner written here,
// every preconditioning side and both Gram-Schmidt kinds agreeing with the dense solver; the init
// messages; recoverable preconditioner failures that shrink the step and unrecoverable ones that
// end the integration cleanly.
#include "zarn/linear/zarnspgmr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/vector.h"
#include "support/zarn_test_support.h"
#include "zarn/linear/zarndense.h"
#include "zarn/zarn.h"
#include "zarn/zarn_state.h"

namespace {

// u' = d Lap u - k1 u + k2 v^2,  v' = d Lap v + k1 u - k2 v^2 - k3 v on the unit square, an
// m x m grid with zero-flux boundaries; the unknowns of cell c are 2c (u) and 2c+1 (v), so the
// reactions couple only within 2 x 2 diagonal blocks. Stiff through k1, k2 and the diffusion.
struct ReactionDiffusion {
  int m = 12;
  double d = 0.5;
  double k1 = 2000.0, k2 = 10000.0, k3 = 1.0;
  double inv_dx2() const { return (m - 1.0) * (m - 1.0); }
  int size() const { return 2 * m * m; }
  // Number of neighbours of cell (i, j) inside the grid.
  int neighbours(int i, int j) const { return (i > 0) + (i < m - 1) + (j > 0) + (j < m - 1); }
  // Lap of species s at cell (i, j) applied to the vector w.
  double laplacian(const double* w, int i, int j, int s) const {
    const double centre = w[2 * (i * m + j) + s];
    double sum = 0.0;
    if (i > 0)
      sum += w[2 * ((i - 1) * m + j) + s] - centre;
    if (i < m - 1)
      sum += w[2 * ((i + 1) * m + j) + s] - centre;
    if (j > 0)
      sum += w[2 * (i * m + j - 1) + s] - centre;
    if (j < m - 1)
      sum += w[2 * (i * m + j + 1) + s] - centre;
    return sum * inv_dx2();
  }
  void initial(Vector* y) const {
    const double pi = std::acos(-1.0);
    for (int i = 0; i < m; i++) {
      for (int j = 0; j < m; j++) {
        const double x = i / (m - 1.0), z = j / (m - 1.0);
        y->data[2 * (i * m + j)] = 1.0 + 0.8 * std::cos(pi * x) * std::cos(2.0 * pi * z);
        y->data[2 * (i * m + j) + 1] = 0.3 + 0.2 * x;
      }
    }
  }
};

void rd_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  const ReactionDiffusion* p = static_cast<const ReactionDiffusion*>(data);
  const double* w = y->data;
  for (int i = 0; i < p->m; i++) {
    for (int j = 0; j < p->m; j++) {
      const int c = i * p->m + j;
      const double u = w[2 * c], v = w[2 * c + 1];
      const double r = p->k1 * u - p->k2 * v * v;
      ydot->data[2 * c] = p->d * p->laplacian(w, i, j, 0) - r;
      ydot->data[2 * c + 1] = p->d * p->laplacian(w, i, j, 1) + r - p->k3 * v;
    }
  }
}

// The exact J*v of rd_rhs at y.
int rd_jtimes(int, const Vector* v, Vector* Jv, double, const Vector* y, const Vector*, void* data,
              Vector*) {
  const ReactionDiffusion* p = static_cast<const ReactionDiffusion*>(data);
  for (int i = 0; i < p->m; i++) {
    for (int j = 0; j < p->m; j++) {
      const int c = i * p->m + j;
      const double dr =
          p->k1 * v->data[2 * c] - 2.0 * p->k2 * y->data[2 * c + 1] * v->data[2 * c + 1];
      Jv->data[2 * c] = p->d * p->laplacian(v->data, i, j, 0) - dr;
      Jv->data[2 * c + 1] = p->d * p->laplacian(v->data, i, j, 1) + dr - p->k3 * v->data[2 * c + 1];
    }
  }
  return 0;
}

// Block-Jacobi preconditioner: the 2 x 2 diagonal blocks of I - gamma*J (reactions plus the
// diagonal of the diffusion operator), factored as L U per cell. One-sided preconditioning
// solves with L U; for both sides L acts on the left and U on the right. Can be told to fail.
struct BlockJacobi {
  BlockJacobi(const ReactionDiffusion* m, int side) : model(m), preconditioning(side) {}
  const ReactionDiffusion* model;
  int preconditioning;
  std::vector<double> jblock;  // J blocks as last evaluated: j00, j01, j10, j11 per cell
  std::vector<double> lu;      // u00, u01, l10, u11 per cell
  int evaluations = 0;
  int setups = 0;
  int solves = 0;
  int fail_setups = 0;  // the next fail_setups set-ups return setup_result
  int setup_result = 1;
  int fail_solves = 0;  // the next fail_solves solves return solve_result
  int solve_result = 1;
};

int block_setup(const PrecondSetupInput* in, int* jcur, void* data) {
  BlockJacobi* p = static_cast<BlockJacobi*>(data);
  p->setups += 1;
  const ReactionDiffusion& m = *p->model;
  const int cells = m.m * m.m;
  if (p->fail_setups > 0) {
    p->fail_setups -= 1;
    *jcur = 0;
    return p->setup_result;
  }
  if (in->jok == 0 || p->jblock.empty()) {
    p->evaluations += 1;
    p->jblock.assign(static_cast<size_t>(4 * cells), 0.0);
    for (int i = 0; i < m.m; i++) {
      for (int j = 0; j < m.m; j++) {
        const int c = i * m.m + j;
        const double diffusion = -m.d * m.neighbours(i, j) * m.inv_dx2();
        double* b = &p->jblock[static_cast<size_t>(4 * c)];
        const double v = in->y->data[2 * c + 1];
        b[0] = -m.k1 + diffusion;
        b[1] = 2.0 * m.k2 * v;
        b[2] = m.k1;
        b[3] = -2.0 * m.k2 * v - m.k3 + diffusion;
      }
    }
    *jcur = 1;
  } else {
    *jcur = 0;
  }
  p->lu.resize(static_cast<size_t>(4 * cells));
  for (int c = 0; c < cells; c++) {
    const double* b = &p->jblock[static_cast<size_t>(4 * c)];
    double* f = &p->lu[static_cast<size_t>(4 * c)];
    const double m00 = 1.0 - in->gamma * b[0], m01 = -in->gamma * b[1];
    const double m10 = -in->gamma * b[2], m11 = 1.0 - in->gamma * b[3];
    if (m00 == 0.0)
      return 1;
    f[0] = m00;
    f[1] = m01;
    f[2] = m10 / m00;
    f[3] = m11 - f[2] * m01;
    if (f[3] == 0.0)
      return 1;
  }
  return 0;
}

int block_solve(const PrecondSolveInput* in, const Vector* r, Vector* z, void* data) {
  BlockJacobi* p = static_cast<BlockJacobi*>(data);
  p->solves += 1;
  if (p->fail_solves > 0) {
    p->fail_solves -= 1;
    return p->solve_result;
  }
  const bool lower = p->preconditioning != PREC_BOTH || in->side == PREC_SIDE_LEFT;
  const bool upper = p->preconditioning != PREC_BOTH || in->side == PREC_SIDE_RIGHT;
  const int cells = p->model->m * p->model->m;
  for (int c = 0; c < cells; c++) {
    const double* f = &p->lu[static_cast<size_t>(4 * c)];
    double a = r->data[2 * c], b = r->data[2 * c + 1];
    if (lower)
      b = b - f[2] * a;
    if (upper) {
      b = b / f[3];
      a = (a - f[1] * b) / f[0];
    }
    z->data[2 * c] = a;
    z->data[2 * c + 1] = b;
  }
  return 0;
}

constexpr double kRelTol = 1e-5;
constexpr double kAbsTol = 1e-8;
// "Within the tolerance": the global error, measured against an accurate solution, is at most
// this many units of rtol*|y| + atol in every component. A global error of a few local
// tolerances is normal for a stepwise error control; here the dense run errs by 0.1 unit, the
// Krylov runs by up to 0.8 (left preconditioning judges the residual through the preconditioner)
// and by 2.5 after an injected failure has changed the step sequence.
constexpr double kAgreementUnits = 4.0;
constexpr double kEnd = 2.0;

struct RunResult {
  int result = 0;
  std::vector<double> y;
  int iopt[KRYLOV_OPTION_SLOTS] = {};
  std::string messages;
};

// Integrates the model to kEnd with the dense solver (options null) or the Krylov solver.
RunResult integrate(const ReactionDiffusion& model, const KrylovOptions* options,
                    double rtol = kRelTol, double atol = kAbsTol) {
  RunResult run;
  const int n = model.size();
  OwnedVector y(n);
  model.initial(y.get());
  double ropt[7] = {};
  run.iopt[STEP_LIMIT] = 100000;
  CapturedStream err;
  void* mem =
      ZarnMalloc(n, rd_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol,
                 const_cast<ReactionDiffusion*>(&model), err.get(), TRUE, run.iopt, ropt, nullptr);
  if (options == nullptr)
    ZarnAttachDense(mem, nullptr, nullptr);
  else
    ZarnAttachSpgmr(mem, options);
  double t = 0.0;
  run.result = Zarn(mem, kEnd, y.get(), &t, NORMAL);
  run.y.assign(y.get()->data, y.get()->data + n);
  run.messages = err.text();
  ZarnRelease(mem);
  return run;
}

// The largest difference in units of the tolerance rtol*|y| + atol.
double tolerance_units(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); i++) {
    const double units = std::fabs(a[i] - b[i]) / (kRelTol * std::fabs(b[i]) + kAbsTol);
    worst = units > worst ? units : worst;
  }
  return worst;
}

// The solution at kEnd by the dense solver at tolerances 1e5 times tighter: the accurate
// solution the runs at kRelTol, kAbsTol are measured against.
const std::vector<double>& accurate_solution(const ReactionDiffusion& model) {
  static const std::vector<double> y = integrate(model, nullptr, 1e-5 * kRelTol, 1e-5 * kAbsTol).y;
  return y;
}

IntegratorState* state_of(void* mem) {
  return static_cast<IntegratorState*>(mem);
}

// Options that precondition with p on the given side(s).
KrylovOptions block_options(BlockJacobi* p, int preconditioning) {
  KrylovOptions o;
  o.preconditioning = preconditioning;
  o.precond_setup = block_setup;
  o.precond_solve = block_solve;
  o.precond_data = p;
  return o;
}

}  // namespace

// The table of the issue: none, left, right and both, modified and classical Gram-Schmidt, J*v by
// difference quotients or supplied; every run, and the dense one, is within the tolerance of an
// accurate solution, and the counters tell what each configuration did.
TEST(KrylovSolver, ReactionDiffusionAgreesWithDenseForEveryConfiguration) {
  const ReactionDiffusion model;
  const RunResult dense = integrate(model, nullptr);
  ASSERT_EQ(dense.result, RESULT_OK) << dense.messages;
  const std::vector<double>& accurate = accurate_solution(model);
  EXPECT_LE(tolerance_units(dense.y, accurate), kAgreementUnits);

  struct Case {
    int preconditioning;
    int gram_schmidt;
    int maxl;
    bool supplied_jtimes;
  };
  const Case cases[] = {
      {PREC_NONE, GS_MODIFIED, 20, false}, {PREC_NONE, GS_CLASSICAL, 20, true},
      {PREC_LEFT, GS_MODIFIED, 0, false},  {PREC_LEFT, GS_CLASSICAL, 0, true},
      {PREC_RIGHT, GS_MODIFIED, 0, true},  {PREC_RIGHT, GS_CLASSICAL, 0, false},
      {PREC_BOTH, GS_MODIFIED, 0, false},  {PREC_BOTH, GS_CLASSICAL, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "preconditioning " << c.preconditioning << ", gs " << c.gram_schmidt
                 << ", jtimes " << (c.supplied_jtimes ? "supplied" : "quotients"));
    BlockJacobi p(&model, c.preconditioning);
    KrylovOptions o;
    if (c.preconditioning != PREC_NONE)
      o = block_options(&p, c.preconditioning);
    o.preconditioning = c.preconditioning;
    o.gram_schmidt = c.gram_schmidt;
    o.maxl = c.maxl;
    if (c.supplied_jtimes) {
      o.jtimes = rd_jtimes;
      o.jac_data = const_cast<ReactionDiffusion*>(&model);
    }
    const RunResult run = integrate(model, &o);
    ASSERT_EQ(run.result, RESULT_OK) << run.messages;
    EXPECT_LE(tolerance_units(run.y, accurate), kAgreementUnits);
    const int* io = run.iopt;
    EXPECT_GT(io[KRYLOV_LINEAR_ITERS], 0);
    EXPECT_GE(io[KRYLOV_JTIMES_EVALS], io[KRYLOV_LINEAR_ITERS]);
    EXPECT_EQ(io[KRYLOV_PREC_SETUPS], p.setups);
    EXPECT_EQ(io[KRYLOV_PREC_SOLVES], p.solves);
    EXPECT_EQ(io[KRYLOV_PREC_SETUPS], io[SETUPS]);
    if (c.preconditioning == PREC_NONE) {
      EXPECT_EQ(io[SETUPS], 0);  // no set-up routine: ls_setup is never called
    } else {
      EXPECT_GT(p.evaluations, 0);
      EXPECT_LT(p.evaluations, io[SETUPS] + 1);
    }
    // Difference quotients cost one f each; a supplied J*v none. The integrator itself makes at
    // most one f call per Newton iteration plus one per attempt and its set-up call.
    const int integrator_calls_at_most =
        io[NEWTON_ITERS] + io[STEPS] + io[CONV_FAILS] + io[ERR_FAILS] + 1 + 2 * io[STEPS];
    if (c.supplied_jtimes)
      EXPECT_LE(io[RHS_EVALS], integrator_calls_at_most);
    else
      EXPECT_GE(io[RHS_EVALS], io[KRYLOV_JTIMES_EVALS]);
    const int maxl = c.maxl == 0 ? KRYLOV_DEFAULT_MAXL : c.maxl;
    EXPECT_EQ(io[KRYLOV_REAL_WORKSPACE],
              (maxl + 4) * model.size() + (maxl + 1) * maxl + 2 * maxl + (maxl + 1) + maxl);
    EXPECT_EQ(io[KRYLOV_INT_WORKSPACE], 0);
  }
}

// Each invalid option gives one message beginning "ZarnSpgmrInit-- " and -1; defaults resolve
// maxl 0 to 5 (clamped to N) and the factor 0 to 0.05.
TEST(KrylovSolver, InitMessagesAndDefaults) {
  struct Case {
    const char* why;
    KrylovOptions options;
    const char* message;
  };
  KrylovOptions base;
  auto with = [&](auto change) {
    KrylovOptions o = base;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"unknown preconditioning", with([](KrylovOptions& o) { o.preconditioning = 4; }),
       "ZarnSpgmrInit-- preconditioning=4 illegal.\nThe legal values are PREC_NONE=0, "
       "PREC_LEFT=1, PREC_RIGHT=2 and PREC_BOTH=3.\n\n"},
      {"negative preconditioning", with([](KrylovOptions& o) { o.preconditioning = -1; }),
       "ZarnSpgmrInit-- preconditioning=-1 illegal.\nThe legal values are PREC_NONE=0, "
       "PREC_LEFT=1, PREC_RIGHT=2 and PREC_BOTH=3.\n\n"},
      {"unknown Gram-Schmidt", with([](KrylovOptions& o) { o.gram_schmidt = 0; }),
       "ZarnSpgmrInit-- gram_schmidt=0 illegal.\nThe legal values are GS_MODIFIED=1 and "
       "GS_CLASSICAL=2.\n\n"},
      {"negative maxl", with([](KrylovOptions& o) { o.maxl = -3; }),
       "ZarnSpgmrInit-- maxl=-3 < 0 illegal.\n\n"},
      {"preconditioning without solve", with([](KrylovOptions& o) { o.preconditioning = 2; }),
       "ZarnSpgmrInit-- preconditioning=2, but precond_solve=NULL.\n\n"},
      {"negative refresh_iters", with([](KrylovOptions& o) { o.refresh_iters = -2; }),
       "ZarnSpgmrInit-- refresh_iters=-2 < 0 illegal.\n\n"},
      {"negative factor", with([](KrylovOptions& o) { o.tolerance_factor = -0.5; }),
       "ZarnSpgmrInit-- tolerance_factor=-0.5 illegal: it must be 0 or more.\n\n"},
      {"factor not a number", with([](KrylovOptions& o) { o.tolerance_factor = NAN; }),
       "ZarnSpgmrInit-- tolerance_factor=nan illegal: it must be 0 or more.\n\n"},
  };
  OwnedVector y{1.0, 2.0, 3.0};
  double rtol = 1e-6, atol = 1e-8;
  RhsCounter counter;
  for (const Case& c : cases) {
    CapturedStream err;
    int iopt[KRYLOV_OPTION_SLOTS] = {};
    void* mem = ZarnMalloc(3, decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &counter,
                           err.get(), FALSE, iopt, nullptr, nullptr);
    ZarnAttachSpgmr(mem, &c.options);
    int active = -1;
    EXPECT_EQ(spgmr_ls_init(state_of(mem), &active), -1) << c.why;
    EXPECT_EQ(err.text(), c.message) << c.why;
    ZarnRelease(mem);
  }
  // Defaults: null options, maxl 0 clamped to N = 3, factor 0.05, no set-up routine.
  CapturedStream err;
  int iopt[KRYLOV_OPTION_SLOTS] = {};
  void* mem = ZarnMalloc(3, decay_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, &counter,
                         err.get(), FALSE, iopt, nullptr, nullptr);
  ZarnAttachSpgmr(mem, nullptr);
  int active = -1;
  ASSERT_EQ(spgmr_ls_init(state_of(mem), &active), 0);
  EXPECT_EQ(active, 0);
  const KrylovSolverState* k = static_cast<const KrylovSolverState*>(state_of(mem)->ls_mem);
  EXPECT_EQ(k->options.maxl, 3);
  EXPECT_EQ(k->options.tolerance_factor, KRYLOV_DEFAULT_TOLERANCE_FACTOR);
  EXPECT_EQ(iopt[KRYLOV_REAL_WORKSPACE], 5 * 3 + 12 + 6 + 4 + 3 + 2 * 3);
  EXPECT_EQ(err.text(), "");
  ZarnRelease(mem);
  ZarnAttachSpgmr(nullptr, nullptr);  // ignored
}

// A preconditioner that fails recoverably makes the integrator retry the step smaller: the step
// taken is at most a quarter of the one planned, a corrector failure is counted, and the
// integration then goes on to agree with the dense solution.
TEST(KrylovSolver, RecoverablePreconditionerFailureShrinksTheStep) {
  const ReactionDiffusion model;
  const std::vector<double>& accurate = accurate_solution(model);
  for (bool in_setup : {false, true}) {
    SCOPED_TRACE(in_setup ? "set-up fails" : "solve fails");
    const int n = model.size();
    OwnedVector y(n);
    model.initial(y.get());
    double rtol = kRelTol, atol = kAbsTol;
    int iopt[KRYLOV_OPTION_SLOTS] = {};
    iopt[STEP_LIMIT] = 20000;
    CapturedStream err;
    void* mem =
        ZarnMalloc(n, rd_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol,
                   const_cast<ReactionDiffusion*>(&model), err.get(), TRUE, iopt, nullptr, nullptr);
    BlockJacobi p(&model, PREC_LEFT);
    KrylovOptions o = block_options(&p, PREC_LEFT);
    ZarnAttachSpgmr(mem, &o);
    double t = 0.0;
    for (int i = 0; i < 30; i++)
      ASSERT_EQ(Zarn(mem, kEnd, y.get(), &t, ONE_STEP), RESULT_OK);
    IntegratorState* s = state_of(mem);
    const int fails_before = s->conv_fail_count;
    if (in_setup) {
      p.fail_setups = 1;
    } else {
      // Fails with old data (then the solver asks for a fresh set-up) and again after it.
      p.fail_solves = 2;
    }
    // The step that meets the failure (a set-up is not called at every step).
    double planned = 0.0;
    for (int i = 0; i < 100 && (p.fail_setups > 0 || p.fail_solves > 0); i++) {
      planned = s->next_h;
      ASSERT_EQ(Zarn(mem, kEnd, y.get(), &t, ONE_STEP), RESULT_OK) << err.text();
    }
    ASSERT_EQ(p.fail_setups + p.fail_solves, 0);
    EXPECT_GT(s->conv_fail_count, fails_before);
    EXPECT_LE(std::fabs(s->hu), 0.25 * std::fabs(planned) * (1.0 + 1e-12));
    int result = RESULT_OK;
    while (result == RESULT_OK && t < kEnd)
      result = Zarn(mem, kEnd, y.get(), &t, NORMAL);
    ASSERT_EQ(result, RESULT_OK) << err.text();
    EXPECT_LE(tolerance_units(std::vector<double>(y.get()->data, y.get()->data + n), accurate),
              kAgreementUnits);
    EXPECT_EQ(err.text(), "");
    ZarnRelease(mem);
  }
}

// An unrecoverable failure of the preconditioner's set-up or solve ends the Zarn call with the
// integrator's own message and result, the solution of the last good step kept.
TEST(KrylovSolver, UnrecoverablePreconditionerFailureEndsCleanly) {
  const ReactionDiffusion model;
  struct Case {
    bool in_setup;
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {true, RESULT_SETUP_FAILED, "the setup routine failed in an unrecoverable manner"},
      {false, RESULT_SOLVE_FAILED, "the solve routine failed in an unrecoverable manner"},
  };
  for (const Case& c : cases) {
    const int n = model.size();
    OwnedVector y(n);
    model.initial(y.get());
    double rtol = kRelTol, atol = kAbsTol;
    CapturedStream err;
    void* mem = ZarnMalloc(n, rd_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol,
                           const_cast<ReactionDiffusion*>(&model), err.get(), FALSE, nullptr,
                           nullptr, nullptr);
    BlockJacobi p(&model, PREC_RIGHT);
    KrylovOptions o = block_options(&p, PREC_RIGHT);
    ZarnAttachSpgmr(mem, &o);
    double t = 0.0;
    for (int i = 0; i < 10; i++)
      ASSERT_EQ(Zarn(mem, kEnd, y.get(), &t, ONE_STEP), RESULT_OK);
    const double t_good = t;
    if (c.in_setup) {
      p.fail_setups = 1000;
      p.setup_result = -1;
    } else {
      p.fail_solves = 1000;
      p.solve_result = -1;
    }
    EXPECT_EQ(Zarn(mem, kEnd, y.get(), &t, NORMAL), c.expected) << c.text;
    EXPECT_EQ(count_of(err.text(), c.text), 1) << err.text();
    EXPECT_GE(t, t_good);
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(std::isfinite(y[i]));
    ZarnRelease(mem);
  }
}

namespace {

// What the recording set-up saw, and what it is told to answer.
struct SetupRecorder {
  int jok = -1;
  double gamma = 0.0;
  const Vector* y = nullptr;
  int refresh_anyway = 0;  // report fresh data even when they may be reused
  int result = 0;
};

int recording_setup(const PrecondSetupInput* in, int* jcur, void* data) {
  SetupRecorder* r = static_cast<SetupRecorder*>(data);
  r->jok = in->jok;
  r->gamma = in->gamma;
  r->y = in->y;
  *jcur = in->jok == 0 || r->refresh_anyway != 0 ? 1 : 0;
  if (r->refresh_anyway < 0)
    *jcur = 0;  // a routine that never admits a refresh
  return r->result;
}

int identity_solve(const PrecondSolveInput*, const Vector* r, Vector* z, void*) {
  VecMulScalar(1.0, r, z);
  return 0;
}

// y' = M y with a nonsymmetric M, so that J = M everywhere and difference quotients are exact up
// to rounding.
constexpr double kM[3][3] = {{-1.0, 2.0, 0.5}, {0.3, -20.0, 4.0}, {1.0, 0.0, -300.0}};
void linear_rhs(int, double, const Vector* y, Vector* ydot, void*) {
  for (int i = 0; i < 3; i++) {
    double sum = 0.0;
    for (int j = 0; j < 3; j++)
      sum += kM[i][j] * y->data[j];
    ydot->data[i] = sum;
  }
}

}  // namespace

// jok follows the dense solver's rule for re-evaluating J; a reported refresh moves the age of
// the data; with jok = 0 the data count as refreshed whatever the routine says; the set-up's
// results keep their sign; the routine is given gamma and the predicted solution.
TEST(KrylovSolver, SetupToldWhetherJacobianDataMayBeReused) {
  OwnedVector y{1.0, 2.0, 3.0};
  double rtol = 1e-6, atol = 1e-8;
  int iopt[KRYLOV_OPTION_SLOTS] = {};
  void* handle = ZarnMalloc(3, linear_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, nullptr,
                            nullptr, FALSE, iopt, nullptr, nullptr);
  SetupRecorder rec;
  KrylovOptions o;
  o.preconditioning = PREC_LEFT;
  o.precond_setup = recording_setup;
  o.precond_solve = identity_solve;
  o.precond_data = &rec;
  ZarnAttachSpgmr(handle, &o);
  IntegratorState* mem = state_of(handle);
  int active = -1;
  ASSERT_EQ(spgmr_ls_init(mem, &active), 0);
  EXPECT_EQ(active, 1);
  struct Case {
    const char* why;
    int step_count, convfail;
    double gamma_ratio;  // gamma / gamma_prev
    int refresh_anyway, result;
    int jok, jac_current, setup_result;
  };
  const Case cases[] = {
      {"first step", 0, CONVFAIL_NONE, 1.0, 0, 0, 0, 1, 0},
      {"10 steps old", 10, CONVFAIL_NONE, 1.5, 0, 0, 1, 0, 0},
      {"50 steps old", 50, CONVFAIL_NONE, 1.0, 0, 0, 1, 0, 0},
      {"51 steps old", 51, CONVFAIL_NONE, 1.0, 0, 0, 0, 1, 0},
      {"bad Jacobian, gamma +10%", 60, CONVFAIL_BAD_JACOBIAN, 1.1, 0, 0, 0, 1, 0},
      {"bad Jacobian, gamma +25%", 61, CONVFAIL_BAD_JACOBIAN, 1.25, 0, 0, 1, 0, 0},
      {"other failure", 62, CONVFAIL_OTHER, 1.0, 0, 0, 0, 1, 0},
      {"refreshed on its own", 63, CONVFAIL_NONE, 1.0, 1, 0, 1, 1, 0},
      {"50 steps after that", 113, CONVFAIL_NONE, 1.0, 0, 0, 1, 0, 0},
      {"51 steps after that", 114, CONVFAIL_NONE, 1.0, -1, 0, 0, 1, 0},
      {"recoverable failure", 120, CONVFAIL_OTHER, 1.0, 0, 3, 0, 1, 1},
      {"unrecoverable failure", 121, CONVFAIL_OTHER, 1.0, 0, -7, 0, 1, -1},
  };
  int setups = 0;
  for (const Case& c : cases) {
    mem->step_count = c.step_count;
    mem->gamma_prev = 0.2;
    mem->gamma = 0.2 * c.gamma_ratio;
    rec.refresh_anyway = c.refresh_anyway;
    rec.result = c.result;
    int jac_current = -1;
    const int r = spgmr_ls_setup(mem, c.convfail, mem->history[0], mem->rhs_scratch, &jac_current,
                                 mem->correction, mem->yout, mem->scratch);
    setups++;
    EXPECT_EQ(r, c.setup_result) << c.why;
    EXPECT_EQ(rec.jok, c.jok) << c.why;
    EXPECT_EQ(jac_current, c.jac_current) << c.why;
    EXPECT_EQ(rec.gamma, mem->gamma) << c.why;
    EXPECT_EQ(rec.y, mem->history[0]) << c.why;
    EXPECT_EQ(iopt[KRYLOV_PREC_SETUPS], setups) << c.why;
  }
  ZarnRelease(handle);
}

// One solve: the solution satisfies (I - gamma*J) x = b with the current gamma (not the one of the
// set-up) to the tolerance; with one iteration only it reduces the residual without reaching the
// tolerance, which is a recoverable failure counted as a linear convergence failure.
TEST(KrylovSolver, SolveUsesCurrentGammaAndReportsLinearFailures) {
  for (int maxl : {3, 1}) {
    SCOPED_TRACE(testing::Message() << "maxl " << maxl);
    OwnedVector y{1.0, 2.0, 3.0};
    double rtol = 1e-6, atol = 1e-8;
    int iopt[KRYLOV_OPTION_SLOTS] = {};
    void* handle = ZarnMalloc(3, linear_rhs, 0.0, y.get(), BDF, NEWTON, SS, &rtol, &atol, nullptr,
                              nullptr, FALSE, iopt, nullptr, nullptr);
    KrylovOptions o;
    o.maxl = maxl;
    o.gram_schmidt = GS_CLASSICAL;
    ZarnAttachSpgmr(handle, &o);
    IntegratorState* mem = state_of(handle);
    int active = -1;
    ASSERT_EQ(spgmr_ls_init(mem, &active), 0);
    EXPECT_EQ(active, 0);  // no set-up routine: ls_setup is never called
    mem->gamma_prev = 0.01;
    mem->gamma = 0.05;
    mem->gamma_ratio = 5.0;
    mem->test_coef[4] = 1e-3;
    OwnedVector ycur{0.5, 0.25, 0.125}, fcur(3), b{1e-4, -2e-4, 3e-4}, original{1e-4, -2e-4, 3e-4};
    linear_rhs(3, 0.0, ycur.get(), fcur.get(), nullptr);
    const int r = spgmr_ls_solve(mem, b.get(), ycur.get(), fcur.get());
    // Residual of (I - gamma M) x = b in the weighted RMS norm.
    OwnedVector residual(3);
    for (int i = 0; i < 3; i++) {
      double ax = b[i];
      for (int j = 0; j < 3; j++)
        ax -= mem->gamma * kM[i][j] * b[j];
      residual.get()->data[i] = original[i] - ax;
    }
    const double res = VecWeightedRms(residual.get(), mem->ewt);
    const double delta = KRYLOV_DEFAULT_TOLERANCE_FACTOR * mem->test_coef[4];
    if (maxl == 3) {
      EXPECT_EQ(r, 0);
      EXPECT_LE(res, delta * (1.0 + 1e-6));
      EXPECT_EQ(iopt[KRYLOV_LINEAR_FAILS], 0);
      EXPECT_EQ(iopt[KRYLOV_LINEAR_ITERS], 3);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(iopt[KRYLOV_LINEAR_FAILS], 1);
      EXPECT_EQ(iopt[KRYLOV_LINEAR_ITERS], 1);
    }
    EXPECT_EQ(iopt[KRYLOV_JTIMES_EVALS], iopt[KRYLOV_LINEAR_ITERS]);
    EXPECT_EQ(mem->rhs_evals, 1 + iopt[KRYLOV_JTIMES_EVALS]);  // one f per difference quotient
    ZarnRelease(handle);
  }
}

// With refresh_iters, a converged solve that needed that many iterations with old Jacobian data
// makes the integrator set up afresh: the block preconditioner is evaluated more often than
// without, every such request is counted, and the result is as accurate.
TEST(KrylovSolver, SlowSolvesRefreshThePreconditioner) {
  const ReactionDiffusion model;
  const std::vector<double>& accurate = accurate_solution(model);
  int evaluations[2] = {0, 0};
  for (int refresh_iters : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "refresh_iters " << refresh_iters);
    BlockJacobi p(&model, PREC_LEFT);
    KrylovOptions o = block_options(&p, PREC_LEFT);
    o.refresh_iters = refresh_iters;
    const RunResult run = integrate(model, &o);
    ASSERT_EQ(run.result, RESULT_OK) << run.messages;
    EXPECT_LE(tolerance_units(run.y, accurate), kAgreementUnits);
    evaluations[refresh_iters == 0 ? 0 : 1] = p.evaluations;
    if (refresh_iters == 0)
      EXPECT_EQ(run.iopt[KRYLOV_SLOW_REFRESHES], 0);
    else
      EXPECT_GT(run.iopt[KRYLOV_SLOW_REFRESHES], 0);
  }
  EXPECT_GT(evaluations[1], evaluations[0]);
}
