// problem_file.cpp — the reader of the problem file: the names of the run's files and its mode.
#include "solver/input/problem_file.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/input/text_input.h"
#include "solver/input/warnings.h"

namespace {

// Reads the problem file word by word into the shared state in problem, then reports the names it
// found. The words have no labels, so their order alone decides which field each one fills. The
// mode word decides whether a further name is read. The file handle closes itself on every way
// out, including the exception thrown when a word is missing.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A required word of the problem file; the file ending before it ends the run.
std::string required_word(std::FILE* stream, const char* file_name, const char* what) {
  std::optional<std::string> word = read_word(stream);
  // The dereference below relies on fail_silently throwing instead of returning.
  if (!word)
    fail_silently("problem file %s ends before the %s", file_name, what);
  return *word;
}

}  // namespace

int read_problem_file(const char* file_name) {
  File file(std::fopen(file_name, "r"));
  if (!file) {
    std::printf(" could not open %s\n", file_name);
    return 1;
  }
  // The resets come after the open check, so a file that cannot be opened leaves the earlier state
  // as it was.
  problem.mechanism_file_name.clear();
  problem.parameters_file_name.clear();
  problem.initial_values_file_name.clear();
  problem.output_file_name.clear();
  problem.observations_file_name.clear();
  problem.observation_count = 0;
  problem.adjustable_count = 0;
  problem.results_finished = false;
  problem.run_mode = kSimulationMode;

  std::FILE* f = file.get();
  skip_byte_order_mark(f);
  problem.mechanism_file_name = required_word(f, file_name, "mechanism file name");
  problem.parameters_file_name = required_word(f, file_name, "parameters file name");
  problem.initial_values_file_name = required_word(f, file_name, "initial values file name");
  problem.output_file_name = required_word(f, file_name, "output file name");
  // White space is skipped before the offset is taken; otherwise the offset would lie at the end
  // of the previous word, often a line too early.
  skip_space(f);
  const long mode_offset = std::ftell(f);
  const std::string mode_word = required_word(f, file_name, "mode word");
  problem.mode_word_line = mode_offset < 0 ? 0 : FileLines(file_name).line_of(mode_offset);
  // A near miss such as "fit" only draws a warning: run_mode stays at simulation and no
  // observations name is read.
  if (mode_word != "FIT" && strcasecmp(mode_word.c_str(), "FIT") == 0) {
    warn(file_name, problem.mode_word_line,
         "the mode word %s selects simulation, not a fit; write FIT to fit", mode_word.c_str());
  }
  if (mode_word == "FIT") {
    problem.run_mode = kFitMode;
    problem.observations_file_name = required_word(f, file_name, "observations file name");
  }

  std::printf("The mechanism is %s\n", problem.mechanism_file_name.c_str());
  std::printf("The parameters are from %s\n", problem.parameters_file_name.c_str());
  std::printf("The output is to %s\n", problem.output_file_name.c_str());
  std::printf("The initial values are from %s\n", problem.initial_values_file_name.c_str());
  if (problem.run_mode == kFitMode) {
    std::printf("The observations are from %s\n", problem.observations_file_name.c_str());
  }
  return 0;
}
