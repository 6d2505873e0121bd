// fit_lm.cpp — Levenberg-Marquardt on the weighted residuals, in the logarithms of the constants.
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
// When the search stops for the step, the gradient or no progress, the constants that ended
// more than kFarDecades decades from their starts are tried back at their start values and
// halfway there on the log scale, one at a time and all together; if one of those points has a
// lower S, the search restarts from the best of them (at most kMaxRestarts times). A constant that
// collapsed toward 0 or ran off toward infinity on the log scale no longer moves S, so no local
// rule can bring it back; the start is where it last did.
// Last, when the end point has flat directions (combinations of the logarithms along which a
// factor 1.5 moves S by less than the residual variance), a second search runs from a point out
// of that valley (continue_along_flat_directions says which); the lower end is kept.
#include "solver/fit/fit_lm.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "solver/input/problem.h"

namespace {

// Forward-difference step in the logarithm of a constant: large enough that the integration
// error (about the relative tolerance) does not swamp the difference, small enough that the
// truncation error stays below it.
constexpr double kLogStep = 1e-4;
constexpr double kLogStepBound = 2.0;
// The bounds of dk/k of one step: a factor e^-kLogStepBound and e^kLogStepBound.
const double kLandLow = std::expm1(-kLogStepBound);
const double kLandHigh = std::expm1(kLogStepBound);
constexpr double kOrthogonality = 1e-4;
constexpr double kInitialDamping = 1e-3;  // mu at the start, times the largest diagonal
constexpr int kMaxRejections = 12;
constexpr double kFarDecades = 3.0;
constexpr int kMaxRestarts = 4;
// A direction is flat when a move of a factor 1.5 along it changes S by less than the residual
// variance; the start lies along it when it is at least that far from the end point.
const double kFlatLogUnits = std::log(1.5);
constexpr double kLowerBy = 1e-6;  // a lower S by less than this, relative, is integration error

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

// The state of one search: the point, its residuals and S, the Jacobian there.
struct LmPoint {
  std::vector<double> x;
  std::vector<double> r;
  double sum = 0.0;
  std::vector<double> jac;
  bool have_jacobian = false;
};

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

// Iterations from point with the restarts of constants that ran far from their starts x0.
FitStop iterate_with_restarts(LmSearch* search, LmPoint* point, const std::vector<double>& x0,
                              int* iterations) {
  const std::size_t p = search->free.size();
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  FitStop stop = FitStop::kFailed;
  for (int restart = 0;; ++restart) {
    stop = iterate(search, point, iterations);
    if (restart >= kMaxRestarts ||
        !(stop == FitStop::kGradient || stop == FitStop::kStepTolerance ||
          stop == FitStop::kNoProgress))
      break;
    // Constants far from their starts, tried back at their starts and halfway there (on the
    // log scale), one at a time and all together.
    LmPoint best;
    best.sum = point->sum;
    std::vector<double> r(m);
    bool limit = false;
    std::vector<std::size_t> far;
    for (std::size_t i = 0; i < p; ++i) {
      if (std::fabs(point->x[i] - x0[i]) > kFarDecades * std::log(10.0))
        far.push_back(i);
    }
    auto back = [&](std::size_t i, double part) {
      return point->x[i] + part * (x0[i] - point->x[i]);
    };
    std::vector<std::vector<double>> candidates;
    for (double part : {1.0, 0.5}) {
      for (std::size_t i : far) {
        candidates.push_back(point->x);
        candidates.back()[i] = back(i, part);
      }
      if (far.size() > 1) {
        candidates.push_back(point->x);
        for (std::size_t i : far)
          candidates.back()[i] = back(i, part);
      }
    }
    for (const std::vector<double>& x : candidates) {
      const Eval e = evaluate_point(search, x, &r);
      if (e == Eval::kLimit) {
        limit = true;
        break;
      }
      if (e != Eval::kOk)
        continue;
      const double sum = squared_norm(r);
      if (sum < best.sum) {
        best.x = x;
        best.r = r;
        best.sum = sum;
      }
    }
    if (limit) {
      stop = FitStop::kEvaluationLimit;
      break;
    }
    if (best.x.empty())
      break;
    point->x = best.x;
    point->r = best.r;
    point->sum = best.sum;
    point->have_jacobian = false;
  }
  return stop;
}

// Eigenvalues (into values) and unit eigenvectors (column j of vectors, row-major p x p) of the
// symmetric matrix a (p x p, row-major) by cyclic Jacobi rotations.
void symmetric_eigen(std::vector<double> a, std::size_t n, std::vector<double>* values,
                     std::vector<double>* vectors) {
  std::vector<double>& v = *vectors;
  v.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    v[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        total += a[i * n + j] * a[i * n + j];
        if (i != j)
          off += a[i * n + j] * a[i * n + j];
      }
    if (!(off > 1e-30 * total))
      break;
    for (std::size_t q = 1; q < n; ++q)
      for (std::size_t pp = 0; pp < q; ++pp) {
        const double apq = a[pp * n + q];
        if (apq == 0.0)
          continue;
        const double theta = (a[q * n + q] - a[pp * n + pp]) / (2.0 * apq);
        const double t =
            (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * c;
        for (std::size_t k = 0; k < n; ++k) {  // columns pp, q of a
          const double akp = a[k * n + pp], akq = a[k * n + q];
          a[k * n + pp] = c * akp - sn * akq;
          a[k * n + q] = sn * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {  // rows pp, q of a
          const double apk = a[pp * n + k], aqk = a[q * n + k];
          a[pp * n + k] = c * apk - sn * aqk;
          a[q * n + k] = sn * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + pp], vkq = v[k * n + q];
          v[k * n + pp] = c * vkp - sn * vkq;
          v[k * n + q] = sn * vkp + c * vkq;
        }
      }
  }
  values->resize(n);
  for (std::size_t i = 0; i < n; ++i)
    (*values)[i] = a[i * n + i];
}

// After a search that ended at a point where the sum of squares S hardly depends on some
// combinations of the logarithms (unit eigenvectors of J^T J along which a change of
// kFlatLogUnits moves S by less than its residual variance), a second search runs from a point
// out of that valley and the lower end point is kept. A search that runs off along such a valley (a
// reversible pair driven into fast equilibrium, a step made instantaneous) ends where S no longer
// tells the constants of the valley apart, while the others have settled meanwhile; from the
// entrance of the valley the second search can cross the ridge that stopped the first. The points
// tried, in order, until a second search ends lower:
//   - when the start lies at least kFlatLogUnits along such directions: those combinations set
//     back a bounded step (kLogStepBound) beyond their start values, then to the start values;
//   - else (or when neither ended lower), the lowest of the probes 2, 4 and 8 log units both ways
//     along each flat direction, one direction at a time, if it is lower than the end point (a
//     start that lay in the valley already, every constant too fast for the data).
FitStop continue_along_flat_directions(LmSearch* search, LmPoint* point,
                                       const std::vector<double>& x0, FitStop stop,
                                       int* iterations) {
  if (!(stop == FitStop::kGradient || stop == FitStop::kStepTolerance ||
        stop == FitStop::kNoProgress) ||
      !point->have_jacobian)
    return stop;
  const std::size_t n = search->free.size();
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  if (m <= n)
    return stop;
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (std::size_t e = 0; e < m; ++e)
        sum += point->jac[i * m + e] * point->jac[j * m + e];
      a[i * n + j] = sum;
      a[j * n + i] = sum;
    }
  std::vector<double> values, vectors;
  symmetric_eigen(a, n, &values, &vectors);
  const double variance = point->sum / static_cast<double>(m - n);
  // The flat directions and how far the start lies along each.
  std::vector<std::size_t> flat;
  std::vector<double> along;
  for (std::size_t j = 0; j < n; ++j) {
    if (!(values[j] * kFlatLogUnits * kFlatLogUnits < variance))
      continue;
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      d += vectors[i * n + j] * (x0[i] - point->x[i]);
    flat.push_back(j);
    along.push_back(d);
  }
  // A second search from x, kept (with its stop) when it ends lower; true then. `limit` tells
  // that the evaluation limit cut it short: no further point is tried, and the stop stays that
  // of the lower of the two ends.
  bool limit = false;
  auto second_search = [&](const std::vector<double>& x) {
    LmPoint second;
    second.x = x;
    second.r.assign(m, 0.0);
    second.jac.assign(n * m, 0.0);
    const Eval e = evaluate_point(search, second.x, &second.r);
    if (e == Eval::kLimit)
      limit = true;
    if (e != Eval::kOk)
      return false;
    second.sum = squared_norm(second.r);
    const FitStop second_stop = iterate_with_restarts(search, &second, x0, iterations);
    if (second_stop == FitStop::kEvaluationLimit)
      limit = true;
    if (second.sum < point->sum * (1.0 - kLowerBy)) {
      *point = std::move(second);
      stop = second_stop;
      return true;
    }
    return false;
  };
  // Back along them a bounded step beyond the start, then to the start itself.
  bool any_far = false;
  for (double d : along)
    any_far = any_far || std::fabs(d) >= kFlatLogUnits;
  if (any_far) {
    for (double beyond : {kLogStepBound, 0.0}) {
      std::vector<double> x = point->x;
      for (std::size_t f = 0; f < flat.size(); ++f) {
        if (std::fabs(along[f]) < kFlatLogUnits)
          continue;
        const double d = along[f] + std::copysign(beyond, along[f]);
        for (std::size_t i = 0; i < n; ++i)
          x[i] += d * vectors[i * n + flat[f]];
      }
      if (second_search(x) || limit)
        return stop;
    }
  }
  // Probes both ways along each flat direction; a search from the lowest if it is lower.
  if (flat.empty())
    return stop;
  std::vector<double> best_x;
  double best_sum = point->sum * (1.0 - kLowerBy);
  std::vector<double> r(m);
  for (std::size_t f = 0; f < flat.size(); ++f) {
    for (double t : {-8.0, -4.0, -2.0, 2.0, 4.0, 8.0}) {
      std::vector<double> x = point->x;
      for (std::size_t i = 0; i < n; ++i)
        x[i] += t * vectors[i * n + flat[f]];
      const Eval e = evaluate_point(search, x, &r);
      if (e == Eval::kLimit)
        return stop;
      if (e != Eval::kOk)
        continue;
      const double sum = squared_norm(r);
      if (sum < best_sum) {
        best_sum = sum;
        best_x = x;
      }
    }
  }
  if (!best_x.empty())
    second_search(best_x);
  return stop;
}

