// fit_statistics.cpp — the statistics of a fit at its fitted point, from the Jacobian of the
// weighted residuals: central differences taken on parallel threads, or the forward
// sensitivities of one integration.
#include "solver/fit/fit_statistics.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "solver/fit/gsl_owned.h"
#include "solver/input/problem.h"

namespace {

// The Jacobian probes: task 0 is the fitted point, task 2j+1 constant j moved up, 2j+2 down.
struct Probes {
  // All four lists get their full size before the threads start. A task writes only its own entry,
  // so the probes need no lock. The residuals of a failed probe stay at the zeros they were
  // assigned, so flags has to be read first.
  std::vector<std::vector<double>> residuals;
  std::vector<double> step;  // the step of each constant
  // 0 means that the model was evaluated; any other value is a failure.
  std::vector<int> flags;
  std::vector<long> messages;
};

// Marks as undetermined the constants of directions in which the scaled J^T J of the still
// determined constants is singular to within kCollinearity.
void find_collinear(const FitData& data, const std::vector<double>& scaled, int m, int p,
                    FitStatistics* stats) {
  // Maps an index of the reduced matrix back to the constant's number, since constants already
  // found undetermined are left out.
  std::vector<int> kept;
  for (int j = 0; j < p; ++j)
    if (stats->determined[static_cast<std::size_t>(j)])
      kept.push_back(j);
  const std::size_t q = kept.size();
  // A single column cannot be a combination of others.
  if (q < 2)
    return;
  const GslOwned<gsl_matrix> owned_g = gsl_owned(gsl_matrix_alloc(q, q));
  gsl_matrix* g = owned_g.get();
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      double sum = 0.0;
      for (int i = 0; i < m; ++i) {
        // The columns have unit length, so each entry is the cosine between two of them and the
        // diagonal is 1. Two constants with cosine c give the eigenvalues 1 + c and 1 - c: as
        // their columns become parallel, the second goes to 0.
        sum += scaled[static_cast<std::size_t>(i * p + kept[a])] *
               scaled[static_cast<std::size_t>(i * p + kept[b])];
      }
      gsl_matrix_set(g, a, b, sum);
    }
  }
  const GslOwned<gsl_vector> owned_eval = gsl_owned(gsl_vector_alloc(q));
  const GslOwned<gsl_matrix> owned_evec = gsl_owned(gsl_matrix_alloc(q, q));
  const GslOwned<gsl_eigen_symmv_workspace> work = gsl_owned(gsl_eigen_symmv_alloc(q));
  gsl_vector* eval = owned_eval.get();
  gsl_matrix* evec = owned_evec.get();
  // Overwrites g, which is not used again. The eigenvalues come back in no particular order, so
  // the largest is looked for below; eigenvector a is column a of evec.
  gsl_eigen_symmv(g, eval, evec, work.get());
  double largest = 0.0;
  for (std::size_t a = 0; a < q; ++a)
    largest = std::fmax(largest, gsl_vector_get(eval, a));
  for (std::size_t a = 0; a < q; ++a) {
    if (gsl_vector_get(eval, a) > kCollinearity * largest)
      continue;
    std::string together;
    std::vector<int> members;
    for (std::size_t b = 0; b < q; ++b) {
      // The eigenvectors have unit length, so two constants that share a direction equally have
      // components of about 0.71 each. The cut at 0.3 leaves out constants that barely take part.
      if (std::fabs(gsl_matrix_get(evec, b, a)) >= 0.3)
        members.push_back(kept[b]);
    }
    for (int j : members)
      together += (together.empty() ? "" : ", ") + data.quantity_name(j);
    // A constant that belongs to several singular directions keeps the reason of the last one
    // handled.
    for (int j : members) {
      stats->determined[static_cast<std::size_t>(j)] = false;
      stats->undetermined_reason[static_cast<std::size_t>(j)] =
          "the data fix only a combination of " + together + ", not each alone";
    }
  }
}

}  // namespace

// Takes se / k as the standard error of ln k, so the interval is symmetric in the logarithm and
// its lower end stays positive. With k = 2, se = 0.2 and t = 2 the spread is 0.2 and the interval
// runs from about 1.64 to 2.44. When it returns false both ends are NaN.
bool log_scale_interval(double k, double se, double t, double* low, double* high) {
  *low = NAN;
  *high = NAN;
  // Written as a negated comparison so that a NaN k is turned away too.
  if (!(k > 0.0) || std::isnan(se) || std::isnan(t))
    return false;
  const double spread = t * se / k;
  *low = k * std::exp(-spread);
  *high = k * std::exp(spread);
  return true;
}

// Works in stages: probes on threads, sums at the fitted point, the Jacobian, the tests for
// undetermined constants, then standard errors. Each early return leaves the earlier stages filled
// in and says in no_errors_reason why the errors are absent.
FitStatistics compute_fit_statistics(const FitData& data, const std::vector<double>& k, int threads,
                                     bool from_sensitivities) {
  // GSL's default handler aborts the program on an error. With it off, for the whole process, the
  // Cholesky calls below return a status that can be tested.
  gsl_set_error_handler_off();
  FitStatistics stats;
  const int p = static_cast<int>(k.size());
  const int m = data.residual_count();
  const std::size_t pm = static_cast<std::size_t>(p) * static_cast<std::size_t>(m);
  stats.values = data.fitted_value_count();
  stats.constants = p;
  stats.degrees_of_freedom = stats.values - p;
  // Every constant counts as determined until a test below clears it: both probes failed, a column
  // too small, or a direction shared with others. Errors and correlations start as NaN and stay so
  // for constants that are cleared.
  stats.determined.assign(static_cast<std::size_t>(p), true);
  stats.undetermined_reason.assign(static_cast<std::size_t>(p), std::string());
  stats.standard_error.assign(static_cast<std::size_t>(p), NAN);
  stats.correlation.assign(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), NAN);
  stats.jacobian.assign(pm, 0.0);

  // Central differences need the fitted point and two probes per constant; the sensitivities
  // come with the one integration of the fitted point. They are to rate constants, so a global
  // fit (starting concentrations, scales and offsets among its quantities) takes differences.
  from_sensitivities = from_sensitivities && data.sensitivities_usable();
  stats.from_sensitivities = from_sensitivities;
  // Three constants take 7 tasks by differences: the fitted point and an up and a down probe for
  // each.
  const int tasks = from_sensitivities ? 1 : 2 * p + 1;
  std::vector<double> dmodel(from_sensitivities ? pm : 0);
  Probes probes;
  probes.residuals.assign(static_cast<std::size_t>(tasks),
                          std::vector<double>(static_cast<std::size_t>(m)));
  probes.step.assign(static_cast<std::size_t>(p), 0.0);
  probes.flags.assign(static_cast<std::size_t>(tasks), 0);
  probes.messages.assign(static_cast<std::size_t>(tasks), 0);
  for (int j = 0; j < p; ++j) {
    const double size = std::fabs(k[static_cast<std::size_t>(j)]);
    // A relative step would be 0 for a constant of 0 and the difference would divide by it, so the
    // bare step is used there.
    probes.step[static_cast<std::size_t>(j)] =
        size > 0.0 ? kReportRelativeStep * size : kReportRelativeStep;
  }
  std::vector<std::unique_ptr<FitEvaluator>> evaluators;
  std::vector<std::vector<double>> models;
  // The returned thread count replaces the requested one, because the worker numbers of
  // run_parallel index evaluators and models.
  threads = make_probe_workers(threads, tasks, static_cast<std::size_t>(m), &evaluators, &models);
  std::vector<double> base_model(static_cast<std::size_t>(m));
  run_parallel(tasks, threads, [&](int task, int worker) {
    std::vector<double> point = k;
    if (task > 0) {
      // Tasks 3 and 4 both give j = 1, the odd one moved up and the even one down.
      const std::size_t j = static_cast<std::size_t>((task - 1) / 2);
      const double step = probes.step[j];
      point[j] = task % 2 == 1 ? k[j] + step : k[j] - step;
    }
    FitEvaluator* evaluator = evaluators[static_cast<std::size_t>(worker)].get();
    std::vector<double>& model = models[static_cast<std::size_t>(worker)];
    const std::size_t t = static_cast<std::size_t>(task);
    probes.flags[t] = evaluate_model(evaluator, data, point.data(), model.data(),
                                     from_sensitivities ? dmodel.data() : nullptr);
    probes.messages[t] = count_messages(evaluator->messages);
    // Residuals are formed only from a model that was evaluated.
    if (probes.flags[t] == 0)
      weighted_residuals(data, model.data(), probes.residuals[t].data());
    // Each worker reuses its model buffer for later tasks, so the fitted point's model is copied
    // out at once. Only task 0 writes base_model.
    if (task == 0)
      base_model = model;
  });
  stats.evaluations = tasks;
  for (int t = 0; t < tasks; ++t) {
    stats.failed_evaluations += probes.flags[static_cast<std::size_t>(t)] != 0 ? 1 : 0;
    stats.messages += probes.messages[static_cast<std::size_t>(t)];
  }

  // The fitted point: model, residuals, sum of squares, per-column statistics.
  stats.have_model = probes.flags[0] == 0;
  stats.model = base_model;
  stats.residuals = probes.residuals[0];
  const int rows = data.rows();
  const int columns = data.column_count();
  stats.sum_of_squares = 0.0;
  for (int i = 0; i < m; ++i) {
    const double d = stats.residuals[static_cast<std::size_t>(i)];
    stats.sum_of_squares = stats.sum_of_squares + d * d;
  }
  for (int c = 0; c < columns; ++c) {
    ColumnStatistics column;
    column.weight = data.columns[static_cast<std::size_t>(c)].weight;
    double sum = 0.0;
    for (int r = 0; r < rows; ++r) {
      // Residuals are stored row by row, so row r of column c is at r * columns + c.
      const double d = stats.residuals[static_cast<std::size_t>(r * columns + c)];
      sum += d * d;
      // The sign of the largest residual is kept. The first row always sets the time, even with a
      // residual of 0, and of equal sizes the earliest row stays.
      if (std::fabs(d) > std::fabs(column.largest_residual) || r == 0) {
        column.largest_residual = d;
        column.largest_time = data.times[static_cast<std::size_t>(r)];
      }
    }
    column.rms_residual = rows > 0 ? std::sqrt(sum / rows) : 0.0;
    stats.columns.push_back(column);
  }
  if (!stats.have_model) {
    stats.no_errors_reason = "the model could not be integrated at the fitted constants";
    return stats;
  }
  const double n = stats.values;
  if (n > 0 && stats.sum_of_squares > 0.0) {
    // With n = 10, a sum of squares of 1 and p = 2, aic is 10 ln 0.1 + 4, about -19.0, and bic is
    // about -18.4.
    stats.aic = n * std::log(stats.sum_of_squares / n) + 2.0 * p;
    stats.bic = n * std::log(stats.sum_of_squares / n) + p * std::log(n);
  } else {
    // A perfect fit has no finite criterion; without values there is none at all.
    stats.aic = stats.bic = n > 0 ? -HUGE_VAL : NAN;
  }
  if (rows == 0) {
    stats.no_errors_reason = "there are no observation rows";
    return stats;
  }

  // The Jacobian from the sensitivities: d r_i / d k_j = weight_i * d model_i / d k_j.
  for (int i = 0; from_sensitivities && i < m; ++i) {
    // i runs over rows and columns together, so the remainder gives the column and with it the
    // weight.
    const double weight = data.columns[static_cast<std::size_t>(i % columns)].weight;
    for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
      const std::size_t e = static_cast<std::size_t>(i) * static_cast<std::size_t>(p) + j;
      stats.jacobian[e] = weight * dmodel[e];
    }
  }
  // The Jacobian by central differences; a failed side falls back to a one-sided difference.
  for (int j = 0; !from_sensitivities && j < p; ++j) {
    const std::size_t up = static_cast<std::size_t>(2 * j + 1);
    const std::size_t down = up + 1;
    const double h = probes.step[static_cast<std::size_t>(j)];
    const bool has_up = probes.flags[up] == 0;
    const bool has_down = probes.flags[down] == 0;
    // With neither side available the span would be 0; the constant is marked undetermined and its
    // Jacobian column stays 0.
    if (!has_up && !has_down) {
      stats.determined[static_cast<std::size_t>(j)] = false;
      stats.undetermined_reason[static_cast<std::size_t>(j)] =
          "the model could not be integrated next to the fitted value";
      continue;
    }
    // The fitted point stands in for a failed side, and the span shrinks from 2h to h to match.
    const std::vector<double>& hi = has_up ? probes.residuals[up] : probes.residuals[0];
    const std::vector<double>& lo = has_down ? probes.residuals[down] : probes.residuals[0];
    const double span = (has_up ? h : 0.0) + (has_down ? h : 0.0);
    for (int i = 0; i < m; ++i) {
      const std::size_t e = static_cast<std::size_t>(i);
      stats.jacobian[e * static_cast<std::size_t>(p) + static_cast<std::size_t>(j)] =
          (hi[e] - lo[e]) / span;
    }
  }

  // Constants that hardly move the model: the column in the logarithm of the constant against
  // the size of the weighted data.
  double data_size = 0.0;
  for (int r = 0; r < rows && !data.global(); ++r) {
    for (int c = 0; c < columns; ++c) {
      const FitColumn& column = data.columns[static_cast<std::size_t>(c)];
      const double v = (*column.values)[static_cast<std::size_t>(r)] * column.weight;
      data_size += v * v;
    }
  }
  if (data.global())
    data_size = experiments_weighted_data_size(data);
  data_size = std::sqrt(data_size);
  // The cut follows the integration accuracy: with a reltol of 1e-6 and a data size of 5 it is
  // 5e-5. Data that are all 0 count as size 1, so that the cut does not vanish.
  const double threshold = 10.0 * problem.reltol * (data_size > 0.0 ? data_size : 1.0);
  std::vector<double> scaled(pm, 0.0);
  for (int j = 0; j < p; ++j) {
    const std::size_t col = static_cast<std::size_t>(j);
    if (!stats.determined[col])
      continue;
    // Multiplying by k turns d r / d k into d r / d ln k, which makes constants of very different
    // magnitude comparable. A constant of 0 keeps its plain derivative.
    const double size = std::fabs(k[col]) > 0.0 ? std::fabs(k[col]) : 1.0;
    double norm = 0.0;
    for (int i = 0; i < m; ++i) {
      const double v = stats.jacobian[static_cast<std::size_t>(i * p + j)] * size;
      norm += v * v;
    }
    norm = std::sqrt(norm);
    // The negated comparison also catches a norm that is NaN.
    if (!(norm > threshold)) {
      stats.determined[col] = false;
      stats.undetermined_reason[col] =
          "the observed species do not depend on it: changing it by its own size moves the "
          "model by less than the integration accuracy";
      continue;
    }
    for (int i = 0; i < m; ++i) {
      const std::size_t e = static_cast<std::size_t>(i * p + j);
      // Brings the column to unit length, as find_collinear() needs; columns of undetermined
      // constants stay 0 and are skipped there.
      scaled[e] = stats.jacobian[e] * size / norm;
    }
  }
  // Has to follow the norm test, since a column of zeros would itself give a zero eigenvalue, and
  // to precede the list of kept constants below, which must leave out what it marks.
  find_collinear(data, scaled, m, p, &stats);

  // Tested only now, so that the undetermined constants are named even when no errors can be
  // given.
  if (stats.degrees_of_freedom <= 0) {
    stats.no_errors_reason =
        "no degrees of freedom: there are no more values fitted than constants";
    return stats;
  }
  stats.residual_sd = std::sqrt(stats.sum_of_squares / stats.degrees_of_freedom);
  // 0.975 leaves 2.5 % in each tail, a two-sided 95 % interval: about 2.23 for 10 degrees of
  // freedom.
  stats.t_quantile = gsl_cdf_tdist_Pinv(0.975, static_cast<double>(stats.degrees_of_freedom));
  // Built after all the tests, so the matrix below holds only constants that passed them. The
  // degrees of freedom still count all p constants.
  std::vector<int> kept;
  for (int j = 0; j < p; ++j)
    if (stats.determined[static_cast<std::size_t>(j)])
      kept.push_back(j);
  const std::size_t q = kept.size();
  if (q == 0) {
    stats.no_errors_reason = "the data determine none of the constants";
    return stats;
  }
  // (J^T J)^-1 of the determined constants by Cholesky factors, in place: no allocation hides
  // inside (memory that runs out is found here, by gsl_owned), and a J^T J that is not positive
  // definite is told by the factorisation.
  const GslOwned<gsl_matrix> owned_inverse = gsl_owned(gsl_matrix_alloc(q, q));
  gsl_matrix* inverse = owned_inverse.get();
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      double sum = 0.0;
      for (int i = 0; i < m; ++i) {
        sum += stats.jacobian[static_cast<std::size_t>(i * p + kept[a])] *
               stats.jacobian[static_cast<std::size_t>(i * p + kept[b])];
      }
      // Only half of the symmetric matrix is summed; both halves are stored.
      gsl_matrix_set(inverse, a, b, sum);
      gsl_matrix_set(inverse, b, a, sum);
    }
  }
  // The inversion works on the factor left in the same matrix, so it may run only after the
  // factorisation succeeded.
  int status = gsl_linalg_cholesky_decomp1(inverse);
  if (status == GSL_SUCCESS)
    status = gsl_linalg_cholesky_invert(inverse);
  const double s2 = stats.residual_sd * stats.residual_sd;
  if (status == GSL_SUCCESS) {
    stats.have_errors = true;
    for (std::size_t a = 0; a < q; ++a) {
      const double variance = s2 * gsl_matrix_get(inverse, a, a);
      stats.standard_error[static_cast<std::size_t>(kept[a])] = std::sqrt(variance);
    }
    for (std::size_t a = 0; a < q; ++a) {
      for (std::size_t b = 0; b < q; ++b) {
        // The residual variance would cancel in this ratio, so the bare inverse is enough.
        const double c = gsl_matrix_get(inverse, a, b) /
                         std::sqrt(gsl_matrix_get(inverse, a, a) * gsl_matrix_get(inverse, b, b));
        stats.correlation[static_cast<std::size_t>(kept[a] * p + kept[b])] = c;
      }
    }
  } else {
    // The standard errors and correlations keep their NaN.
    stats.no_errors_reason = "J^T J could not be inverted";
  }
  return stats;
}
