// sensitivity_bench.cpp — the cost of forward sensitivities: one integration of the syn200
// reference problem (bench/problems) over its output grid without sensitivities, and with the
// sensitivities to 10 rate constants under state and under full error control, with the dense
// solver, the sparse solver and GMRES. The counters give the integrator's steps and the sensitivity
// right-hand sides and solves, their failures and the integrator's failed error tests; the ratio of
// the times is the cost of the sensitivities in integrations.
#include <benchmark/benchmark.h>

#include <string>

#include "silenced_stdout.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"
#include "solver/run/sensitivity.h"
#include "solver/run/simulation.h"
#include "support/reference_problem.h"
#include "zarn/sens/zarnsens.h"
#include "zarn/zarn.h"

namespace {

constexpr int kParameters = 10;

void load_problem(const char* name) {
  const SilencedStdout silenced;
  read_reference_problem(std::string(TARVO_SOURCE_DIR) + "/bench/problems/" + name + "/");
}

// state.range(0): 0 without sensitivities, 1 state error control, 2 full error control;
// state.range(1): the linear solver, 0 dense, 1 sparse, 2 GMRES.
void BM_Syn200Integration(benchmark::State& state) {
  load_problem("syn200");
  const LinearSolverKind solvers[] = {LinearSolverKind::kDense, LinearSolverKind::kSparse,
                                      LinearSolverKind::kGmres};
  problem.linear_solver = solvers[state.range(1)];
  choose_linear_solver(true);
  const int n = problem.species_count;
  long steps = 0;
  long sens_rhs = 0;
  for (auto _ : state) {
    KineticsContext context;
    kinetics_context_init(&context, false);
    Vector* y = VecCreate(n, nullptr);
    for (int i = 0; i < n; i++)
      y->data[i] = problem.initial_state->data[i];
    int iopt[kOptionCount] = {};
    double ropt[kOptionCount] = {};
    iopt[STEP_LIMIT] = 100000;
    void* mem = create_kinetics_integrator(problem.start_time, y, &context,
                                           IntegratorChannel{iopt, ropt, nullptr, nullptr});
    KineticsSensitivities data;
    data.context = &context;
    for (int r = 0; r < kParameters; r++)
      data.reactions.push_back(r * (problem.reaction_count / kParameters));
    SensitivityVectors yS(kParameters, n);
    if (state.range(0) > 0) {
      attach_rate_constant_sensitivities(
          mem, &data, &yS, state.range(0) == 1 ? SENS_ERRCON_STATE : SENS_ERRCON_FULL);
    }
    double t = 0.0;
    for (int k = 1; k <= problem.point_count; k++) {
      Zarn(mem, problem.start_time + k * problem.output_interval, y, &t, NORMAL);
      if (state.range(0) > 0)
        ZarnSensGet(mem, t, yS.data());
    }
    steps = iopt[STEPS];
    SensCounters counters;
    if (ZarnSensGetCounters(mem, &counters) == SENS_OK)
      sens_rhs = counters.rhs_evals;
    // The sensitivities' solves, their failed correctors, the error tests they failed (0 without
    // them: every run reports the same counters).
    state.counters["sens_solves"] = static_cast<double>(counters.solves);
    state.counters["sens_conv_fails"] = static_cast<double>(counters.conv_failures);
    state.counters["sens_err_fails"] = static_cast<double>(counters.error_failures);
    state.counters["err_fails"] = iopt[ERR_FAILS];
    ZarnRelease(mem);
    VecDestroy(y);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["sens_rhs"] = static_cast<double>(sens_rhs);
}
BENCHMARK(BM_Syn200Integration)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"sens", "solver"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
