// parameters_fuzz.cpp — the parameters file reader on arbitrary bytes, in both run modes, then
// the bound on the number of output steps.
#include "fuzz_support.h"
#include "solver/input/fatal.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
  write_file("params.txt", data, size);
  for (const int mode : {kSimulationMode, kFitMode}) {
    reset_run_state();
    problem.run_mode = mode;
    problem.parameters_file_name = "params.txt";
    try {
      read_parameters();
      bound_point_count(problem.point_count, problem.start_time, problem.end_time,
                        problem.output_interval);
    } catch (const FatalExit&) {
    }
  }
  reset_run_state();
  return 0;
}
