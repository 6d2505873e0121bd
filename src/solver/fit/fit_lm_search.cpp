// fit_lm_search.cpp — Levenberg-Marquardt on the weighted residuals, in the logarithms of the
// constants.
//
// Each iteration solves (J^T J + mu D) dx = -J^T r for the step dx in x = ln k, J the Jacobian of
// the weighted residuals r in x and D the largest diagonal of J^T J seen so far (so the damping
// does not depend on the units of the constants). The step is then taken in the constants
// themselves, k (1 + dx) in place of k e^dx (the linear model J dx predicts the change of the
// residuals for a change dk = k dx of the constants, not for a change of their logarithms), each
// component cut so that no constant changes by more than a factor e^kLogStepBound either way: one
// iteration never jumps over a ridge of the sum of squares S into a region where a constant has
// stopped mattering (driven toward 0 or toward infinity, where S no longer depends on its
// logarithm). A step is taken when S falls; mu follows the ratio of the actual to the predicted
// fall.
//
// Stopping rules, checked in this order:
//   - an evaluation would exceed --max-evaluations (the Jacobian needs one per constant at once);
//   - the gradient: every column of J is orthogonal to r within kOrthogonality, as the cosine
//     |J_i . r| / (|J_i| |r|) (the same in k and in ln k);
//   - the relative step: every change of x_i at most xtol (|x_i| + xtol), xtol the parameters
//     file's fit tolerance;
//   - no step lowers S: kMaxRejections rejections in a row, or mu beyond any useful size;
//   - the iteration limit of the parameters file (all restarts together).
#include "solver/fit/fit_lm_search.h"

#include <cmath>
#include <memory>
#include <string>

#include "solver/input/problem.h"

namespace {

// Forward-difference step in the logarithm of a constant: large enough that the integration
// error (about the relative tolerance) does not swamp the difference, small enough that the
// truncation error stays below it.
constexpr double kLogStep = 1e-4;
// The bounds of dk/k of one step: a factor e^-kLogStepBound and e^kLogStepBound.
const double kLandLow = std::expm1(-kLogStepBound);
const double kLandHigh = std::expm1(kLogStepBound);
constexpr double kOrthogonality = 1e-4;
constexpr double kInitialDamping = 1e-3;  // mu at the start, times the largest diagonal
constexpr int kMaxRejections = 12;

}  // namespace

void take_messages(LmSearch* search, const std::string& text) {
  if (text.empty())
    return;
  if (search->quiet)
    search->suppressed += count_messages(text);
  else
    search->log += text;
}

// Evaluates the residuals at the logarithms x on the given worker's evaluator; false when the
// integration failed. messages receives what the integrator printed.
bool residuals_at(LmSearch* search, int worker, const double* x, double* out,
                  std::string* messages) {
  const std::size_t p = static_cast<std::size_t>(search->constants);
  std::vector<double> k = search->all_constants;
  for (std::size_t i = 0; i < p; ++i)
    k[search->free[i]] = search->data->quantity_value(static_cast<int>(search->free[i]), x[i]);
  FitEvaluator* evaluator = search->evaluators[static_cast<std::size_t>(worker)].get();
  double* model = search->models[static_cast<std::size_t>(worker)].data();
  const int flag = evaluate_model(evaluator, *search->data, k.data(), model);
  *messages = evaluator->messages;
  if (flag != 0)
    return false;
  weighted_residuals(*search->data, model, out);
  return true;
}

double squared_norm(const std::vector<double>& v) {
  double sum = 0.0;
  for (double d : v)
    sum = sum + d * d;
  return sum;
}

// The residuals at x into r, counted against the evaluation limit.
Eval evaluate_point(LmSearch* search, const std::vector<double>& x, std::vector<double>* r) {
  if (search->limit > 0 && search->evaluations >= search->limit)
    return Eval::kLimit;
  ++search->evaluations;
  std::string messages;
  const bool ok = residuals_at(search, 0, x.data(), r->data(), &messages);
  take_messages(search, messages);
  if (!ok) {
    ++search->failures;
    return Eval::kFailed;
  }
  return Eval::kOk;
}

// The Jacobian at x (residuals r there) by forward differences, columns on parallel threads,
// into jac (column j at j * m). A column whose forward probe fails is taken backward instead.
// d k / d x of the map from search variable x to quantity i: k itself for the logarithm of an
// unbounded rate constant, else a central difference of the (smooth, cheap) map.
double quantity_slope(const FitData& data, int i, double x) {
  if (data.low.empty())
    return data.quantity_value(i, x);
  const double h = 1e-6 * (1.0 + std::fabs(x));
  return (data.quantity_value(i, x + h) - data.quantity_value(i, x - h)) / (2.0 * h);
}

