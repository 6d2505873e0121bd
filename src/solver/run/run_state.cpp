// run_state.cpp — releasing and resetting what a run holds: the Vectors, the mechanism's lists and
// tables, the observations and the open output streams, so that runs can follow each other in one
// process.
#include "solver/run/run_state.h"

#include <cstdio>

#include "base/alnode.h"
#include "base/vector.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/input/experiments.h"

void release_run_state() {
  if (problem.initial_state != nullptr)
    VecDestroy(problem.initial_state);
  if (problem.abstol != nullptr)
    VecDestroy(problem.abstol);
  problem.initial_state = nullptr;
  problem.abstol = nullptr;
  release_mechanism_tables();
  list_destroy(&problem.species_list, species_release);
  list_destroy(&problem.reaction_list, reaction_release);
  if (problem.results_stream != nullptr && problem.results_stream != stdout)
    std::fclose(problem.results_stream);
  problem.results_stream = nullptr;
  if (problem.trace_stream != nullptr)
    std::fclose(problem.trace_stream);
  problem.trace_stream = nullptr;
}

void reset_run_state() {
  release_run_state();
  reset_observations();
  reset_experiments();
  problem = RunState{};
  mechanism_extras = MechanismExtras{};
  // The integrator's defaults of a run: a step limit of 5000 per call, everything else 0.
  problem.iopt[1] = 5000;
}
