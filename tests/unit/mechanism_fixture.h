// mechanism_fixture.h — building the program's mechanism from reaction lines, as the reader and
// the driver do, for tests that need one in the run state.
#ifndef TARVO_TESTS_MECHANISM_FIXTURE_H
#define TARVO_TESTS_MECHANISM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mechanism.h"
#include "problem.h"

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

#endif
