// fit_outcome.h — what a search did and found (its stop reason, its starts, the fitted point),
// shared by the two search methods, the report and the plot, and the fit summary.
#ifndef TARVO_FIT_OUTCOME_H
#define TARVO_FIT_OUTCOME_H

#include <cstdio>
#include <string>
#include <vector>

#include "solver/fit/fit_options.h"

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

// The checks made at the end of a search (fit_check.h): the first-order test and, for the
// pattern search, a second search from its end point.
struct FitCheck {
  bool done = false;       // false: nothing was fitted, or the model failed at the fitted point
  bool converged = false;  // the first-order test holds and no restart found a lower value
  // Per constant: the cosine between the weighted residuals and the constant's Jacobian column,
  // signed as the gradient of the sum of squares (NaN where it could not be computed; 0 for a
  // constant at its lower bound that the gradient pushes further down).
  std::vector<double> scaled_gradient;
  double largest = 0.0;    // the largest |scaled_gradient|
  int worst = -1;          // the constant of the largest, or -1
  std::string worst_name;  // its name ("k2", "A@low", an adjustable constant's own name)
  long evaluations = 0;    // integrations of the test beyond the statistics' own
  bool restarted = false;  // the pattern search was run again from its end point
  bool restart_lowered = false;
  double restart_sum = 0.0;  // the second search's sum of squares
  long restart_evaluations = 0;
  // lm with one start that took under kQuickSearchSeconds: the further starts tried.
  int further_starts = 0;
  bool further_lower = false;  // one of them reached a lower sum of squares
  FitStart further_best;       // the best of them
  long further_evaluations = 0;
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
  FitCheck check;
};

// Writes the fit summary (the sum of squares, the values and constants fitted, evaluations,
// failures, suppressed messages and why the search stopped) on stream.
void print_fit_summary(std::FILE* stream, const FitOutcome& outcome, int fitted_values, int rows,
                       int weighted_columns,
                       int experiments = 0);

#endif
