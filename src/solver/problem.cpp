// problem.cpp — the run's program-wide state and the readers of the problem, parameters and
// initial values files.
#include "problem.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <unordered_map>

#include "kinetics.h"
#include "mechanism.h"
#include "observations.h"
#include "warnings.h"

RunState problem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Skips white space (as isspace says); returns the first other byte, pushed back, or EOF.
int skip_space(std::FILE* stream) {
  int c;
  while ((c = std::getc(stream)) != EOF && std::isspace(c)) {
  }
  if (c != EOF)
    std::ungetc(c, stream);
  return c;
}

// A required word of the problem file; the file ending before it ends the run.
std::string required_word(std::FILE* stream, const char* file_name, const char* what) {
  std::optional<std::string> word = read_word(stream);
  if (!word)
    fail_silently("problem file %s ends before the %s", file_name, what);
  return *word;
}

// Reads one number with the "%le" conversion from where stream stands, after white space. Returns
// the fscanf result and stores in text the characters the conversion consumed (read back from the
// file; when the stream cannot tell its position, the value printed with "%g").
int read_number_text(std::FILE* stream, double* value, std::string* text) {
  skip_space(stream);
  const long begin = std::ftell(stream);
  const int got = std::fscanf(stream, "%le", value);
  const long end = std::ftell(stream);
  text->clear();
  if (begin >= 0 && end > begin && std::fseek(stream, begin, SEEK_SET) == 0) {
    for (long i = begin; i < end; ++i) {
      const int c = std::getc(stream);
      if (c == EOF)
        break;
      text->push_back(static_cast<char>(c));
    }
    std::fseek(stream, end, SEEK_SET);
  } else if (got == 1) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", *value);
    *text = buffer;
  }
  return got;
}

// A whole number within the range of int: the output steps of the parameters file.
bool is_whole_int(double value) {
  return std::isfinite(value) && std::trunc(value) == value &&
         value >= static_cast<double>(INT_MIN) && value <= static_cast<double>(INT_MAX);
}

[[noreturn]] void reject_parameters(const char* name, const char* format, const char* what) {
  std::printf(" could not use parameters file %s: ", name);
  std::printf(format, what);
  std::printf("\n");
  throw FatalExit{1};
}

}  // namespace

void skip_byte_order_mark(std::FILE* stream) {
  const int c0 = std::getc(stream);
  if (c0 == 0xEF) {
    const int c1 = std::getc(stream);
    if (c1 == 0xBB) {
      const int c2 = std::getc(stream);
      if (c2 == 0xBF)
        return;
      if (c2 != EOF)
        std::ungetc(c2, stream);
    }
    // Not a byte-order mark: go back to the start (text files here are seekable; a stream that
    // is not keeps what could be pushed back).
    if (std::fseek(stream, 0, SEEK_SET) == 0)
      return;
    if (c1 != EOF)
      std::ungetc(c1, stream);
    return;
  }
  if (c0 != EOF)
    std::ungetc(c0, stream);
}

