// fit_eval.h — the fit's model evaluation, safe to run on several threads at once.
//
// FitData is what every evaluation reads and nobody writes while a fit runs: the observation
// rows resolved once to species indices, the rate constants and starting concentrations taken
// from the records when the fit starts, and the reactions that the adjustable constants go to.
// A FitEvaluator is what one evaluation writes: its own kinetics context, state Vector, copies of
// the integrator's option arrays (the integrator writes its counters into them) and, when asked
// for, a private stream that catches the integrator's messages. One evaluator per thread lets
// evaluations run in parallel, each with its own integrator; the results do not depend on which
// thread ran what.
#ifndef TARVO_FIT_EVAL_H
#define TARVO_FIT_EVAL_H

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/vector.h"
#include "solver/input/experiments.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/input/rate_model.h"
#include "solver/kinetics/kinetics.h"

// One observed species column: its index in species order, its weight, its values by row.
struct FitColumn {
  std::string name;
  int species = 0;
  double weight = 1.0;
  const std::vector<double>* values = nullptr;
  const ObservationColumn* source = nullptr;  // the column of the observations file
};

// One experiment of a global fit (--experiments): its starting state and time grid, its rows
// and its columns, each column an affine combination of species with known coefficients and
// fitted scales or offsets (LoadedExperiment, experiments.h). Its residuals are rows x columns,
// row-major, from first_residual on.
struct FitExperiment {
  const LoadedExperiment* source = nullptr;
  int first_residual = 0;
  int rows() const { return static_cast<int>(source->times.size()); }
  int column_count() const { return static_cast<int>(source->columns.size()); }
  int residual_count() const { return rows() * column_count(); }
};

struct FitData {
  std::vector<double> times;                   // observation times, row order
  std::vector<FitColumn> columns;              // header order, time column left out
  std::vector<int> adjustable_reactions;       // reaction-list index of each adjustable constant
  std::vector<double> rate_constants;          // every reaction's constant at the start of the fit
  std::vector<double> initial_concentrations;  // species order
  std::vector<std::string> constant_labels;    // "reaction R: A + B --> C" per fitted quantity
  double start_time = 0.0;
  // A global fit: its experiments (times, columns and initial_concentrations above are then
  // empty), the names of the fitted quantities ("k1", ..., then those of the experiments file)
  // and their bounds (-inf and +inf where there is none; empty when nothing is bounded).
  std::vector<FitExperiment> experiments;
  std::vector<std::string> quantity_names;
  std::vector<double> low;
  std::vector<double> high;
  // The adjustable constants of the rate expressions (const NAME = VALUE *) are fitted quantities
  // too, the last ones, from parameter_first on; with them, or with experiments at their own
  // temperature or density, every evaluation computes the rate constants from rate_model first
  // (rate_model_active).
  RateModel rate_model;
  bool rate_model_active = false;
  int parameter_first = 0;

  bool global() const { return !experiments.empty(); }
  int rows() const;
  int column_count() const { return static_cast<int>(columns.size()); }
  // Residuals per evaluation: rows x columns, row-major (row r, column c at r * columns + c);
  // in a global fit those of each experiment in turn.
  int residual_count() const;
  // Columns whose weight is not 0, and the values they fit (rows x those columns; in a global
  // fit the cells that are present and weighted).
  int weighted_column_count() const;
  int fitted_value_count() const;
  // The name of fitted quantity i: "k1", "k2", ... for the rate constants.
  std::string quantity_name(int i) const;
  // Whether quantity i is an adjustable constant of the rate expressions.
  bool is_parameter(int i) const {
    return rate_model_active && i >= parameter_first &&
           i < parameter_first + rate_model.parameter_count();
  }
  // Whether the integration's sensitivities to the rate constants give the whole Jacobian: not in
  // a global fit, nor when adjustable constants of the expressions are fitted.
  bool sensitivities_usable() const { return !global() && rate_model.parameter_count() == 0; }
  // Whether the point k lies outside the bounds of some fitted quantity.
  bool outside_bounds(const double* k) const;
  // The variable lm searches for quantity i, and back: the logarithm of a rate constant, the
  // value itself for the other quantities; a bounded quantity through a logistic map of its
  // interval (of the logarithms, for a rate constant with a positive lower bound), a quantity
  // bounded on one side through the exponential of its distance to the bound. A value on a bound
  // has no finite search variable.
  double search_variable(int i, double value) const;
  double quantity_value(int i, double x) const;
  // Whether value (of a search that started at start) lies at a bound of quantity i: within
  // 1e-6 of the bounds' span (or of the size of the bound or the start when only one is finite).
  // *upper tells which.
  bool at_bound(int i, double value, double start, bool* upper) const;
};