// Whether quantity q is searched by its logarithm: a rate constant with no upper bound and no
// lower bound above 0 (the map of FitData::search_variable).
bool searched_by_logarithm(const FitData& data, std::size_t q) {
  if (q >= data.adjustable_reactions.size())
    return false;
  const bool high = q < data.high.size() && std::isfinite(data.high[q]);
  const bool low = q < data.low.size() && data.low[q] > 0.0;
  return !high && !low;
}

// One search from start (logarithms taken here) with `threads` threads for its Jacobian, moving
// the constants not marked in `fixed` (none is fixed when it is empty).
FitStart search_from(const FitData& data, const std::vector<double>& start,
                     const std::vector<bool>& fixed, int threads, std::string* log, long* failures,
                     long* suppressed) {
  FitStart result;
  result.start = start;
  result.fitted = start;
  LmSearch search;
  search.data = &data;
  search.all_constants = start;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (fixed.empty() || !fixed[i])
      search.free.push_back(i);
  search.constants = static_cast<int>(search.free.size());
  for (std::size_t q : search.free)
    search.log_mapped.push_back(searched_by_logarithm(data, q));
  search.residuals = data.residual_count();
  if (threads > search.constants)
    threads = search.constants;
  if (threads < 1)
    threads = 1;
  search.pool = std::make_unique<WorkerPool>(threads);
  search.limit = fit_options.max_evaluations;
  search.quiet = fit_options.quiet_probes;
  const std::size_t p = search.free.size();
  const std::size_t m = static_cast<std::size_t>(search.residuals);
  for (int w = 0; w < threads; ++w) {
    search.evaluators.push_back(std::make_unique<FitEvaluator>());
    fit_evaluator_init(search.evaluators.back().get(), ProbeMessages::kCapture, nullptr);
    search.models.emplace_back(m);
  }
  search.probe.assign(p, std::vector<double>(m));
  search.probe_step.assign(p, 0.0);
  search.probe_messages.assign(p, std::string());
  search.probe_evaluations.assign(p, 0);
  search.probe_failures.assign(p, 0);
  // Sensitivities are to rate constants; a global fit's other quantities (starting
  // concentrations, scales, offsets) take differences.
  search.use_sensitivities = fit_jacobian_from_sensitivities() && data.sensitivities_usable();
  if (search.use_sensitivities)
    search.dmodel.assign(m * data.adjustable_reactions.size(), 0.0);

  LmPoint point;
  point.x.resize(p);
  for (std::size_t i = 0; i < p; ++i)
    point.x[i] = data.search_variable(static_cast<int>(search.free[i]), start[search.free[i]]);
  const std::vector<double> x0 = point.x;
  point.r.assign(m, 0.0);
  point.jac.assign(p * m, 0.0);
  FitStop stop = FitStop::kFailed;
  int iterations = 0;
  const Eval first = evaluate_point(&search, point.x, &point.r);
  if (first == Eval::kOk && p == 0) {
    point.sum = squared_norm(point.r);
    stop = FitStop::kNoAdjustable;
  } else if (first == Eval::kOk) {
    point.sum = squared_norm(point.r);
    stop = iterate_with_restarts(&search, &point, x0, &iterations);
    stop = continue_along_flat_directions(&search, &point, x0, stop, &iterations);
  } else {
    stop = first == Eval::kLimit ? FitStop::kEvaluationLimit : FitStop::kFailed;
  }
  for (std::size_t i = 0; i < p; ++i)
    result.fitted[search.free[i]] =
        data.quantity_value(static_cast<int>(search.free[i]), point.x[i]);
  // A failed point is never accepted, so only a failed start leaves no finite sum here.
  result.sum_of_squares = first == Eval::kOk ? point.sum : HUGE_VAL;
  result.iterations = iterations;
  result.evaluations = search.evaluations;
  result.stop = stop;
  *log = std::move(search.log);
  *failures = search.failures;
  *suppressed = search.suppressed;
  return result;
}

}  // namespace