void fail_silently(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("tarvo: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  throw FatalExit{1};
}

void release_run_state() {
  if (problem.initial_state != nullptr)
    VecDestroy(problem.initial_state);
  if (problem.abstol != nullptr)
    VecDestroy(problem.abstol);
  problem.initial_state = nullptr;
  problem.abstol = nullptr;
  release_mechanism_tables();
  list_destroy(&problem.species_list, species_release);
  list_destroy(&problem.reaction_list, reaction_release);
  if (problem.results_stream != nullptr && problem.results_stream != stdout)
    std::fclose(problem.results_stream);
  problem.results_stream = nullptr;
  if (problem.trace_stream != nullptr)
    std::fclose(problem.trace_stream);
  problem.trace_stream = nullptr;
}

void reset_run_state() {
  release_run_state();
  reset_observations();
  problem = RunState{};
  // The integrator's defaults of a run: a step limit of 5000 per call, everything else 0.
  problem.iopt[1] = 5000;
}

std::optional<std::string> read_word(std::FILE* stream) {
  if (skip_space(stream) == EOF)
    return std::nullopt;
  std::string word;
  int c;
  while ((c = std::getc(stream)) != EOF && !std::isspace(c))
    word.push_back(static_cast<char>(c));
  if (c != EOF)
    skip_space(stream);
  return word;
}

int read_problem_file(const char* file_name) {
  File file(std::fopen(file_name, "r"));
  if (!file) {
    std::printf(" could not open %s\n", file_name);
    return 1;
  }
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
  skip_space(f);
  const long mode_offset = std::ftell(f);
  const std::string mode_word = required_word(f, file_name, "mode word");
  problem.mode_word_line = mode_offset < 0 ? 0 : FileLines(file_name).line_of(mode_offset);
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

void read_parameters() {
  const char* name = problem.parameters_file_name.c_str();
  std::string steps_text;  // the characters field 4 was read from
  bool steps_read = false;
  double steps = 0.0;
  {
    File file(std::fopen(name, "r"));
    if (!file)
      fail_silently("could not open parameters file %s", name);
    std::FILE* f = file.get();
    skip_byte_order_mark(f);
    // Each group of fields stops at the first field it cannot fill; unfilled fields keep their
    // values, and the next group starts where the previous one stopped.
    double* const grid[] = {&problem.start_time, &problem.output_interval, &problem.end_time};
    bool grid_complete = true;
    for (double* field : grid) {
      if (std::fscanf(f, "%le", field) != 1) {
        grid_complete = false;
        break;
      }
    }
    if (grid_complete)
      steps_read = read_number_text(f, &steps, &steps_text) == 1;
    if (problem.run_mode == kFitMode) {
      const long fit_offset = std::ftell(f);
      const int got = std::fscanf(f, "%le %le %d\n", &problem.fit_step, &problem.fit_tolerance,
                                  &problem.fit_max_iterations);
      if (got == EOF || got == 0) {
        skip_space(f);
        const long at = got == EOF ? std::ftell(f) : fit_offset;
        warn(name, at < 0 ? 0 : FileLines(name).line_of(at),
             "fit mode, but no fit settings follow the time grid, so the fit step is 0 and "
             "nothing is searched; write the fit step, tolerance and iteration limit, such as "
             "0.5 1e-8 100");
      }
    }
  }
  // The checks, in field order. The number of output steps is found by dividing by the interval.
  if (!std::isfinite(problem.start_time))
    reject_parameters(name, "field %s is not a finite number", "1");
  if (!(problem.output_interval > 0.0) || !std::isfinite(problem.output_interval)) {
    std::printf(
        " could not use parameters file %s: the output interval %le is not a positive "
        "finite number\n",
        name, problem.output_interval);
    throw FatalExit{1};
  }
  if (!std::isfinite(problem.end_time))
    reject_parameters(name, "field %s is not a finite number", "3");
  if (steps_read) {
    if (!is_whole_int(steps))
      reject_parameters(name, "the number of output steps %s is not a whole number",
                        steps_text.c_str());
    problem.point_count = static_cast<int>(steps);
  }
  if (problem.run_mode == kFitMode) {
    if (!std::isfinite(problem.fit_step))
      reject_parameters(name, "field %s is not a finite number", "5");
    if (!std::isfinite(problem.fit_tolerance))
      reject_parameters(name, "field %s is not a finite number", "6");
    if (problem.fit_step < 0)
      problem.fit_step = 0.5;
    if (problem.fit_tolerance < 0)
      problem.fit_tolerance = 1e-8;
    if (problem.fit_max_iterations < 0)
      problem.fit_max_iterations = 100;
  }
}

int set_species_concentration(List species, const char* name, double value) {
  ListNode* found = nullptr;
  if (list_find(species, name, species_name_compare, &found) != 0) {
    std::printf("%s is not a valid species name!\n", name);
    return 1;
  }
  static_cast<Species*>(found->element)->concentration = value;
  return 0;
}

int species_index_of(List species, const char* name) {
  ListNode* found = nullptr;
  if (list_find(species, name, species_name_compare, &found) != 0) {
    std::printf("%s is not a valid species name!\n", name);
    throw FatalExit{1};
  }
  return static_cast<Species*>(found->element)->index;
}

void read_initial_values(List species, Vector* abstol) {
  const char* file_name = problem.initial_values_file_name.c_str();
  File file(std::fopen(file_name, "r"));
  if (!file)
    fail_silently("could not open initial values file %s", file_name);
  std::FILE* f = file.get();
  skip_byte_order_mark(f);
  std::unordered_map<std::string, long> first_offsets;  // where each name was first given
  FileLines lines(file_name);
  const SpeciesNameIndex species_by_name(species);
  // Records of a name, a starting concentration and an absolute tolerance, up to the end of
  // the file; white space after a record is skipped so that the end is seen right after it.
  for (;;) {
    skip_space(f);
    const long name_offset = std::ftell(f);
    std::optional<std::string> name = read_word(f);
    if (!name)
      break;
    double concentration = 0.0;
    double tolerance = 0.0;
    if (std::fscanf(f, "%le %le", &concentration, &tolerance) != 2) {
      std::printf(" could not read initial values file %s: %s is not followed by two numbers\n",
                  file_name, name->c_str());
      throw FatalExit{1};
    }
    for (const double value : {concentration, tolerance}) {
      if (!std::isfinite(value)) {
        std::printf(" could not use initial values file %s: %g for %s is not a finite number\n",
                    file_name, value, name->c_str());
        throw FatalExit{1};
      }
    }
    skip_space(f);
    const auto [first, inserted] = first_offsets.emplace(*name, name_offset);
    if (!inserted && warnings_enabled) {
      warn(file_name, lines.line_of(name_offset),
           "%s is named again (first on line %d); the values of its last record are used; give "
           "each species one record",
           name->c_str(), lines.line_of(first->second));
    }
    // The species is found through the index; a name outside the list goes to the two lookups
    // by walking, which report it once each and end the run.
    Species* found = species_by_name.find(name->c_str());
    if (found == nullptr) {
      set_species_concentration(species, name->c_str(), concentration);
      species_index_of(species, name->c_str());
      throw FatalExit{1};
    }
    found->concentration = concentration;
    abstol->data[found->index - 1] = tolerance;
  }
}

int bound_point_count(int point_count, double start_time, double end_time, double output_interval) {
  const double q = std::trunc((end_time - start_time) / output_interval);
  if (std::isnan(q) || q == HUGE_VAL)
    return point_count;
  const double steps = q + 1.0;
  if (!(steps < static_cast<double>(point_count)))
    return point_count;
  if (steps < static_cast<double>(INT_MIN))
    return 0;
  return static_cast<int>(steps);
}

bool parse_linear_solver(const char* name, LinearSolverKind* kind) {
  struct Choice {
    const char* name;
    LinearSolverKind kind;
  };
  static constexpr Choice kChoices[] = {
      {"dense", LinearSolverKind::kDense},
      {"band", LinearSolverKind::kBand},
      {"diag", LinearSolverKind::kDiag},
      {"gmres", LinearSolverKind::kGmres},
      {"sparse", LinearSolverKind::kSparse},
      {"auto", LinearSolverKind::kAuto},
  };
  for (const Choice& choice : kChoices) {
    if (std::strcmp(name, choice.name) == 0) {
      *kind = choice.kind;
      return true;
    }
  }
  return false;
}
