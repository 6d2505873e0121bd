// observations_fuzz.cpp — the observations reader on arbitrary bytes, for a mechanism of the
// species A, B and C, with the first byte choosing the start time the times are checked against.
#include "fuzz_support.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  {
    const InScratch here;
    write_file("mech.txt", std::string("1 A + B --> C\n"));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
  write_file("obs.txt", data, size);
  reset_run_state();
  problem.mechanism_file_name = "mech.txt";
  problem.start_time = size > 0 ? static_cast<double>(data[0] % 4) - 1.0 : 0.0;
  try {
    problem.reaction_list = read_mechanism();
    problem.species_list = build_species_list(problem.reaction_list);
    read_observations("obs.txt");
  } catch (const FatalExit&) {
  }
  reset_run_state();
  return 0;
}
