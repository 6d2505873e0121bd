// simulation.cpp — the simulation run and the writer of the output file.
#include "simulation.h"

#include <cstdio>

#include "kinetics.h"
#include "mechanism.h"
#include "output_files.h"
#include "problem.h"
#include "results_text.h"
#include "zarn/zarn.h"
#include "zarnband.h"
#include "zarndense.h"
#include "zarndiag.h"
#include "zarnspgmr.h"
#include "zarnsparse.h"

namespace {
int quiet_depth = 0;  // QuietKineticsIntegrators alive
}  // namespace

QuietKineticsIntegrators::QuietKineticsIntegrators() {
  ++quiet_depth;
}
QuietKineticsIntegrators::~QuietKineticsIntegrators() {
  --quiet_depth;
}

static_assert(kOptionCount >= KRYLOV_OPTION_SLOTS, "iopt must hold the Krylov solver's counters");

void choose_linear_solver(bool given) {
  if (problem.linear_solver == LinearSolverKind::kAuto) {
    problem.linear_solver = problem.species_count >= kSparseCrossoverSpecies
                                ? LinearSolverKind::kSparse
                                : LinearSolverKind::kDense;
  } else if (!given && problem.linear_solver == LinearSolverKind::kDense &&
             problem.species_count >= kSparseAdviceSpecies) {
    std::fprintf(stderr,
                 "tarvo: note: with %d species, --linear-solver=sparse (or auto) would solve this "
                 "mechanism faster than the default dense solver\n",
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
      // Analytic J*v and the Jacobi preconditioner, both from the index tables. The
      // preconditioner acts on the right. In mass-action kinetics a large entry J(i, j) comes
      // from reactions that consume species j, and those make J(j, j) large as well, so
      // dividing column j by 1 - gamma*J(j, j) keeps the preconditioned operator's entries of
      // moderate size; dividing row i (the left side) does not when species i is mostly formed
      // (its own J(i, i) small, as for Robertson's C or the C of A --> B --> C). And GMRES then
      // stops on the true weighted residual of the Newton system, not on one seen through P^-1.
      // Measured on the reference problems: left preconditioning lost 0.8 digits against the
      // dense solver on robertson and abc, right preconditioning none.
      KrylovOptions options;
      options.preconditioning = PREC_RIGHT;
      options.precond_setup = kinetics_jacobi_setup;
      options.precond_solve = kinetics_jacobi_solve;
      options.precond_data = context;
      options.jtimes = kinetics_jtimes;
      options.jac_data = context;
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
                         &problem.reltol, problem.abstol, context, channel.messages, TRUE,
                         channel.iopt, channel.ropt, nullptr);
  if (mem == nullptr) {
    // After the integrator's own message, on the same stream.
    std::fputs("ZarnMalloc failed.\n", channel.messages != nullptr ? channel.messages : stdout);
    throw FatalExit{1};
  }
  attach_linear_solver(mem, context);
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
  double t = t0;
  double tout = t0 + dt;
  for (int k = 1; k <= n; k++) {
    const int flag = Zarn(mem, tout, y, &t, NORMAL);
    check_written(problem.trace_stream);
    set_concentrations(problem.species_list, y);
    write_results(problem.species_list, t);
    if (flag != 0) {
      std::printf("Zarn failed, flag=%d.\n", flag);
      problem.integration_failed = true;
      break;
    }
    tout = tout + dt;
  }
  problem.results_finished = true;
  write_results(problem.species_list, t);
  ZarnRelease(mem);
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
      if (file != nullptr)
        problem.results_stream = file;
    }
    std::FILE* out = problem.results_stream;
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
  write_value_line(out, species, t);
  check_written(out);
}