// The Jacobian at x from one integration with forward sensitivities, by the chain rule:
// d r_i / d x_j = weight_i * (d model_i / d k_j) * (d k_j / d x_j). One evaluation.
Eval jacobian_from_sensitivities(LmSearch* search, const std::vector<double>& x,
                                 std::vector<double>* jac) {
  if (search->limit > 0 && search->evaluations + 1 > search->limit)
    return Eval::kLimit;
  ++search->evaluations;
  const FitData& data = *search->data;
  const std::size_t p = search->free.size();
  const std::size_t all = data.adjustable_reactions.size();
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  std::vector<double> k = search->all_constants;
  for (std::size_t i = 0; i < p; ++i)
    k[search->free[i]] = data.quantity_value(static_cast<int>(search->free[i]), x[i]);
  FitEvaluator* evaluator = search->evaluators[0].get();
  const int flag =
      evaluate_model(evaluator, data, k.data(), search->models[0].data(), search->dmodel.data());
  take_messages(search, evaluator->messages);
  if (flag != 0) {
    ++search->failures;
    return Eval::kFailed;
  }
  const int columns = data.column_count();
  for (std::size_t j = 0; j < p; ++j) {
    const std::size_t q = search->free[j];
    const double slope = quantity_slope(data, static_cast<int>(q), x[j]);
    for (std::size_t i = 0; i < m; ++i) {
      const double weight = data.columns[i % static_cast<std::size_t>(columns)].weight;
      (*jac)[j * m + i] = weight * search->dmodel[i * all + q] * slope;
    }
  }
  return Eval::kOk;
}

Eval jacobian_at(LmSearch* search, const std::vector<double>& x, const std::vector<double>& r,
                 std::vector<double>* jac) {
  if (search->use_sensitivities)
    return jacobian_from_sensitivities(search, x, jac);
  const int p = search->constants;
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  if (search->limit > 0 && search->evaluations + p > search->limit)
    return Eval::kLimit;
  search->pool->run(p, [&](int j, int worker) {
    const std::size_t column = static_cast<std::size_t>(j);
    std::vector<double> moved = x;
    std::string messages;
    search->probe_evaluations[column] = 1;
    search->probe_failures[column] = 0;
    moved[column] = x[column] + kLogStep;
    bool ok = residuals_at(search, worker, moved.data(), search->probe[column].data(), &messages);
    search->probe_messages[column] = messages;
    if (!ok) {
      search->probe_failures[column] = 1;
      search->probe_evaluations[column] = 2;
      moved[column] = x[column] - kLogStep;
      ok = residuals_at(search, worker, moved.data(), search->probe[column].data(), &messages);
      search->probe_messages[column] += messages;
      if (!ok)
        search->probe_failures[column] = 2;
    }
    search->probe_step[column] = ok ? moved[column] - x[column] : 0.0;
  });
  bool failed = false;
  for (int j = 0; j < p; ++j) {
    const std::size_t column = static_cast<std::size_t>(j);
    search->evaluations += search->probe_evaluations[column];
    search->failures += search->probe_failures[column];
    take_messages(search, search->probe_messages[column]);
    const double step = search->probe_step[column];
    if (step == 0.0) {
      failed = true;
      continue;
    }
    for (std::size_t i = 0; i < m; ++i)
      (*jac)[column * m + i] = (search->probe[column][i] - r[i]) / step;
  }
  return failed ? Eval::kFailed : Eval::kOk;
}