std::vector<std::vector<double>> draw_fit_starts(const std::vector<double>& start, int count,
                                                 unsigned long long seed) {
  std::vector<std::vector<double>> starts;
  starts.push_back(start);
  std::mt19937_64 generator(seed);
  const double ln10 = std::log(10.0);
  for (int s = 1; s < count; ++s) {
    std::vector<double> point(start.size());
    for (std::size_t i = 0; i < start.size(); ++i) {
      const double u = static_cast<double>(generator() >> 11) * 0x1p-53;  // [0, 1)
      point[i] = start[i] * std::exp(ln10 * (2.0 * u - 1.0));
    }
    starts.push_back(point);
  }
  return starts;
}

FitOutcome fit_by_levenberg_marquardt(const FitData& data, const std::vector<double>& start) {
  FitOutcome outcome;
  outcome.method = FitMethod::kLevenbergMarquardt;
  outcome.start = start;
  outcome.fitted = start;
  const std::size_t m = static_cast<std::size_t>(data.residual_count());
  if (start.empty() || data.rows() == 0 || m < start.size()) {
    // Nothing to search: the sum of squares at the given constants.
    FitEvaluator evaluator;
    fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
    std::vector<double> model(m), residuals(m);
    outcome.evaluations = 1;
    const int flag = evaluate_model(&evaluator, data, start.data(), model.data());
    if (fit_options.quiet_probes)
      outcome.suppressed_messages = count_messages(evaluator.messages);
    else
      std::fputs(evaluator.messages.c_str(), stdout);
    if (flag != 0) {
      outcome.failed_evaluations = 1;
      outcome.sum_of_squares = HUGE_VAL;
    } else {
      outcome.sum_of_squares = weighted_residuals(data, model.data(), residuals.data());
    }
    outcome.stop = start.empty()      ? FitStop::kNoAdjustable
                   : data.rows() == 0 ? FitStop::kNoRows
                                      : FitStop::kTooFewValues;
    return outcome;
  }

  const int count = fit_options.starts;
  std::vector<std::vector<double>> starts = draw_fit_starts(start, count, fit_options.seed);
  // A draw outside a bounded quantity's interval keeps the given start there.
  for (std::vector<double>& point : starts) {
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (!std::isfinite(data.search_variable(static_cast<int>(i), point[i])))
        point[i] = start[i];
    }
  }
  const int threads = fit_thread_count();
  const int concurrent = count < threads ? count : threads;
  const int per_start = threads / concurrent > 0 ? threads / concurrent : 1;
  std::vector<FitStart> results(static_cast<std::size_t>(count));
  std::vector<std::string> logs(static_cast<std::size_t>(count));
  std::vector<long> failures(static_cast<std::size_t>(count), 0);
  std::vector<long> suppressed(static_cast<std::size_t>(count), 0);
  run_parallel(count, concurrent, [&](int s, int /*worker*/) {
    const std::size_t i = static_cast<std::size_t>(s);
    results[i] =
        search_from(data, starts[i], {}, per_start, &logs[i], &failures[i], &suppressed[i]);
  });
  int best = 0;
  for (int s = 0; s < count; ++s) {
    const std::size_t i = static_cast<std::size_t>(s);
    std::fputs(logs[i].c_str(), stdout);
    outcome.evaluations += results[i].evaluations;
    outcome.failed_evaluations += failures[i];
    outcome.suppressed_messages += suppressed[i];
    if (results[i].sum_of_squares < results[static_cast<std::size_t>(best)].sum_of_squares)
      best = s;
  }
  const FitStart& chosen = results[static_cast<std::size_t>(best)];
  outcome.fitted = chosen.fitted;
  outcome.sum_of_squares = chosen.sum_of_squares;
  outcome.iterations = chosen.iterations;
  outcome.stop = chosen.stop;
  outcome.best_start = best;
  outcome.starts = std::move(results);
  return outcome;
}

