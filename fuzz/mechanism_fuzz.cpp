// mechanism_fuzz.cpp — the mechanism readers, plain and extended (with the warnings), on arbitrary
// bytes, the species list, the model listing and the compiled rate tables.
#include "fuzz_support.h"
#include "solver/input/extended_mechanism.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
  write_file("mech.txt", data, size);
  reset_run_state();
  problem.mechanism_file_name = "mech.txt";
  problem.initial_values_file_name = "init.txt";
  watch_mechanism_lines();
  try {
    problem.reaction_list = read_any_mechanism();
    problem.reaction_count = list_count(problem.reaction_list);
    problem.species_list = build_species_list(problem.reaction_list);
    problem.species_count = list_count(problem.species_list);
    warn_reactions_that_cannot_run();
    print_model();
    if (problem.species_count > 0)
      compile_mechanism();
  } catch (const FatalExit&) {
  }
  reset_run_state();
  return 0;
}