// Fills data from the program's records and observation_columns (or, when experiments were
// loaded, from experiment_set): call once the observations are read and the mechanism is
// compiled.
void fit_data_from_problem(FitData* data);

// The experiments part of fit_data_from_problem (experiments_fit.cpp): the experiments, the
// names, labels and bounds of the quantities after the rate constants.
void fit_data_from_experiments(FitData* data);

// Where an evaluator's integrator messages go.
enum class ProbeMessages {
  kPrint,    // straight to standard output, as they come (sequential use only)
  kCapture,  // into the evaluator's `messages`, for the caller to print or count
};

class WorkerPool;

struct FitEvaluator {
  KineticsContext context;
  Vector* state = nullptr;
  int iopt[kOptionCount] = {};
  double ropt[kOptionCount] = {};
  ProbeMessages message_mode = ProbeMessages::kCapture;
  std::FILE* trace = nullptr;  // the step trace of every evaluation, or null
  std::string messages;        // what the last evaluation's integrator printed (kCapture)
  int rows_integrated = 0;     // rows the last evaluation reached before any failure
  // A global fit's evaluation: one evaluator per experiment and the threads that run them.
  std::vector<std::unique_ptr<FitEvaluator>> parts;
  std::unique_ptr<WorkerPool> pool;
  std::vector<double> rate_slots;  // scratch of the rate model's programs
  std::vector<double> rate_stack;

  FitEvaluator() = default;
  FitEvaluator(const FitEvaluator&) = delete;
  FitEvaluator& operator=(const FitEvaluator&) = delete;
  ~FitEvaluator();
};

// Prepares an evaluator for the compiled mechanism: option arrays copied from the program's.
void fit_evaluator_init(FitEvaluator* evaluator, ProbeMessages mode, std::FILE* trace);

// Makes one evaluator (capturing its probe messages) and one model of m values for each worker
// of a parallel run of tasks probes: threads, at most tasks and at least 1. Returns that number.
int make_probe_workers(int threads, int tasks, std::size_t m,
                       std::vector<std::unique_ptr<FitEvaluator>>* evaluators,
                       std::vector<std::vector<double>>* models);

// Loads the rate constants of an evaluation at the quantities k into evaluator->context: the
// constants of the fit's start, those the rate model computes at temperature and density (0: the
// mechanism's) when it is active, then the adjustable rate constants from k.
void load_fit_rate_constants(FitEvaluator* evaluator, const FitData& data, const double* k,
                             double temperature, double density);

// Integrates from the start time through every observation row with the adjustable constants k
// and writes the model concentration of every observed column into model (residual_count
// values, row-major). Returns 0, or the result code of the failed Zarn call (rows from the
// failure on are left NaN). Touches no record and no program-wide state but the trace stream.
// In a global fit the experiments are integrated at the same time, one integrator each on up to
// nested_thread_count() threads (one at a time with a step trace); the values, the messages (in
// experiment order) and the result (the first experiment's failure) do not depend on the threads.
int evaluate_model(FitEvaluator* evaluator, const FitData& data, const double* k, double* model);
// The same, and with sensitivities given (not null) also d model / d k_j at every row and column
// from the integration's forward sensitivities: residual_count x constants values, row-major
// ((row r, column c) at (r * columns + c) * constants + j). The sensitivities take no part in the
// error control, so model holds bit for bit what the evaluation without them gives. Not for a
// global fit (whose quantities are more than rate constants): sensitivities are then left as they
// are.
int evaluate_model(FitEvaluator* evaluator, const FitData& data, const double* k, double* model,
                   double* sensitivities);