// Solves a x = b for the symmetric matrix a (p x p, row-major, overwritten by its Cholesky
// factor) in place of b. False when a is not positive definite to working precision.
bool cholesky_solve(std::vector<double>* a, std::vector<double>* b, int p) {
  const std::size_t n = static_cast<std::size_t>(p);
  std::vector<double>& m = *a;
  for (std::size_t j = 0; j < n; ++j) {
    double d = m[j * n + j];
    for (std::size_t k = 0; k < j; ++k)
      d -= m[j * n + k] * m[j * n + k];
    if (!(d > 0.0) || !std::isfinite(d))
      return false;
    d = std::sqrt(d);
    m[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = m[i * n + j];
      for (std::size_t k = 0; k < j; ++k)
        s -= m[i * n + k] * m[j * n + k];
      m[i * n + j] = s / d;
    }
  }
  std::vector<double>& x = *b;
  for (std::size_t i = 0; i < n; ++i) {
    double s = x[i];
    for (std::size_t k = 0; k < i; ++k)
      s -= m[i * n + k] * x[k];
    x[i] = s / m[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = x[i];
    for (std::size_t k = i + 1; k < n; ++k)
      s -= m[k * n + i] * x[k];
    x[i] = s / m[i * n + i];
  }
  return true;
}

// Levenberg-Marquardt iterations from point (residuals known) until a stopping rule holds.
// iterations counts on from its value; the point is left at the best point found.
FitStop iterate(LmSearch* search, LmPoint* point, int* iterations) {
  const int p = search->constants;
  const std::size_t n = static_cast<std::size_t>(p);
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  std::vector<double> a(n * n), g(n), diag(n, 0.0), dx(n), land(n), trial_x(n), trial_r(m), system;
  double mu = -1.0;
  double nu = 2.0;
  const double xtol = problem.fit_tolerance;
  for (;;) {
    if (!point->have_jacobian) {
      const Eval e = jacobian_at(search, point->x, point->r, &point->jac);
      if (e == Eval::kLimit)
        return FitStop::kEvaluationLimit;
      if (e == Eval::kFailed)
        return FitStop::kFailed;
      point->have_jacobian = true;
    }
    // Normal equations and the gradient test.
    const double r_norm = std::sqrt(point->sum);
    double largest_cosine = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* ci = &point->jac[i * m];
      for (std::size_t j = 0; j <= i; ++j) {
        const double* cj = &point->jac[j * m];
        double s = 0.0;
        for (std::size_t e = 0; e < m; ++e)
          s += ci[e] * cj[e];
        a[i * n + j] = s;
        a[j * n + i] = s;
      }
      double s = 0.0;
      for (std::size_t e = 0; e < m; ++e)
        s += ci[e] * point->r[e];
      g[i] = s;
      if (a[i * n + i] > diag[i])
        diag[i] = a[i * n + i];
      const double column_norm = std::sqrt(a[i * n + i]);
      if (column_norm > 0.0 && r_norm > 0.0)
        largest_cosine = std::fmax(largest_cosine, std::fabs(s) / (column_norm * r_norm));
    }
    if (largest_cosine <= kOrthogonality)
      return FitStop::kGradient;
    if (*iterations >= problem.fit_max_iterations)
      return FitStop::kIterationLimit;
    ++*iterations;
    double largest_diag = 0.0;
    for (double d : diag)
      largest_diag = std::fmax(largest_diag, d);
    if (!(largest_diag > 0.0))
      return FitStop::kGradient;  // S does not depend on any constant
    const double floor = largest_diag * 1e-12;
    if (mu < 0.0)
      mu = kInitialDamping;
    int rejections = 0;
    for (;;) {
      system = a;
      for (std::size_t i = 0; i < n; ++i) {
        system[i * n + i] += mu * std::fmax(diag[i], floor);
        dx[i] = -g[i];
      }
      bool solved = cholesky_solve(&system, &dx, p);
      if (solved) {
        // The step is solved for in the logarithms but taken in the constants themselves:
        // k (1 + dx) in place of k e^dx, each component cut on its own so that no constant
        // changes by more than a factor e^kLogStepBound either way (a constant that would
        // collapse or run off does not hold back the others). Quantities not searched by
        // their logarithm take dx, cut to kLogStepBound.
        for (std::size_t i = 0; i < n; ++i) {
          if (search->log_mapped[i]) {
            dx[i] = std::fmin(std::fmax(dx[i], kLandLow), kLandHigh);
            land[i] = std::log1p(dx[i]);
          } else {
            dx[i] = std::fmin(std::fmax(dx[i], -kLogStepBound), kLogStepBound);
            land[i] = dx[i];
          }
        }
        bool small = true;
        for (std::size_t i = 0; i < n; ++i)
          if (std::fabs(land[i]) > xtol * (std::fabs(point->x[i]) + xtol))
            small = false;
        if (small)
          return FitStop::kStepTolerance;
        for (std::size_t i = 0; i < n; ++i)
          trial_x[i] = point->x[i] + land[i];
        const Eval e = evaluate_point(search, trial_x, &trial_r);
        if (e == Eval::kLimit)
          return FitStop::kEvaluationLimit;
        if (e == Eval::kOk) {
          const double trial_sum = squared_norm(trial_r);
          // Predicted fall of S/2 by the linear model: -g.dx - dx.A.dx / 2.
          double predicted = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            double adx = 0.0;
            for (std::size_t j = 0; j < n; ++j)
              adx += a[i * n + j] * dx[j];
            predicted += -g[i] * dx[i] - 0.5 * dx[i] * adx;
          }
          const double actual = 0.5 * (point->sum - trial_sum);
          if (actual > 0.0 && std::isfinite(trial_sum)) {
            const double rho = predicted > 0.0 ? actual / predicted : 1.0;
            const double t = 2.0 * rho - 1.0;
            mu *= std::fmax(1.0 / 3.0, 1.0 - t * t * t);
            nu = 2.0;
            point->x = trial_x;
            point->r = trial_r;
            point->sum = trial_sum;
            point->have_jacobian = false;
            break;
          }
        }
      }
      mu *= nu;
      nu *= 2.0;
      if (++rejections >= kMaxRejections || !(mu < 1e30))
        return FitStop::kNoProgress;
    }
  }
}
