// problem_file_fuzz.cpp — the problem file reader on arbitrary bytes, then the check that the
// output and trace files name no input.
#include "fuzz_support.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/input/problem_file.h"
#include "solver/run/output_files.h"
#include "solver/run/run_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
  write_file("problem.txt", data, size);
  reset_run_state();
  problem.trace_file_name = size > 0 && (data[0] & 1) ? "trace.txt" : "";
  try {
    if (read_problem_file("problem.txt") == 0)
      check_output_names("problem.txt", "");
  } catch (const FatalExit&) {
  }
  reset_run_state();
  return 0;
}
