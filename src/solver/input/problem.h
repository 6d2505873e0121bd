// problem.h — the program-wide state of one run (file names, run mode, run parameters,
// integrator options, tolerances, the mechanism's lists and counts). The readers of the input
// files fill it; run_state.h releases and resets it.
#ifndef TARVO_PROBLEM_H
#define TARVO_PROBLEM_H

#include <cstdio>
#include <string>
#include <vector>

#include "base/alnode.h"
#include "base/vector.h"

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
  bool results_open_failed = false;     // the output file could not be opened (standard output)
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
  // 1-based species indices in the order the initial values file first named them.
  std::vector<int> initial_values_order;
};

extern RunState problem;

#endif
