// fit_lm_search.h — the Levenberg-Marquardt search itself: the state of one search, the residuals
// and the Jacobian at a point, the damped step and its stopping rules (fit_lm_search.cpp says how).
#ifndef TARVO_FIT_LM_SEARCH_H
#define TARVO_FIT_LM_SEARCH_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_outcome.h"

constexpr double kLogStepBound = 2.0;

enum class Eval { kOk, kFailed, kLimit };

struct LmSearch {
  const FitData* data = nullptr;
  // Every constant; the search moves those of `free` (x[i] = ln k[free[i]]), the others stay.
  std::vector<double> all_constants;
  std::vector<std::size_t> free;
  std::vector<bool> log_mapped;  // per free quantity: searched by its logarithm, x = ln k
  int constants = 0;
  int residuals = 0;
  long limit = 0;
  bool quiet = false;
  long evaluations = 0;
  long failures = 0;
  long suppressed = 0;
  std::string log;  // the integrator messages of the probes, in the order asked for
  std::unique_ptr<WorkerPool> pool;                       // the Jacobian's threads
  std::vector<std::unique_ptr<FitEvaluator>> evaluators;  // one per thread
  std::vector<std::vector<double>> models;                // one per thread
  // Per Jacobian column: residuals of the probe, its step, its messages, its failures.
  std::vector<std::vector<double>> probe;
  std::vector<double> probe_step;
  std::vector<std::string> probe_messages;
  std::vector<int> probe_evaluations;
  std::vector<int> probe_failures;
  // The Jacobian from one integration with forward sensitivities (--fit-jacobian): d model / d k
  // for every adjustable constant, residual-major.
  bool use_sensitivities = false;
  std::vector<double> dmodel;
};

// The state of one search: the point, its residuals and S, the Jacobian there.
struct LmPoint {
  std::vector<double> x;
  std::vector<double> r;
  double sum = 0.0;
  std::vector<double> jac;
  bool have_jacobian = false;
};

void take_messages(LmSearch* search, const std::string& text);

// Evaluates the residuals at the logarithms x on the given worker's evaluator; false when the
// integration failed. messages receives what the integrator printed.
bool residuals_at(LmSearch* search, int worker, const double* x, double* out,
                  std::string* messages);

double squared_norm(const std::vector<double>& v);

// The residuals at x into r, counted against the evaluation limit.
Eval evaluate_point(LmSearch* search, const std::vector<double>& x, std::vector<double>* r);

// d k / d x of the map from search variable x to quantity i: k itself for the logarithm of an
// unbounded rate constant, else a central difference of the (smooth, cheap) map.
double quantity_slope(const FitData& data, int i, double x);

// The Jacobian at x from one integration with forward sensitivities, by the chain rule:
// d r_i / d x_j = weight_i * (d model_i / d k_j) * (d k_j / d x_j). One evaluation.
Eval jacobian_from_sensitivities(LmSearch* search, const std::vector<double>& x,
                                 std::vector<double>* jac);

// The Jacobian at x (residuals r there) by forward differences, columns on parallel threads,
// into jac (column j at j * m). A column whose forward probe fails is taken backward instead.
Eval jacobian_at(LmSearch* search, const std::vector<double>& x, const std::vector<double>& r,
                 std::vector<double>* jac);

// Solves a x = b for the symmetric matrix a (p x p, row-major, overwritten by its Cholesky
// factor) in place of b. False when a is not positive definite to working precision.
bool cholesky_solve(std::vector<double>* a, std::vector<double>* b, int p);

// Levenberg-Marquardt iterations from point (residuals known) until a stopping rule holds.
// iterations counts on from its value; the point is left at the best point found.
FitStop iterate(LmSearch* search, LmPoint* point, int* iterations);

#endif
