// reference_problem.h — reading a problem of bench/problems (or any folder holding params.txt,
// mech.txt and init.txt) into the run state as the driver does, for tests and benchmarks that
// integrate the reference problems in-process.
#ifndef TARVO_TESTS_REFERENCE_PROBLEM_H
#define TARVO_TESTS_REFERENCE_PROBLEM_H

#include <string>

#include "base/vector.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"

// Resets the run state and reads the parameters, mechanism and initial values of folder (a path
// ending in '/'): species list, initial_state and abstol (1e-8 where the file gives none), the
// saved initial concentrations and the compiled tables. The readers print what the driver
// prints; the caller silences standard output if it must.
inline void read_reference_problem(const std::string& folder) {
  reset_run_state();
  problem.parameters_file_name = folder + "params.txt";
  problem.mechanism_file_name = folder + "mech.txt";
  problem.initial_values_file_name = folder + "init.txt";
  read_parameters();
  problem.reaction_list = read_mechanism();
  problem.reaction_count = list_count(problem.reaction_list);
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
  problem.initial_state = VecCreate(problem.species_count, nullptr);
  problem.abstol = VecCreate(problem.species_count, nullptr);
  VecFill(1e-8, problem.abstol);
  read_initial_values(problem.species_list, problem.abstol);
  int i = 0;
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    problem.initial_state->data[i++] = static_cast<const Species*>(node->element)->concentration;
  }
  save_initial_concentrations(problem.species_list);
  compile_mechanism();
}

#endif
