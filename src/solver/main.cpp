// main.cpp — the tarvo program: command-line options, the banner, and the run in its order
// (problem file, parameters, mechanism, species, initial values, listing, the run itself,
// release). Fatal conditions anywhere below arrive here as FatalExit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "solver/fit/fit.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/report.h"
#include "solver/input/convert.h"
#include "solver/input/experiments.h"
#include "solver/input/extended_mechanism.h"
#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/integrator_options.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/input/problem_file.h"
#include "solver/input/warnings.h"
#include "solver/kinetics/kinetics.h"
#include "solver/plot/plot.h"
#include "solver/plot/plot_profile.h"
#include "solver/plot/plot_sensitivity.h"
#include "solver/run/accuracy_check.h"
#include "solver/run/output_files.h"
#include "solver/run/output_request.h"
#include "solver/run/run_state.h"
#include "solver/run/sensitivity.h"
#include "solver/run/simulation.h"
#include "solver/usage.h"

namespace {

void print_banner() {
  std::printf("%s\n%s%s", "Tarvo 3.21",
              "\n"
              "  Tarvo models multistep chemical reactions\n"
              "  and optionally fits rate parameters using experimental data.\n"
              "  Documentation: see README.md in the distribution.\n"
              "\n",
              "  Tarvo is free software; report problems through the project's issue tracker.\n");
}

// Walks species_list and copies each concentration into element k-1 of v for the k-th species.
void copy_concentrations(List species, Vector* v) {
  int k = 0;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    v->data[k++] = static_cast<const Species*>(node->element)->concentration;
  }
}