FitStart fit_with_fixed_constants(const FitData& data, const std::vector<double>& start,
                                  const std::vector<bool>& fixed) {
  std::string log;
  long failures = 0, suppressed = 0;
  return search_from(data, start, fixed, 1, &log, &failures, &suppressed);
}

FitStart check_further_starts(const FitData& data, const std::vector<double>& start, int count,
                              long* evaluations) {
  const std::vector<std::vector<double>> draws =
      draw_fit_starts(start, count + 1, fit_options.seed);
  const int threads = fit_thread_count();
  const int concurrent = count < threads ? count : threads;
  const int per_start = threads / concurrent > 0 ? threads / concurrent : 1;
  std::vector<FitStart> results(static_cast<std::size_t>(count));
  run_parallel(count, concurrent, [&](int s, int /*worker*/) {
    std::string log;
    long failures = 0, suppressed = 0;
    results[static_cast<std::size_t>(s)] = search_from(data, draws[static_cast<std::size_t>(s) + 1],
                                                       {}, per_start, &log, &failures, &suppressed);
  });
  *evaluations = 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    *evaluations += results[i].evaluations;
    if (results[i].sum_of_squares < results[best].sum_of_squares)
      best = i;
  }
  FitStart chosen = results.empty() ? FitStart{} : results[best];
  if (results.empty())
    chosen.sum_of_squares = HUGE_VAL;
  return chosen;
}
