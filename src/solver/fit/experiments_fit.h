// experiments_fit.h — what a global fit (--experiments) adds to the fit: the fitted quantities
// after the rate constants, the per-experiment lines of the summary, and the final simulation of
// every experiment into its own output file. The model evaluation itself is fit_eval.h's.
#ifndef TARVO_EXPERIMENTS_FIT_H
#define TARVO_EXPERIMENTS_FIT_H

#include <cstdio>
#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_statistics.h"

// The starts of the fitted quantities after the adjustable rate constants (experiment_set).
std::vector<double> experiment_quantity_starts();

// The sum of squares and the number of values fitted of each experiment at the point k (one
// integration per experiment, messages dropped); false when an integration failed.
struct ExperimentFit {
  double sum_of_squares = 0.0;
  int values = 0;
  bool integrated = true;
};
// The fitted quantities that ended at a bound (data.at_bound), with whether it is the upper one.
struct AtBound {
  int quantity;
  bool upper;
};
std::vector<AtBound> quantities_at_bound(const FitData& data, const std::vector<double>& start,
                                         const std::vector<double>& k);

// The sum of squares and values of experiment x from the residuals of the whole fit.
ExperimentFit experiment_sums(const FitExperiment& x, const std::vector<double>& residuals);
std::vector<ExperimentFit> fit_per_experiment(const FitData& data, const std::vector<double>& k);

// The summary's lines of a global fit: one per experiment (sum of squares, values, output file),
// the fitted quantities after the rate constants (which the new model does not list), then the
// quantities that ended at a bound.
void print_experiments_summary(std::FILE* stream, const FitData& data,
                               const std::vector<double>& start, const std::vector<double>& k);

// Refuses (stderr, exit 1) an lm search of a quantity that starts on one of its bounds: lm
// searches bounded quantities through a map of the open interval.
void check_lm_bounds(const FitData& data, const std::vector<double>& start);

// The final simulation of every experiment with the fitted quantities k (the rate constants are
// in the reactions already): its own starting state (fitted starting concentrations included),
// absolute tolerances and time grid, written to its own output file. Prints
// " Simulation of experiment NAME into FILE" before each.
void run_experiment_simulations(const std::vector<double>& k);

// The report's sections of a global fit (experiments_report.cpp), in place of the columns and
// rows of a single observations file: a table of the experiments (sum of squares, values,
// files), the quantities at a bound, then per experiment its columns and its rows (observed,
// model, weighted residual; "-" for a missing cell).
void write_experiments_text(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                            const FitStatistics& stats);
// The same as the report's JSON member "experiments" (and "at_bound"), each line ending ",\n".
void write_experiments_json(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                            const FitStatistics& stats);

#endif
