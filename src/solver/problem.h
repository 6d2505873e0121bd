// problem.h — the program-wide state of one run (file names, run mode, run parameters,
// integrator options, tolerances, the mechanism's lists and counts) and the readers of the
// problem, parameters and initial values files that fill it.
// Fatal conditions throw FatalExit after printing their message; only main catches it.
#ifndef TARVO_PROBLEM_H
#define TARVO_PROBLEM_H

#include <cstdio>
#include <optional>
#include <string>

#include "alnode.h"
#include "vector.h"

// Thrown to end the program with the given exit status; whatever belongs on standard output has
// been printed before. Only main catches it.
struct FatalExit {
  int status;
};

// Ends the program with status 1 where it prints nothing on standard output: writes the one-line
// diagnostic "tarvo: MESSAGE" on standard error, then throws FatalExit{1}.
[[noreturn]] void fail_silently(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr int kOptionCount = 40;  // length of iopt and ropt

// The linear solver attached to each integrator's Newton iteration (--linear-solver=NAME).
// kAuto is resolved to kDense or kSparse by the size of the mechanism before the run.
enum class LinearSolverKind { kDense, kBand, kDiag, kGmres, kSparse, kAuto };

// The LinearSolverKind called name ("dense", ...); false when there is none of that name.
bool parse_linear_solver(const char* name, LinearSolverKind* kind);
constexpr int kSimulationMode = 1;
constexpr int kFitMode = 2;

// The state of a run. File names are empty until read (a word is never empty).
struct RunState {
  std::string mechanism_file_name;
  std::string parameters_file_name;
  std::string initial_values_file_name;
  std::string output_file_name;
  std::string observations_file_name;
  std::string trace_file_name;  // --trace=FILE, empty when not given
  std::string mechanism_title;  // first comment line of the mechanism holding more than blanks
  LinearSolverKind linear_solver = LinearSolverKind::kDense;  // --linear-solver=NAME
  int run_mode = kSimulationMode;
  int mode_word_line = 0;  // line of the problem file that holds the mode word
  int adjustable_count = 0;
  int observation_count = 0;
  bool results_finished = false;
  bool results_header_pending = true;   // the output file's header is still to be written
  std::FILE* results_stream = nullptr;  // the output file, or standard output
  std::FILE* trace_stream = nullptr;    // the step trace file of --trace=FILE, when open
  int results_write_error = 0;          // errno of the output file's first failed write, or 0
  int trace_write_error = 0;            // errno of the trace file's first failed write, or 0
  bool integration_failed = false;      // a simulation's Zarn call failed
  long objective_calls = 0;             // sum_of_squares calls of the fit
  long objective_failures = 0;          // of them, those whose integration failed

  // Time grid and fit settings from the parameters file.
  double start_time = 0.0;
  double output_interval = 0.0;
  double end_time = 0.0;
  int point_count = 0;
  double fit_step = 0.0;
  double fit_tolerance = 0.0;
  int fit_max_iterations = 0;

  // Integrator options handed to ZarnMalloc.
  int iopt[kOptionCount] = {};
  double ropt[kOptionCount] = {};
  double reltol = 1e-6;
  Vector* abstol = nullptr;         // species_count absolute tolerances, in species order
  Vector* initial_state = nullptr;  // starting concentrations, in species order

  List reaction_list = nullptr;  // Reaction records, file order
  int reaction_count = 0;
  List species_list = nullptr;  // Species records, species order
  int species_count = 0;
};

extern RunState problem;

// Releases what a run holds (the two Vectors, the species list, the reaction list, in this
// order) and sets every field to its starting value, so that several runs can follow each other
// in one process.
void reset_run_state();
// Releases the Vectors and lists only, leaving the other fields alone.
void release_run_state();

// Skips a UTF-8 byte-order mark (EF BB BF) at the very start of stream; any other start is left
// unread. Call right after opening.
void skip_byte_order_mark(std::FILE* stream);

// Reads one word (a maximal run of non-white-space bytes, of any length) from stream, skipping
// white space before and after it. Empty when the stream ends before a word.
std::optional<std::string> read_word(std::FILE* stream);

// Reads the problem file: four file names, the mode word ("FIT" exactly selects fit mode) and in
// fit mode the observations file name; then prints the report lines. Resets the file names,
// run_mode, adjustable_count, observation_count and results_finished first. Returns 1 after
// " could not open NAME" when the file cannot be opened; throws FatalExit(1) (diagnostic on
// standard error only) when it ends before a required word.
int read_problem_file(const char* file_name);

// Reads start_time, output_interval, end_time and point_count and, in fit mode, fit_step,
// fit_tolerance and fit_max_iterations (negative ones replaced by 0.5, 1e-8 and 100) from
// parameters_file_name. Fields that cannot be read keep their values. Field 4 is read as a
// decimal number and must be a whole number within the range of int. Throws FatalExit(1) when
// the file cannot be opened, and after a one-line message when, in field order, field 1 or 3 is
// not finite, the output interval is not a positive finite number, field 4 is not whole, or
// (fit mode) field 5 or 6 is not finite.
void read_parameters();

// Reads the records (name, starting concentration, absolute tolerance) of
// initial_values_file_name into the species' concentrations and element index-1 of abstol.
// Throws FatalExit(1) when the file cannot be opened, when a name is not that of a species, when
// a name is not followed by two numbers, and when one of them is not finite.
void read_initial_values(List species, Vector* abstol);

// Sets the concentration of the species called name. Returns 1 after printing
// "NAME is not a valid species name!" when there is none.
int set_species_concentration(List species, const char* name, double value);

// The index of the species called name; prints "NAME is not a valid species name!" and throws
// FatalExit(1) when there is none.
int species_index_of(List species, const char* name);

// The number of output steps after the start time: the smaller of point_count and q + 1 for
// q = (end_time - start_time) / output_interval truncated toward zero. A NaN or +infinite q
// leaves point_count; a q + 1 below the int range gives 0 (no steps either way).
int bound_point_count(int point_count, double start_time, double end_time, double output_interval);

#endif