// Integrates from t0 on the evaluator's state (loaded by the caller; the context holds the rate
// constants) through times[first], times[first + 1], ..., calling take_row(r) once row r is
// reached; rows before first are taken at t0 without integrating. abstol: the absolute
// tolerances (null: the program's). Returns 0 or the failed Zarn result; rows_integrated and
// messages tell what was reached and said.
int integrate_rows(FitEvaluator* evaluator, double t0, Vector* abstol,
                   const std::vector<double>& times, int first,
                   const std::function<void(int row)>& take_row);
// The same with prepare(zarn_mem) called once the integrator is made (a nonzero result ends the
// evaluation with RESULT_ILLEGAL_INPUT) and take_row(r, zarn_mem) returning 0 or a result that
// ends the integration.
int integrate_rows(FitEvaluator* evaluator, double t0, Vector* abstol,
                   const std::vector<double>& times, int first,
                   const std::function<int(void* zarn_mem)>& prepare,
                   const std::function<int(int row, void* zarn_mem)>& take_row);

// evaluate_model and weighted_residuals for a global fit (experiments_fit.cpp).
int evaluate_experiments(FitEvaluator* evaluator, const FitData& data, const double* k,
                         double* model);
double experiments_weighted_residuals(const FitData& data, const double* model, double* residuals);
// The sum of the squared weighted observed values of every experiment (the size of the data the
// statistics compare the constants' effects with).
double experiments_weighted_data_size(const FitData& data);

// The weighted residuals (model - observed) * weight from model values, row-major, and their
// sum of squares, rows outer and columns inner (in a global fit experiment by experiment, each
// cell weighted by its own weight / sigma; a missing cell's residual is 0).
double weighted_residuals(const FitData& data, const double* model, double* residuals);

// The number of integrator messages in text (each message ends with an empty line).
long count_messages(const std::string& text);

// Runs task(i, worker) for i = 0 .. count-1 on up to `threads` threads; worker (0 .. threads-1)
// tells which thread's evaluator the task may use. Tasks must write only their own results.
// The first exception a task throws is rethrown here once every thread has stopped.
void run_parallel(int count, int threads, const std::function<void(int task, int worker)>& task);

// A fixed set of threads that run batches of tasks, for callers that run many small batches (the
// lm Jacobian): the threads are made once, not per batch. run() behaves as run_parallel with the
// pool's thread count; the calling thread takes part as worker 0.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();
  int threads() const { return static_cast<int>(pool_.size()) + 1; }
  void run(int count, const std::function<void(int task, int worker)>& task);

 private:
  void serve(int worker);
  void work(int worker);

  std::vector<std::thread> pool_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int, int)>* task_ = nullptr;
  int count_ = 0;
  int next_ = 0;
  int busy_ = 0;  // helper threads still working on the batch
  long generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// The number of threads of --threads=N, or every hardware thread when none was given.
int fit_thread_count();
// The threads left to a task for what it runs in parallel itself: fit_thread_count() divided by
// the thread counts of the run_parallel and WorkerPool batches the calling thread is working in
// (at least 1), so that nested parallel work stays within --threads.
int nested_thread_count();

// The model at the observation rows for the constants k, from a fresh integrator; messages are
// caught and dropped. For plots and reports: model gets residual_count values, row-major, NaN
// from a failed row on. Returns 0 or the failed Zarn result.
int fit_model_at_observations(const FitData& data, const double* k, std::vector<double>* model);

#endif
