// simulation.cpp — the simulation run and the writer of the output file.
#include "solver/run/simulation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "solver/input/fatal.h"
#include "solver/input/integrator_options.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/output_files.h"
#include "solver/run/output_request.h"
#include "solver/run/results_text.h"
#include "zarn/linear/zarnband.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarndiag.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"

namespace {
int quiet_depth = 0;                   // QuietKineticsIntegrators alive
SimulationWatcher* watcher = nullptr;  // of watch_simulation
}  // namespace

void watch_simulation(SimulationWatcher* w) {
  watcher = w;
}

QuietKineticsIntegrators::QuietKineticsIntegrators() {
  ++quiet_depth;
}
QuietKineticsIntegrators::~QuietKineticsIntegrators() {
  --quiet_depth;
}

static_assert(kOptionCount >= KRYLOV_OPTION_SLOTS, "iopt must hold the Krylov solver's counters");

void choose_linear_solver(bool given) {
  if (problem.linear_solver == LinearSolverKind::kAuto) {
    problem.linear_solver =
        problem.species_count >= kGmresCrossoverSpecies    ? LinearSolverKind::kGmres
        : problem.species_count >= kSparseCrossoverSpecies ? LinearSolverKind::kSparse
                                                           : LinearSolverKind::kDense;
  }
  if (problem.linear_solver == LinearSolverKind::kSparse ||
      problem.linear_solver == LinearSolverKind::kGmres) {
    kinetics_sparse_pattern();  // the analysis, once, before any integrator is made
  } else if (!given && warnings_enabled && problem.linear_solver == LinearSolverKind::kDense &&
             problem.species_count >= kSparseAdviceSpecies) {
    std::fflush(stdout);  // so that the two streams read in order on a terminal
    std::fprintf(stderr,
                 "tarvo: note: with %d species, --linear-solver=sparse, gmres or auto would solve "
                 "this mechanism faster than the default dense solver\n",
                 problem.species_count);
  }
}

void attach_linear_solver(void* zarn_mem, KineticsContext* context) {
  switch (problem.linear_solver) {
    case LinearSolverKind::kDense:
      ZarnAttachDense(zarn_mem, kinetics_jacobian, context);
      break;
    case LinearSolverKind::kBand: {
      int mupper = 0, mlower = 0;
      kinetics_jacobian_bandwidths(&mupper, &mlower);
      ZarnAttachBand(zarn_mem, mupper, mlower, kinetics_band_jacobian, context);
      break;
    }
    case LinearSolverKind::kDiag:
      ZarnAttachDiag(zarn_mem);
      break;
    case LinearSolverKind::kGmres: {
      // Analytic J*v from the index tables, preconditioned on the right by the sparse
      // factorisation of I - gamma*J, which is kept while GMRES converges in fewer than
      // kKrylovRefreshIters iterations and refreshed (fresh J, current gamma) when it slows. On
      // the right, GMRES stops on the true weighted residual of the Newton system, not on one
      // seen through P^-1. (The diagonal of I - gamma*J, the first preconditioner here, left
      // networks of fast reversible pairs such as syn50 at the step limit.)
      KrylovOptions options;
      options.preconditioning = PREC_RIGHT;
      options.precond_setup = sparse_precond_setup;
      options.precond_solve = sparse_precond_solve;
      options.precond_solve_lanes = sparse_precond_solve_lanes;
      options.precond_data = kinetics_sparse_preconditioner(context);
      options.jtimes = kinetics_jtimes;
      options.jac_data = context;
      options.refresh_iters = kKrylovRefreshIters;
      ZarnAttachSpgmr(zarn_mem, &options);
      break;
    }
    case LinearSolverKind::kSparse:
    case LinearSolverKind::kAuto:  // resolved by choose_linear_solver; sparse if it was not
      ZarnAttachSparse(zarn_mem, kinetics_sparse_pattern(), kinetics_sparse_jacobian, context);
      break;
  }
}

void* create_kinetics_integrator(double t0, Vector* y) {
  KineticsContext* context = kinetics_program_context();
  kinetics_context_load_rate_constants(context);
  return create_kinetics_integrator(t0, y, context);
}

void* create_kinetics_integrator(double t0, Vector* y, KineticsContext* context) {
  return create_kinetics_integrator(
      t0, y, context, IntegratorChannel{problem.iopt, problem.ropt, nullptr, problem.trace_stream});
}

