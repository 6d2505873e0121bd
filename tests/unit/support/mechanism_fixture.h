// mechanism_fixture.h — building the program's mechanism from reaction lines, as the reader and
// the driver do, for tests that need one in the run state.
#ifndef TARVO_TESTS_MECHANISM_FIXTURE_H
#define TARVO_TESTS_MECHANISM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"

// Resets the run state, then sets reaction_list and reaction_count from the lines and builds
// species_list and species_count from them. Vectors and compiled tables are left to the caller.
inline void build_mechanism_from_lines(const std::vector<std::string>& lines) {
  reset_run_state();
  for (const std::string& line : lines) {
    ASSERT_EQ(list_append(&problem.reaction_list, parse_reaction(line.c_str())), 0);
  }
  problem.reaction_count = list_count(problem.reaction_list);
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
}

// build_mechanism_from_lines, then the starting state from (name, concentration) pairs (the
// other species start at 0), reltol 1e-10, absolute tolerances 1e-14 and the compiled tables: a
// mechanism ready to integrate, as the driver leaves it.
inline void load_mechanism_to_integrate(const std::vector<std::string>& lines,
                                        const std::vector<std::pair<std::string, double>>& start) {
  build_mechanism_from_lines(lines);
  problem.initial_state = VecCreate(problem.species_count, nullptr);
  problem.abstol = VecCreate(problem.species_count, nullptr);
  VecFill(1e-14, problem.abstol);
  problem.reltol = 1e-10;
  for (const auto& [name, value] : start) {
    ASSERT_EQ(set_species_concentration(problem.species_list, name.c_str(), value), 0);
  }
  save_initial_concentrations(problem.species_list);
  compile_mechanism();
}

#endif
