// initial_values_fuzz.cpp — the initial values reader on arbitrary bytes, for a small mechanism
// of the species A, B, C and D@.
#include "base/vector.h"
#include "fuzz_support.h"
#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"
#include "solver/run/run_state.h"

// Parses one fixed mechanism afresh on every call and reads the fuzzer's bytes as the initial
// values for the species it yields. The mechanism file is written once at start-up; each call then
// rewrites init.txt and rebuilds the shared problem state between two resets.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  {
    const InScratch here;
    write_file("mech.txt", std::string("1 A + B --> C\n2 C --> D@ + A\n"));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
  write_file("init.txt", data, size);
  reset_run_state();
  problem.mechanism_file_name = "mech.txt";
  problem.initial_values_file_name = "init.txt";
  try {
    problem.reaction_list = read_mechanism();
    problem.species_list = build_species_list(problem.reaction_list);
    problem.species_count = list_count(problem.species_list);
    problem.abstol = VecCreate(problem.species_count, nullptr);
    // VecCreate leaves the elements undefined, so they are filled before the reader gets the
    // vector.
    VecFill(1e-8, problem.abstol);
    read_initial_values(problem.species_list, problem.abstol);
    warn_reactions_that_cannot_run();
  } catch (const FatalExit&) {
  }
  // Also reached after a FatalExit, because the catch falls through to here.
  reset_run_state();
  return 0;
}
