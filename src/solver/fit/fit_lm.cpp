// fit_lm.cpp — Levenberg-Marquardt on the weighted residuals, in the logarithms of the constants.
//
// Stopping rules, checked after every iteration in this order:
//   - an evaluation would exceed --max-evaluations (the Jacobian needs one per constant at once);
//   - the solver finds no step that lowers the sum of squares (it gives up after repeated
//     rejections);
//   - the relative step: every |dx_i| <= xtol (|x_i| + xtol), x the logarithms and xtol the
//     parameters file's fit tolerance;
//   - the gradient: max_i |g_i| max(|x_i|, 1) / max(S/2, 1) <= kGradientTolerance, g the
//     gradient of S/2 in the logarithms;
//   - the iteration limit of the parameters file.
#include "solver/fit/fit_lm.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"
#include "solver/input/problem.h"

namespace {

// Forward-difference step in the logarithm of a constant: large enough that the integration
// error (about the relative tolerance) does not swamp the difference, small enough that the
// truncation error stays below it.
constexpr double kLogStep = 1e-4;
constexpr double kGradientTolerance = 1e-12;
// The residual given to the solver for a point whose integration failed: a sum of squares no
// step can accept, still finite.
constexpr double kFailedResidual = 1e100;

struct LmSearch {
  const FitData* data = nullptr;
  int constants = 0;
  int residuals = 0;
  int threads = 1;
  long limit = 0;
  bool limit_hit = false;
  bool last_failed = false;
  bool start_failed = false;  // the residuals at the start could not be integrated
  bool quiet = false;
  long evaluations = 0;
  long failures = 0;
  long suppressed = 0;
  std::string log;  // the integrator messages of the probes, in the order asked for
  std::unique_ptr<WorkerPool> pool;                       // the Jacobian's threads
  std::vector<std::unique_ptr<FitEvaluator>> evaluators;  // one per thread
  std::vector<std::vector<double>> models;                // one per thread
  // The last point whose residuals the solver was given, and those residuals.
  std::vector<double> last_x;
  std::vector<double> last_residuals;
  // Per Jacobian column: residuals of the probe, its step, its messages, its failures.
  std::vector<std::vector<double>> probe;
  std::vector<double> probe_step;
  std::vector<std::string> probe_messages;
  std::vector<int> probe_evaluations;
  std::vector<int> probe_failures;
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
  std::vector<double> k(p);
  for (std::size_t i = 0; i < p; ++i)
    k[i] = std::exp(x[i]);
  FitEvaluator* evaluator = search->evaluators[static_cast<std::size_t>(worker)].get();
  double* model = search->models[static_cast<std::size_t>(worker)].data();
  const int flag = evaluate_model(evaluator, *search->data, k.data(), model);
  *messages = evaluator->messages;
  if (flag != 0)
    return false;
  weighted_residuals(*search->data, model, out);
  return true;
}

int lm_f(const gsl_vector* x, void* params, gsl_vector* f) {
  auto* search = static_cast<LmSearch*>(params);
  if (search->limit > 0 && search->evaluations >= search->limit) {
    search->limit_hit = true;
    return GSL_EMAXITER;
  }
  ++search->evaluations;
  const std::size_t p = static_cast<std::size_t>(search->constants);
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  std::vector<double> xs(p);
  for (std::size_t i = 0; i < p; ++i)
    xs[i] = gsl_vector_get(x, i);
  std::string messages;
  const bool ok = residuals_at(search, 0, xs.data(), search->last_residuals.data(), &messages);
  take_messages(search, messages);
  search->last_failed = !ok;
  if (search->evaluations == 1)
    search->start_failed = !ok;
  if (!ok) {
    ++search->failures;
    for (std::size_t i = 0; i < m; ++i)
      search->last_residuals[i] = kFailedResidual;
  }
  search->last_x = xs;
  for (std::size_t i = 0; i < m; ++i)
    gsl_vector_set(f, i, search->last_residuals[i]);
  return GSL_SUCCESS;
}

int lm_df(const gsl_vector* x, void* params, gsl_matrix* J) {
  auto* search = static_cast<LmSearch*>(params);
  const int p = search->constants;
  const std::size_t m = static_cast<std::size_t>(search->residuals);
  std::vector<double> xs(static_cast<std::size_t>(p));
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = gsl_vector_get(x, i);
  if (xs != search->last_x) {
    // Not the point the solver evaluated last: take its residuals first.
    gsl_vector* f = gsl_vector_alloc(m);
    const int status = lm_f(x, params, f);
    gsl_vector_free(f);
    if (status != GSL_SUCCESS)
      return status;
  }
  if (search->last_failed)
    return GSL_EBADFUNC;
  if (search->limit > 0 && search->evaluations + p > search->limit) {
    search->limit_hit = true;
    return GSL_EMAXITER;
  }
  search->pool->run(p, [&](int j, int worker) {
    const std::size_t column = static_cast<std::size_t>(j);
    std::vector<double> moved = xs;
    std::string messages;
    search->probe_evaluations[column] = 1;
    search->probe_failures[column] = 0;
    moved[column] = xs[column] + kLogStep;
    bool ok = residuals_at(search, worker, moved.data(), search->probe[column].data(), &messages);
    search->probe_messages[column] = messages;
    if (!ok) {
      // One step back instead.
      search->probe_failures[column] = 1;
      search->probe_evaluations[column] = 2;
      moved[column] = xs[column] - kLogStep;
      ok = residuals_at(search, worker, moved.data(), search->probe[column].data(), &messages);
      search->probe_messages[column] += messages;
      if (!ok)
        search->probe_failures[column] = 2;
    }
    search->probe_step[column] = ok ? moved[column] - xs[column] : 0.0;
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
    for (std::size_t i = 0; i < m; ++i) {
      gsl_matrix_set(J, i, column, (search->probe[column][i] - search->last_residuals[i]) / step);
    }
  }
  return failed ? GSL_EBADFUNC : GSL_SUCCESS;
}

double sum_of_squared(const gsl_vector* f) {
  double sum = 0.0;
  for (std::size_t i = 0; i < f->size; ++i) {
    const double d = gsl_vector_get(f, i);
    sum = sum + d * d;
  }
  return sum;
}

// One search from start (logarithms taken here) with `threads` threads for its Jacobian.
FitStart search_from(const FitData& data, const std::vector<double>& start, int threads,
                     std::string* log, long* failures, long* suppressed) {
  FitStart result;
  result.start = start;
  result.fitted = start;
  LmSearch search;
  search.data = &data;
  search.constants = static_cast<int>(start.size());
  search.residuals = data.residual_count();
  if (threads > static_cast<int>(start.size()))
    threads = static_cast<int>(start.size());
  if (threads < 1)
    threads = 1;
  search.threads = threads;
  search.pool = std::make_unique<WorkerPool>(threads);
  search.limit = fit_options.max_evaluations;
  search.quiet = fit_options.quiet_probes;
  const std::size_t p = start.size();
  const std::size_t m = static_cast<std::size_t>(search.residuals);
  for (int w = 0; w < threads; ++w) {
    search.evaluators.push_back(std::make_unique<FitEvaluator>());
    fit_evaluator_init(search.evaluators.back().get(), ProbeMessages::kCapture, nullptr);
    search.models.emplace_back(m);
  }
  search.last_residuals.assign(m, 0.0);
  search.probe.assign(p, std::vector<double>(m));
  search.probe_step.assign(p, 0.0);
  search.probe_messages.assign(p, std::string());
  search.probe_evaluations.assign(p, 0);
  search.probe_failures.assign(p, 0);

  gsl_multifit_nlinear_fdf fdf{};
  fdf.f = lm_f;
  fdf.df = lm_df;
  fdf.fvv = nullptr;
  fdf.n = m;
  fdf.p = p;
  fdf.params = &search;
  gsl_multifit_nlinear_parameters parameters = gsl_multifit_nlinear_default_parameters();
  parameters.trs = gsl_multifit_nlinear_trs_lm;
  gsl_multifit_nlinear_workspace* work =
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &parameters, m, p);
  if (work == nullptr)
    throw std::bad_alloc();
  gsl_vector* x0 = gsl_vector_alloc(p);
  for (std::size_t i = 0; i < p; ++i)
    gsl_vector_set(x0, i, std::log(start[i]));

  int status = gsl_multifit_nlinear_init(x0, &fdf, work);
  FitStop stop = FitStop::kIterationLimit;
  if (status != GSL_SUCCESS) {
    stop = search.limit_hit ? FitStop::kEvaluationLimit : FitStop::kFailed;
  } else {
    const double xtol = problem.fit_tolerance;
    for (;;) {
      if (static_cast<int>(gsl_multifit_nlinear_niter(work)) >= problem.fit_max_iterations) {
        stop = FitStop::kIterationLimit;
        break;
      }
      status = gsl_multifit_nlinear_iterate(work);
      if (status != GSL_SUCCESS) {
        if (search.limit_hit)
          stop = FitStop::kEvaluationLimit;
        else if (status == GSL_ENOPROG)
          stop = FitStop::kNoProgress;
        else
          stop = FitStop::kFailed;
        break;
      }
      int info = 0;
      if (gsl_multifit_nlinear_test(xtol, kGradientTolerance, 0.0, &info, work) == GSL_SUCCESS) {
        stop = info == 1 ? FitStop::kStepTolerance : FitStop::kGradient;
        break;
      }
    }
  }
  const gsl_vector* x = gsl_multifit_nlinear_position(work);
  const gsl_vector* f = gsl_multifit_nlinear_residual(work);
  for (std::size_t i = 0; i < p; ++i)
    result.fitted[i] = std::exp(gsl_vector_get(x, i));
  // A failed point is never accepted, so only a failed start leaves failed residuals here.
  result.sum_of_squares = search.start_failed ? HUGE_VAL : sum_of_squared(f);
  result.iterations = static_cast<int>(gsl_multifit_nlinear_niter(work));
  result.evaluations = search.evaluations;
  result.stop = stop;
  gsl_vector_free(x0);
  gsl_multifit_nlinear_free(work);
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
  gsl_set_error_handler_off();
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
  const std::vector<std::vector<double>> starts = draw_fit_starts(start, count, fit_options.seed);
  const int threads = fit_thread_count();
  const int concurrent = count < threads ? count : threads;
  const int per_start = threads / concurrent > 0 ? threads / concurrent : 1;
  std::vector<FitStart> results(static_cast<std::size_t>(count));
  std::vector<std::string> logs(static_cast<std::size_t>(count));
  std::vector<long> failures(static_cast<std::size_t>(count), 0);
  std::vector<long> suppressed(static_cast<std::size_t>(count), 0);
  run_parallel(count, concurrent, [&](int s, int /*worker*/) {
    const std::size_t i = static_cast<std::size_t>(s);
    results[i] = search_from(data, starts[i], per_start, &logs[i], &failures[i], &suppressed[i]);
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
