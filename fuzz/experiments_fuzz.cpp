// experiments_fuzz.cpp — the experiments file and an experiment's observations table on arbitrary
// bytes, for a mechanism of the species A, B and C with one adjustable constant. An even first
// byte makes the rest the experiments file (beside a valid table, obs.csv); an odd one makes the
// rest the table (named by a valid experiments file with a parameter and an observable).
#include "base/vector.h"
#include "fuzz_support.h"
#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  {
    const InScratch here;
    write_file("mech.txt", std::string("1 A + B --> C *\n"));
    write_file("init.txt", std::string("A 1 1e-9\nB 0.5\n"));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const InScratch here;
  const bool table = (data[0] & 1) != 0;
  if (table) {
    write_file("obs.csv", data + 1, size - 1);
    write_file("experiments.txt",
               std::string("experiment name=x initial=init.txt observations=obs.csv\n"
                           "fit-initial A\nparameter eps 2\nobservable s = eps * (A + 2*B) + 1\n"
                           "bound A 0 inf\n"));
  } else {
    write_file("experiments.txt", data + 1, size - 1);
    write_file("obs.csv", std::string("time,A,sigma(A),C\n0,1,0.1,0\n1,0.5,0.1,\n"));
  }
  reset_run_state();
  problem.mechanism_file_name = "mech.txt";
  problem.output_file_name = "out.txt";
  problem.output_interval = 1.0;
  try {
    problem.reaction_list = read_mechanism();
    problem.species_list = build_species_list(problem.reaction_list);
    problem.species_count = list_count(problem.species_list);
    problem.abstol = VecCreate(problem.species_count, nullptr);
    VecFill(1e-8, problem.abstol);
    read_experiments_file("experiments.txt");
    load_experiments();
  } catch (const FatalExit&) {
  }
  reset_run_state();
  return 0;
}
