// linear_solver_counts_bench.cpp — whole simulations of the reference problems in-process, one
// benchmark per problem and linear solver, so that the integrator's and the linear solver's own
// counters (which the program prints nowhere) can be reported beside the time: steps, f
// evaluations, setups, Newton iterations, and for gmres the linear iterations, preconditioner
// solves and linear convergence failures. bench/linear_solvers.sh takes the GMRES counts from it.
// Each run works in a scratch copy of the problem folder (the output file is written there);
// the program's own messages are sent to /dev/null while it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "silenced_stdout.h"
#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/input/problem_file.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/output_files.h"
#include "solver/run/run_state.h"
#include "solver/run/simulation.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"

namespace {

namespace fs = std::filesystem;

// One simulation of the problem in dir as the program runs it, with the given solver; the
// counters end in problem.iopt. Returns the run's exit status (0, or 2 after a failed Zarn).
int simulate(const fs::path& dir, LinearSolverKind solver) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  int status = 1;
  {
    SilencedStdout quiet;
    try {
      reset_run_state();
      problem.linear_solver = solver;
      if (read_problem_file("problem.txt") == 0) {
        read_parameters();
        problem.reaction_list = read_mechanism();
        problem.reaction_count = list_count(problem.reaction_list);
        problem.species_list = build_species_list(problem.reaction_list);
        problem.species_count = list_count(problem.species_list);
        problem.initial_state = VecCreate(problem.species_count, nullptr);
        problem.abstol = VecCreate(problem.species_count, nullptr);
        VecFill(1e-8, problem.abstol);
        read_initial_values(problem.species_list, problem.abstol);
        int k = 0;
        for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
             node = list_next(problem.species_list, node)) {
          problem.initial_state->data[k++] =
              static_cast<const Species*>(node->element)->concentration;
        }
        save_initial_concentrations(problem.species_list);
        problem.point_count = bound_point_count(problem.point_count, problem.start_time,
                                                problem.end_time, problem.output_interval);
        compile_mechanism();
        run_simulation(problem.point_count, problem.output_interval, problem.start_time,
                       problem.initial_state);
        status = finish_run();
      }
    } catch (const FatalExit& fatal) {
      status = fatal.status;
    }
  }
  fs::current_path(before);
  return status;
}

void BM_WholeRun(benchmark::State& state, const char* name, LinearSolverKind solver) {
  const fs::path source = fs::path(TARVO_SOURCE_DIR) / "bench" / "problems" / name;
  if (!fs::exists(source)) {
    state.SkipWithError("reference problem not present");
    return;
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("tarvo_counts_" + std::string(name) + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::copy(source, dir);
  int status = 0;
  for (auto _ : state)
    status = simulate(dir, solver);
  const int* io = problem.iopt;
  state.counters["exit"] = status;
  state.counters["steps"] = io[STEPS];
  state.counters["f_evals"] = io[RHS_EVALS];
  state.counters["setups"] = io[SETUPS];
  state.counters["newton"] = io[NEWTON_ITERS];
  state.counters["conv_fails"] = io[CONV_FAILS];
  if (solver == LinearSolverKind::kGmres) {
    state.counters["lin_iters"] = io[KRYLOV_LINEAR_ITERS];
    state.counters["prec_solves"] = io[KRYLOV_PREC_SOLVES];
    state.counters["lin_fails"] = io[KRYLOV_LINEAR_FAILS];
    state.counters["jtimes"] = io[KRYLOV_JTIMES_EVALS];
  }
  release_run_state();
  fs::remove_all(dir);
}

struct Solver {
  const char* name;
  LinearSolverKind kind;
};

const int registered = [] {
  const Solver solvers[] = {{"dense", LinearSolverKind::kDense},
                            {"sparse", LinearSolverKind::kSparse},
                            {"band", LinearSolverKind::kBand},
                            {"diag", LinearSolverKind::kDiag},
                            {"gmres", LinearSolverKind::kGmres}};
  for (const char* name : {"robertson", "pollu", "syn50", "syn200"}) {
    for (const Solver& s : solvers) {
      benchmark::RegisterBenchmark((std::string("WholeRun/") + name + "/" + s.name).c_str(),
                                   BM_WholeRun, name, s.kind)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace
