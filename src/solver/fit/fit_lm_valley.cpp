// fit_lm_valley.cpp — restarts and the second search out of a flat valley of a Levenberg-Marquardt
// fit.
//
// When the search stops for the step, the gradient or no progress, the constants that ended
// more than kFarDecades decades from their starts are tried back at their start values and
// halfway there on the log scale, one at a time and all together; if one of those points has a
// lower S, the search restarts from the best of them (at most kMaxRestarts times). A constant that
// collapsed toward 0 or ran off toward infinity on the log scale no longer moves S, so no local
// rule can bring it back; the start is where it last did.
// Last, when the end point has flat directions (combinations of the logarithms along which a
// factor 1.5 moves S by less than the residual variance), a second search runs from a point out
#include "solver/fit/fit_lm_valley.h"

#include <cmath>
#include <string>

namespace {

constexpr double kFarDecades = 3.0;
constexpr int kMaxRestarts = 4;
// A direction is flat when a move of a factor 1.5 along it changes S by less than the residual
// variance; the start lies along it when it is at least that far from the end point.
const double kFlatLogUnits = std::log(1.5);
constexpr double kLowerBy = 1e-6;  // a lower S by less than this, relative, is integration error

}  // namespace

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