void* create_kinetics_integrator(double t0, Vector* y, KineticsContext* context,
                                 const IntegratorChannel& channel) {
  void* mem = ZarnMalloc(problem.species_count, kinetics_rhs, t0, y, BDF, NEWTON, SV,
                         channel.reltol != nullptr ? channel.reltol : &problem.reltol,
                         channel.abstol != nullptr ? channel.abstol : problem.abstol, context,
                         channel.messages, TRUE, channel.iopt, channel.ropt, nullptr);
  if (mem == nullptr) {
    // After the integrator's own message, on the same stream.
    std::fputs("ZarnMalloc failed.\n", channel.messages != nullptr ? channel.messages : stdout);
    throw FatalExit{1};
  }
  attach_linear_solver(mem, context);
  if (integrator_options.nonnegative)
    ZarnSetNonnegative(mem, 1);
  if (quiet_depth > 0 && channel.messages == nullptr)
    ZarnSetErrorStream(mem, stderr);
  else if (quiet_depth == 0 && channel.trace != nullptr)
    ZarnSetTrace(mem, channel.trace);
  return mem;
}

void run_simulation(int n, double dt, double t0, Vector* y) {
  void* mem = create_kinetics_integrator(t0, y);
  write_results(problem.species_list, t0);
  std::fflush(stdout);  // a run that is stopped keeps what it printed
  if (watcher != nullptr)
    watcher->start(t0, y);
  double t = t0;
  double tout = t0;
  OutputSchedule schedule(n, dt, t0, problem.end_time);
  for (bool first = true; schedule.next(&tout); first = false) {
    int flag = 0;
    if (first && tout != t0 + dt) {
      // Output times other than the grid's: the first step is taken alone, aimed at the grid's
      // first time, so that its size (estimated from the distance to that time) and with it
      // every later step are those of the even grid's run; the values at any time are then
      // interpolated from the same steps.
      flag = Zarn(mem, t0 + dt, y, &t, ONE_STEP);
    }
    if (flag == 0)
      flag = Zarn(mem, tout, y, &t, NORMAL);
    check_written(problem.trace_stream);
    set_concentrations(problem.species_list, y);
    write_results(problem.species_list, t);
    if (flag != 0) {
      std::printf("Zarn failed, flag=%d.\n", flag);
      problem.integration_failed = true;
      break;
    }
    if (watcher != nullptr)
      watcher->output(t, y);
  }
  problem.results_finished = true;
  write_results(problem.species_list, t);
  ZarnRelease(mem);
  if (watcher != nullptr)
    watcher->finish(problem.integration_failed);
}

void write_results(List species, double t) {
  if (problem.results_finished) {
    if (problem.results_stream != nullptr && problem.results_stream != stdout)
      close_written(problem.results_stream);
    problem.results_stream = nullptr;
    return;
  }
  if (problem.results_header_pending) {
    problem.results_stream = stdout;
    if (!problem.output_file_name.empty()) {
      std::FILE* file = std::fopen(problem.output_file_name.c_str(), "w");
      if (file != nullptr) {
        problem.results_stream = file;
      } else {
        // The results still go to standard output, as they always have; the exit status says
        // that the file was not written.
        const int error = errno;
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tarvo: could not open output file %s: %s; the results are written to "
                     "standard output\n",
                     problem.output_file_name.c_str(), std::strerror(error));
        problem.results_open_failed = true;
      }
    }
    std::FILE* out = problem.results_stream;
    if (!output_layout_as_specified()) {
      write_requested_header(out);
      problem.results_header_pending = false;
      check_written(out);
      write_requested_line(out, t);
      check_written(out);
      return;
    }
    std::fputs("time\t", out);
    for (ListNode* node = list_next(species, nullptr); node != nullptr;
         node = list_next(species, node)) {
      const char* name = static_cast<const Species*>(node->element)->name;
      std::fprintf(out, node->next != nullptr ? "%s\t" : "%s\n", name);
    }
    problem.results_header_pending = false;
    check_written(out);
  }
  std::FILE* out = problem.results_stream;
  if (out == nullptr)
    return;
  if (output_layout_as_specified())
    write_value_line(out, species, t);
  else
    write_requested_line(out, t);
  check_written(out);
}
