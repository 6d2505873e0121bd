// simulation.h — the simulation run: integrates the rate equations over the even time grid and
// writes the output file (a tab-separated header of names, then one line of numbers per time).
#ifndef TARVO_SIMULATION_H
#define TARVO_SIMULATION_H

#include <cstdio>

#include "base/alnode.h"
#include "base/vector.h"
#include "solver/kinetics/kinetics.h"

// Creates an integrator for the program's mechanism from time t0 and state y (BDF, Newton, the
// program's reltol and abstol Vector, option arrays iopt and ropt, messages on standard output)
// and attaches the dense solver with the analytic Jacobian, and the step trace when one was
// asked for. y serves as the initial value and is read again by the caller as output Vector.
// When the integrator cannot be created prints "ZarnMalloc failed." and ends the run with
// status 1 (after the integrator's own message). The callbacks use the program's kinetics
// context, whose rate constants are first reloaded from the reactions.
void* create_kinetics_integrator(double t0, Vector* y);
// The same with the callbacks working on context (sized by kinetics_context_init, rate constants
// as the caller set them), which must outlive the integrator: one context per integrator lets
// several integrators run at once, each on its own thread.
void* create_kinetics_integrator(double t0, Vector* y, KineticsContext* context);

// Where an integrator reads its options and writes its counters, messages and step trace.
struct IntegratorChannel {
  int* iopt;
  double* ropt;
  std::FILE* messages;       // null: standard output
  std::FILE* trace;          // null: no step trace
  Vector* abstol = nullptr;  // null: the program's absolute tolerances
  double* reltol = nullptr;  // null: the program's relative tolerance
};
// The same with the option arrays, message stream and trace of channel instead of the
// program's, so that integrators on other threads share nothing writable. "ZarnMalloc failed."
// goes to the channel's message stream.
void* create_kinetics_integrator(double t0, Vector* y, KineticsContext* context,
                                 const IntegratorChannel& channel);

// Species counts where the choices of auto change (measured on the reference problems): the
// sparse solver from kSparseCrossoverSpecies on, GMRES with the sparse preconditioner from
// kGmresCrossoverSpecies on. With the default dense solver a mechanism of at least
// kSparseAdviceSpecies gets a note on standard error naming the faster choices.
constexpr int kSparseCrossoverSpecies = 12;
constexpr int kGmresCrossoverSpecies = 100;
constexpr int kSparseAdviceSpecies = 100;
// GMRES iterations (of at most KRYLOV_DEFAULT_MAXL) from which a solve of
// --linear-solver=gmres asks for a fresh preconditioner.
constexpr int kKrylovRefreshIters = 5;

// Resolves --linear-solver=auto by the species count of the compiled mechanism (dense, sparse or
// gmres); when the dense
// solver is in use only because none was named (given false) and the mechanism is large, writes
// one line on standard error suggesting the sparse solver (not with --no-warnings). Standard
// output is not touched. For the sparse solver, makes the shared analysis of the pattern.
void choose_linear_solver(bool given);

// Attaches the linear solver that problem.linear_solver names to the integrator behind zarn_mem,
// its Jacobian (or matrix-vector) routines working on context.
void attach_linear_solver(void* zarn_mem, KineticsContext* context);

// While one lives, the integrators create_kinetics_integrator makes send their messages to
// standard error and write no step trace: for integrations beside the run itself (the plot's),
// which must leave standard output and the trace file as the run made them.
struct QuietKineticsIntegrators {
  QuietKineticsIntegrators();
  ~QuietKineticsIntegrators();
  QuietKineticsIntegrators(const QuietKineticsIntegrators&) = delete;
  QuietKineticsIntegrators& operator=(const QuietKineticsIntegrators&) = delete;
};

// What run_simulation tells a watcher (watch_simulation): the start, each output time with the
// state written for it, and the end (failed: an integration failed). The watcher must not
// change y.
struct SimulationWatcher {
  virtual ~SimulationWatcher() = default;
  virtual void start(double t0, const Vector* y) = 0;
  virtual void output(double t, const Vector* y) = 0;
  virtual void finish(bool failed) = 0;
};
// The watcher of the following run_simulation calls; null for none. It must outlive them.
void watch_simulation(SimulationWatcher* watcher);

// Integrates from t0 in n steps of dt (times accumulated by repeated addition) and writes the
// header and n + 1 value lines. On an integrator failure the line of the time reached is still
// written, then "Zarn failed, flag=F." and the run goes on as after a complete integration.
void run_simulation(int n, double dt, double t0, Vector* y);

// Writes the header (on the first call of a run, opening output_file_name or falling back to
// standard output) and one line for time t from the species' concentrations; when
// results_finished is set, closes the output file instead.
void write_results(List species, double t);

#endif
