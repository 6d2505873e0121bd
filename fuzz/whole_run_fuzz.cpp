// whole_run_fuzz.cpp — a whole run in-process: the fuzzer's bytes are the mechanism, the initial
// values and the observations file, separated by lines "%%"; the first byte chooses the mode
// and the number of output steps. The time grid and the fit settings are kept small (the
// parameters reader has its own target), and so is the step limit, so that every run is quick.
#include <string>
#include <vector>

#include "fuzz_support.h"

int tarvo_main(int argc, char** argv);  // the program's main, renamed for this target

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const int flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t at = text.find("\n%%\n", begin);
    if (at == std::string::npos || parts.size() == 2) {
      parts.push_back(text.substr(begin));
      break;
    }
    parts.push_back(text.substr(begin, at + 1 - begin));
    begin = at + 4;
  }
  parts.resize(3);
  const bool fit = (flags & 0x80) != 0;
  write_file("mech.txt", parts[0]);
  write_file("init.txt", parts[1]);
  write_file("obs.txt", parts[2]);
  write_file("params.txt", "0 0.5 10 " + std::to_string(flags & 7) + "\n0.5 0.01 2\n");
  write_file("problem.txt", std::string("mech.txt params.txt init.txt out.txt ") +
                                (fit ? "FIT obs.txt\n" : "SIM\n"));
  char program[] = "tarvo";
  char problem_arg[] = "problem.txt";
  char step_limit[] = "200";
  char* argv[] = {program, problem_arg, step_limit, nullptr};
  tarvo_main(3, argv);
  return 0;
}
