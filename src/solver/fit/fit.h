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

#include "base/alnode.h"
#include "base/vector.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"
#include "solver/input/observations.h"

// The objective the search minimises, given the point (one value per adjustable constant).
using FitObjectiveFn = double (*)(const double* k);

// The objective used by `pattern_search` and `explore_neighbourhood`. Defaults to
// `sum_of_squares`; tests may substitute another function and must restore it.
extern FitObjectiveFn fit_objective;

// Number of objective evaluations since the last fit started (for the progress line and the
// evaluation limit).
extern long fit_evaluation_count;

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

// The fitted quantities of a fit of one observations file as the records hold them: the
// adjustable rate constants, then the adjustable constants of the rate expressions
// (const NAME = VALUE *).
std::vector<double> current_fit_quantities();
// Puts k (in the order of current_fit_quantities) into the records: the rate constants the
// adjustable constants of the expressions give, then the adjustable rate constants.
void set_fit_quantities(const double* k);

// The pattern search's outcome after pattern_search: its final step scale and whether the
// evaluation limit (--max-evaluations) stopped it.
double pattern_search_step_scale();
bool pattern_search_hit_evaluation_limit();

#endif