int run(int argc, char** argv) {
  // Options begin with "--" and are taken out before the positional arguments are read.
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    print_usage(stdout);
    return 0;
  }
  std::vector<const char*> args;
  LinearSolverKind linear_solver = LinearSolverKind::kDense;
  bool linear_solver_given = false;
  plot_request = PlotRequest{};
  mechanism_conditions = MechanismConditions{};
  convert_request = ConvertRequest{};
  integrator_options = IntegratorOptions{};
  output_request = OutputRequest{};
  sensitivities_file_name.clear();
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) != 0) {
      args.push_back(arg);
    } else if (std::strcmp(arg, "--help") == 0) {
      print_usage(stdout);
      return 0;
    } else if (std::strcmp(arg, "--no-warnings") == 0) {
      warnings_enabled = false;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("Tarvo 3.21\n");
      return 0;
    } else if (std::strncmp(arg, "--trace=", 8) == 0 && arg[8] != '\0') {
      problem.trace_file_name = arg + 8;
    } else if (std::strncmp(arg, "--sensitivities=", 16) == 0 && arg[16] != '\0') {
      sensitivities_file_name = arg + 16;
    } else if (const int plot_taken = parse_plot_option(arg); plot_taken != 0) {
      if (plot_taken < 0)
        return 1;
    } else if (std::strncmp(arg, "--linear-solver=", 16) == 0 &&
               parse_linear_solver(arg + 16, &linear_solver)) {
      linear_solver_given = true;
    } else if (const int taken = parse_fit_option(arg); taken != 0) {
      if (taken < 0)
        return 1;
    } else if (const int integrator_taken = parse_integrator_option(arg); integrator_taken != 0) {
      if (integrator_taken < 0)
        return 1;
    } else if (const int output_taken = parse_output_option(arg); output_taken != 0) {
      if (output_taken < 0)
        return 1;
    } else if (const int condition = parse_condition_option(arg); condition != 0) {
      if (condition < 0)
        return 1;
    } else if (parse_convert_option(arg)) {
    } else {
      std::fprintf(stderr, "tarvo: unknown option %s; %s\n", arg, kUsageLine);
      return 1;
    }
  }

  // A conversion of an equation file takes the place of a run.
  if (!convert_request.equations_file.empty())
    return convert_equation_file(convert_request.equations_file, convert_request.species_file,
                                 stdout);
  if (!convert_request.species_file.empty()) {
    std::fprintf(stderr, "tarvo: --species=FILE needs --convert=FILE\n");
    return 1;
  }
  if (check_fit_options() != 0)
    return 1;
  if (check_output_options() != 0)
    return 1;
  if (check_plot_options() != 0)
    return 1;

  // Integrator defaults, then the overrides of arguments 2 to 4.
  const std::string trace_file_name = problem.trace_file_name;
  reset_run_state();
  problem.trace_file_name = trace_file_name;
  problem.linear_solver = linear_solver;
  if (apply_integrator_options(args) != 0)
    return 1;

  print_banner();
  if (args.empty())
    fail_silently("no problem file given; %s", kUsageLine);
  if (read_problem_file(args[0]) != 0)
    throw FatalExit{1};
  if (!fit_options.experiments_file_name.empty()) {
    if (problem.run_mode != kFitMode)
      fail_silently("--experiments=FILE needs fit mode (the mode word FIT in the problem file)");
    read_experiments_file(fit_options.experiments_file_name);
  }
  check_output_names(args[0], plot_request.file_name);
  if (problem.run_mode == kFitMode)
    check_report_name(args[0], plot_request.file_name);
  check_sensitivities_name(args[0], plot_request.file_name,
                           problem.run_mode == kFitMode ? fit_options.report_file_name : "");
  check_profile_plot_name(args[0]);
  check_sensitivity_plot_name(args[0]);
  open_trace_file();

  problem.start_time = 0.0;
  problem.output_interval = 0.0;
  problem.end_time = 0.0;
  problem.point_count = 0;
  if (problem.parameters_file_name.empty())
    fail_silently("no parameters file named");
  read_parameters();

  if (problem.mechanism_file_name.empty())
    fail_silently("no mechanism file named");
  watch_mechanism_lines();
  problem.reaction_list = read_any_mechanism();
  problem.reaction_count = list_count(problem.reaction_list);
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
  std::printf("%d reactions involving %d species\n", problem.reaction_count, problem.species_count);
  if (problem.adjustable_count >= 1 && problem.run_mode == kFitMode) {
    std::printf("%d adjustable reactions\n", problem.adjustable_count);
  }
  if (mechanism_extras.adjustable_constant_count >= 1 && problem.run_mode == kFitMode) {
    std::printf("%d adjustable constants of the rate expressions\n",
                mechanism_extras.adjustable_constant_count);
  }

  if (problem.species_count == 0) {
    std::printf(" could not use mechanism file %s: it names no species\n",
                problem.mechanism_file_name.c_str());
    throw FatalExit{1};
  }
  check_plot_species();
  check_output_request();
  problem.initial_state = VecCreate(problem.species_count, nullptr);
  problem.abstol = VecCreate(problem.species_count, nullptr);
  if (problem.initial_state == nullptr || problem.abstol == nullptr) {
    fail_silently("out of memory for the state of %d species", problem.species_count);
  }
  VecFill(integrator_options.atol, problem.abstol);

  if (problem.initial_values_file_name.empty())
    fail_silently("no initial values file named");
  read_initial_values(problem.species_list, problem.abstol);
  // In a global fit each experiment starts from its own state, not from this file's alone.
  if (!experiments_given())
    warn_reactions_that_cannot_run();
  warn_fit_without_adjustable(args[0], problem.mode_word_line);
  copy_concentrations(problem.species_list, problem.initial_state);
  save_initial_concentrations(problem.species_list);
  print_model();
  problem.point_count = bound_point_count(problem.point_count, problem.start_time, problem.end_time,
                                          problem.output_interval);

  // The files written whole after the run (report, plot) must be writable before any
  // integration, so that a long run is not lost to a name that cannot be used.
  check_report_file();
  check_sensitivities_file();
  check_plot_file();
  check_profile_plot_file();
  check_sensitivity_plot_file();
  compile_mechanism();
  choose_linear_solver(linear_solver_given);
  // Warnings about the run's values after it, and the second integration of --check.
  RunWatch run_watch(integrator_options.check);
  watch_simulation(&run_watch);
  if (problem.run_mode == kFitMode) {
    fit_rate_constants(problem.point_count, problem.output_interval, problem.start_time,
                       problem.initial_state);
  } else {
    run_simulation(problem.point_count, problem.output_interval, problem.start_time,
                   problem.initial_state);
  }
  watch_simulation(nullptr);

  // The sensitivity coefficients of --sensitivities=FILE at the constants the run ended with; a
  // file that cannot be written makes the exit status 1.
  const bool sensitivities_written =
      write_sensitivities(problem.point_count, problem.output_interval, problem.start_time);

  // The picture of --plot, if asked for; a plot file that cannot be written makes the exit
  // status 1 but leaves standard output as the run made it.
  const bool plotted = write_plot();
  const bool profiles_plotted = write_profile_plot();
  const bool sensitivities_plotted = write_sensitivity_plot();

  // "finished" (or the write failure in its place), then the Vectors, the species list and the
  // reaction list.
  int status = finish_run();
  if (status == 0 && (fit_report_failed() || !sensitivities_written))
    status = 1;
  release_run_state();
  return plotted && profiles_plotted && sensitivities_plotted ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const FatalExit& fatal) {
    release_run_state();
    return fatal.status;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: out of memory\n");
    release_run_state();
    return 1;
  }
}
