// whole_run_fuzz.cpp — a whole run in-process: the fuzzer's bytes are the mechanism, the initial
// values and the observations file, separated by lines "%%". The first byte chooses the number
// of output steps (bits 0-2), a step trace (bit 3), an output file that names the mechanism
// (bit 4), --no-warnings (bit 5) and fit mode (bit 7). The time grid and the fit settings are
// kept small (the parameters reader has its own target), and so are the step limit and the number
// of fit evaluations (the pattern search's iteration limit counts only step reductions, so it does
// not bound the work), so that every run is quick.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "solver/input/warnings.h"

int tarvo_main(int argc, char** argv);  // the program's main, renamed for this target

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch here;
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
  const char* output = (flags & 0x10) != 0 ? "mech.txt" : "out.txt";
  write_file("problem.txt", std::string("mech.txt params.txt init.txt ") + output +
                                (fit ? " FIT obs.txt\n" : " SIM\n"));
  std::remove("trace.txt");  // the trace is appended to; keep it from growing run after run
  std::vector<std::string> args = {"tarvo", "problem.txt", "200", "--max-evaluations=100"};
  if ((flags & 0x08) != 0)
    args.push_back("--trace=trace.txt");
  if ((flags & 0x20) != 0)
    args.push_back("--no-warnings");
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  tarvo_main(static_cast<int>(args.size()), argv.data());
  warnings_enabled = true;
  return 0;
}
