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
#include "solver/run/output_files.h"
#include "solver/run/run_state.h"
#include "solver/run/simulation.h"

namespace {

constexpr const char* kUsageLine =
    "usage: tarvo [OPTION...] PROBLEM_FILE [STEP_LIMIT [MAX_ORDER [RELTOL]]]";

void print_usage() {
  std::printf(
      "%s\n"
      "\n"
      "Runs the problem that PROBLEM_FILE describes. The problem file holds five or six words:\n"
      "  the mechanism file, the parameters file, the initial values file, the output file,\n"
      "  the mode word (FIT fits the adjustable rate constants, any other word simulates),\n"
      "  and in fit mode the observations file.\n"
      "\n"
      "  STEP_LIMIT    largest number of integrator steps per output time (default 5000)\n"
      "  MAX_ORDER     largest method order (default 0: the integrator's own limit)\n"
      "  RELTOL        relative tolerance (default 1e-6)\n"
      "  --step-limit=N, --max-order=N, --rtol=VALUE\n"
      "                the same as STEP_LIMIT, MAX_ORDER and RELTOL; an option given wins\n"
      "                over the positional argument\n"
      "  --atol=VALUE  absolute tolerance of every species that the initial values file\n"
      "                does not set (default 1e-8)\n"
      "  --trace=FILE  append the integrator's step trace to FILE\n"
      "  --no-warnings do not warn (on standard error) about inputs that look like mistakes\n"
      "  --linear-solver=NAME\n"
      "                the linear solver of the integrator's Newton iteration:\n"
      "                dense (the default) factors the full matrix; suits any mechanism\n"
      "                sparse factors it on the mechanism's sparsity pattern; much faster\n"
      "                  from some 50 species on\n"
      "                auto picks dense below 12 species, sparse below 100, else gmres\n"
      "                band factors only the band of the Jacobian in species order; suits\n"
      "                  large mechanisms whose species react only with near neighbours in\n"
      "                  the list (chains, discretised transport); elsewhere the band is\n"
      "                  the whole matrix\n"
      "                diag uses only an estimate of the Jacobian's diagonal; suits weakly\n"
      "                  coupled mechanisms, not stiff ones where large species feed small\n"
      "                  ones quickly (as in Robertson's reaction)\n"
      "                gmres iterates with products J*v, preconditioned by the sparse\n"
      "                  factorisation of the Newton matrix, refreshed only when the\n"
      "                  iterations slow down; the fastest from some 100 species on\n"
      "  --fit-method=hooke-jeeves|lm\n"
      "                the fit's search: the direct search (the default), or\n"
      "                Levenberg-Marquardt on the logarithms of the constants\n"
      "  --report=FILE write the fit report to FILE (JSON when FILE ends in .json)\n"
      "  --max-evaluations=N\n"
      "                stop the search after N integrations (default: no limit)\n"
      "  --fit-starts=N  lm: N starts within a factor of 10 of the given constants\n"
      "  --seed=S      seed of the starts' draws (default 1)\n"
      "  --threads=N   threads of the lm search and the report (default: all)\n"
      "  --quiet-probes  count the integrator messages of the fit's probes, not print them\n"
      "  --plot=FILE.svg\n"
      "                draw the run as a picture: concentrations against time; in fit mode\n"
      "                the observations, the fitted model and the weighted residuals\n"
      "  --plot-species=A,B\n"
      "                the species to draw, in this order (default: all; in fit mode the\n"
      "                observed ones)\n"
      "  --plot-scale=SCALE\n"
      "                lin (default), logx, logy or loglog\n"
      "  --help, -h    print this text\n"
      "  --version     print the version\n"
      "\n"
      "See README.md in the distribution for the file formats.\n",
      kUsageLine);
}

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
    print_usage();
    return 0;
  }
  std::vector<const char*> args;
  LinearSolverKind linear_solver = LinearSolverKind::kDense;
  bool linear_solver_given = false;
  plot_request = PlotRequest{};
  integrator_options = IntegratorOptions{};
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) != 0) {
      args.push_back(arg);
    } else if (std::strcmp(arg, "--help") == 0) {
      print_usage();
      return 0;
    } else if (std::strcmp(arg, "--no-warnings") == 0) {
      warnings_enabled = false;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("Tarvo 3.21\n");
      return 0;
    } else if (std::strncmp(arg, "--trace=", 8) == 0 && arg[8] != '\0') {
      problem.trace_file_name = arg + 8;
    } else if (std::strncmp(arg, "--plot=", 7) == 0 && arg[7] != '\0') {
      plot_request.file_name = arg + 7;
    } else if (std::strncmp(arg, "--plot-species=", 15) == 0) {
      std::string error;
      if (!parse_plot_species(arg + 15, &plot_request.species, &error)) {
        std::fprintf(stderr, "tarvo: %s\n", error.c_str());
        return 1;
      }
      plot_request.species_given = true;
    } else if (std::strncmp(arg, "--plot-scale=", 13) == 0) {
      if (!parse_plot_scale(arg + 13, &plot_request.scale)) {
        std::fprintf(stderr,
                     "tarvo: unknown plot scale %s; the scales are lin, logx, logy, loglog\n",
                     arg + 13);
        return 1;
      }
      plot_request.scale_given = true;
    } else if (std::strncmp(arg, "--linear-solver=", 16) == 0 &&
               parse_linear_solver(arg + 16, &linear_solver)) {
      linear_solver_given = true;
    } else if (const int taken = parse_fit_option(arg); taken != 0) {
      if (taken < 0)
        return 1;
    } else if (const int integrator_taken = parse_integrator_option(arg); integrator_taken != 0) {
      if (integrator_taken < 0)
        return 1;
    } else {
      std::fprintf(stderr, "tarvo: unknown option %s; %s\n", arg, kUsageLine);
      return 1;
    }
  }

  if (check_fit_options() != 0)
    return 1;
  if ((plot_request.species_given || plot_request.scale_given) && plot_request.file_name.empty()) {
    std::fprintf(stderr, "tarvo: --plot-species and --plot-scale need --plot=FILE.svg\n");
    return 1;
  }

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
  check_output_names(args[0], plot_request.file_name);
  if (problem.run_mode == kFitMode)
    check_report_name(args[0], plot_request.file_name);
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
  problem.reaction_list = read_mechanism();
  problem.reaction_count = list_count(problem.reaction_list);
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
  std::printf("%d reactions involving %d species\n", problem.reaction_count, problem.species_count);
  if (problem.adjustable_count >= 1 && problem.run_mode == kFitMode) {
    std::printf("%d adjustable reactions\n", problem.adjustable_count);
  }

  if (problem.species_count == 0) {
    std::printf(" could not use mechanism file %s: it names no species\n",
                problem.mechanism_file_name.c_str());
    throw FatalExit{1};
  }
  check_plot_species();
  problem.initial_state = VecCreate(problem.species_count, nullptr);
  problem.abstol = VecCreate(problem.species_count, nullptr);
  if (problem.initial_state == nullptr || problem.abstol == nullptr) {
    fail_silently("out of memory for the state of %d species", problem.species_count);
  }
  VecFill(integrator_options.atol, problem.abstol);

  if (problem.initial_values_file_name.empty())
    fail_silently("no initial values file named");
  read_initial_values(problem.species_list, problem.abstol);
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
  check_plot_file();
  compile_mechanism();
  choose_linear_solver(linear_solver_given);
  if (problem.run_mode == kFitMode) {
    fit_rate_constants(problem.point_count, problem.output_interval, problem.start_time,
                       problem.initial_state);
  } else {
    run_simulation(problem.point_count, problem.output_interval, problem.start_time,
                   problem.initial_state);
  }

  // The picture of --plot, if asked for; a plot file that cannot be written makes the exit
  // status 1 but leaves standard output as the run made it.
  const bool plotted = write_plot();

  // "finished" (or the write failure in its place), then the Vectors, the species list and the
  // reaction list.
  int status = finish_run();
  if (status == 0 && fit_report_failed())
    status = 1;
  release_run_state();
  return plotted ? status : 1;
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
