// fit.h — least-squares fit of the adjustable rate constants to the observations file.
// The default search is Hooke and Jeeves' direct search (exploratory moves along each
// coordinate, pattern moves, step reduction) on the rate constants in linear scale; every
// evaluation of the objective integrates the whole mechanism afresh through all observation
// times. Beside it: Levenberg-Marquardt (fit_lm.h), the fit summary on standard error and the
// report (report.h), and the fit's command-line options.
#ifndef TARVO_FIT_H
#define TARVO_FIT_H

#include <cstdio>
#include <string>
#include <vector>

#include "alnode.h"
#include "observations.h"
#include "vector.h"

// The objective the search minimises, given the point (one value per adjustable constant).
using FitObjectiveFn = double (*)(const double* k);

// The objective used by `pattern_search` and `explore_neighbourhood`. Defaults to
// `sum_of_squares`; tests may substitute another function and must restore it.
extern FitObjectiveFn fit_objective;

// Number of objective evaluations since the last fit started (for the progress line and the
// evaluation limit).
extern long fit_evaluation_count;

// The fit's options beside the parameters file (command-line options).
enum class FitMethod { kHookeJeeves, kLevenbergMarquardt };
struct FitOptions {
  FitMethod method = FitMethod::kHookeJeeves;  // --fit-method=hooke-jeeves|lm
  std::string report_file_name;                // --report=FILE, empty: no report
  long max_evaluations = 0;                    // --max-evaluations=N, 0: no limit
  int starts = 1;                              // --fit-starts=N (lm)
  bool starts_given = false;
  unsigned long long seed = 1;  // --seed=S
  bool quiet_probes = false;    // --quiet-probes
  int threads = 0;              // --threads=N, 0: every hardware thread
};
extern FitOptions fit_options;

// Takes one command-line argument if it is a fit option. Returns 1 when it was one and was
// taken, 0 when it is no fit option, and -1 after a one-line diagnostic on standard error when
// it names a fit option with a malformed value.
int parse_fit_option(const char* arg);
// Checks the fit options against each other once all are read; -1 after a diagnostic.
int check_fit_options();

// Why a search stopped.
enum class FitStop {
  kStepTolerance,          // the step fell below the tolerance
  kStepNotAboveTolerance,  // the fit step is not above the tolerance: no iteration made
  kGradient,               // the gradient is negligible (lm)
  kNoProgress,             // no step lowers the sum of squares further (lm)
  kIterationLimit,
  kEvaluationLimit,
  kNoAdjustable,  // no adjustable reaction: nothing to fit
  kNoRows,        // no observation rows: nothing to fit against
  kTooFewValues,  // fewer observed values than constants (lm)
  kFailed,        // an evaluation the search could not do without failed (lm)
};
// The words of the summary for a stop.
const char* fit_stop_text(FitStop stop);

// One start of a multi-start search.
struct FitStart {
  std::vector<double> start;
  std::vector<double> fitted;
  double sum_of_squares = 0.0;
  int iterations = 0;
  long evaluations = 0;
  FitStop stop = FitStop::kStepTolerance;
};

// What a search did and found.
struct FitOutcome {
  FitMethod method = FitMethod::kHookeJeeves;
  std::vector<double> start;   // the constants the search began from
  std::vector<double> fitted;  // the best point found
  double sum_of_squares = 0.0;
  int iterations = 0;
  long evaluations = 0;
  long failed_evaluations = 0;
  long suppressed_messages = 0;  // integrator messages of the search counted, not printed
  FitStop stop = FitStop::kStepTolerance;
  std::vector<FitStart> starts;  // lm: every start, the best one marked by best_start
  int best_start = 0;
  double seconds = 0.0;
};

// Fits, prints the iteration count and the new model, then runs the simulation with the fitted
// constants: the same inputs as run_simulation (n output intervals of dt from t0; `state` holds
// the starting concentrations and is refilled from the species' initial concentrations).
// Ends the run (FatalExit 1) when the observations file cannot be read or an integrator cannot
// be created.
void fit_rate_constants(int n, double dt, double t0, Vector* state);

// Minimises `fit_objective` from the start point p (n values) by direct search with initial
// relative step and reduction factor rho, stopping once the step scale is no longer above eps or
// after max_iterations iterations. Stores the best point in q and returns the iterations made.
// A coordinate starting at 0.0 gets the absolute step rho. Improvements must be strict.
int pattern_search(int n, const double* p, double* q, double rho, double eps, int max_iterations);

// One exploratory move around `point`: for each coordinate in turn tries point + s, then
// point - s (the reversed sign stays in s), keeping a move when it lowers the value strictly
// below the best so far. Updates `point` to the explored point and returns the smallest value
// found, or f_ref when nothing was better.
double explore_neighbourhood(double* s, double* point, double f_ref, int n);

// The weighted sum of squared residuals S(k) for the adjustable constants k: integrates from
// `start_time` through every observation time and adds ((model - observed) * weight)^2 over every
// species column, rows outer, columns inner. Returns HUGE_VAL when an integration step fails (the
// integrator has printed its message). Leaves k in the adjustable reactions.
double sum_of_squares(const double* k);

// One term of the fit's sum of squares: the model value of an observation column's species at
// the row's time and the weighted residual (model - observed) * weight.
struct FitResidual {
  double time;
  const ObservationColumn* column;
  double model;
  double weighted_residual;
};

// The terms of sum_of_squares(k), in its order (rows outer, columns in header order), into
// `out`. Returns false when an integration step fails; `out` then holds the terms of the rows
// before the failure. The integrator's messages go to standard error (this evaluation is extra
// to the run's own). Leaves k in the adjustable reactions; touches no other state.
bool fit_residuals(const double* k, std::vector<FitResidual>* out);

// Copies the rate constants of the adjustable reactions, in list order, into `out`.
void get_adjustable_constants(List reactions, double* out);
// Copies `in`, in list order, into the rate constants of the adjustable reactions.
void set_adjustable_constants(List reactions, const double* in);

// The pattern search's outcome after pattern_search: its final step scale and whether the
// evaluation limit (--max-evaluations) stopped it.
double pattern_search_step_scale();
bool pattern_search_hit_evaluation_limit();

// Writes the fit summary (the sum of squares, the values and constants fitted, evaluations,
// failures, suppressed messages and why the search stopped) on stream.
void print_fit_summary(std::FILE* stream, const FitOutcome& outcome, int fitted_values, int rows,
                       int weighted_columns);

#endif
