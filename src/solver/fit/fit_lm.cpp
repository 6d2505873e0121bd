// fit_lm.cpp — the Levenberg-Marquardt fit from one or more starts: the searches run in parallel,
// the best end point kept; the search itself is in fit_lm_search.cpp, its second searches in
// fit_lm_valley.cpp.
#include "solver/fit/fit_lm.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "solver/fit/fit_lm_search.h"
#include "solver/fit/fit_lm_valley.h"
#include "solver/input/problem.h"

namespace {

// Whether quantity q is searched by its logarithm: a rate constant with no upper bound and no
// lower bound above 0 (the map of FitData::search_variable).
bool searched_by_logarithm(const FitData& data, std::size_t q) {
  // Rate constants come first among the quantities, one per entry of adjustable_reactions, so an
  // index past them is another kind of quantity, whose steps are taken in its own units.
  if (q >= data.adjustable_reactions.size())
    return false;
  // The bound arrays are empty when nothing is bounded, so the size test has to come before the
  // indexing.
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
  // Fixed constants keep these values to the end; only the free ones are overwritten after the
  // search.
  result.fitted = start;
  LmSearch search;
  search.data = &data;
  search.all_constants = start;
  // free maps a position in the search to a quantity index. With three constants and the second
  // fixed it holds 0 and 2, and x, the Jacobian's columns and log_mapped then have two entries
  // each.
  for (std::size_t i = 0; i < start.size(); ++i)
    if (fixed.empty() || !fixed[i])
      search.free.push_back(i);
  search.constants = static_cast<int>(search.free.size());
  for (std::size_t q : search.free)
    search.log_mapped.push_back(searched_by_logarithm(data, q));
  search.residuals = data.residual_count();
  // Differences make one task per free constant, so further threads would idle. With none free
  // this gives 0, which the next test raises to 1, because evaluate_point needs evaluator 0.
  if (threads > search.constants)
    threads = search.constants;
  if (threads < 1)
    threads = 1;
  search.pool = std::make_unique<WorkerPool>(threads);
  search.limit = fit_options.max_evaluations;
  search.quiet = fit_options.quiet_probes;
  const std::size_t p = search.free.size();
  const std::size_t m = static_cast<std::size_t>(search.residuals);
  // Workers are numbered 0 to threads - 1 and index these arrays, so probes running at the same
  // time never share an integrator or a model buffer.
  for (int w = 0; w < threads; ++w) {
    search.evaluators.push_back(std::make_unique<FitEvaluator>());
    fit_evaluator_init(search.evaluators.back().get(), ProbeMessages::kCapture, nullptr);
    search.models.emplace_back(m);
  }
  // Probe results are stored by column, not by worker, so they can be counted and logged in column
  // order whichever thread ran them.
  search.probe.assign(p, std::vector<double>(m));
  search.probe_step.assign(p, 0.0);
  search.probe_messages.assign(p, std::string());
  search.probe_evaluations.assign(p, 0);
  search.probe_failures.assign(p, 0);
  // Sensitivities are to rate constants; a global fit's other quantities (starting
  // concentrations, scales, offsets) take differences.
  search.use_sensitivities = fit_jacobian_from_sensitivities() && data.sensitivities_usable();
  // The integration yields sensitivities to every adjustable constant, fixed ones included, so a
  // row is that long rather than p; the Jacobian then picks out the free columns.
  if (search.use_sensitivities)
    search.dmodel.assign(m * data.adjustable_reactions.size(), 0.0);

  LmPoint point;
  point.x.resize(p);
  for (std::size_t i = 0; i < p; ++i)
    point.x[i] = data.search_variable(static_cast<int>(search.free[i]), start[search.free[i]]);
  // The search moves point.x, so the starting position is copied for the restarts and the second
  // search.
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
    // Both calls share the iteration counter, which keeps the iteration limit one budget for the
    // whole search.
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
  // Numbers are drawn start by start from one generator, so a larger count extends the list and
  // leaves the earlier starts unchanged.
  for (int s = 1; s < count; ++s) {
    std::vector<double> point(start.size());
    for (std::size_t i = 0; i < start.size(); ++i) {
      // The top 53 bits fill a double exactly. A standard library distribution could turn the same
      // generator output into different values on another platform.
      const double u = static_cast<double>(generator() >> 11) * 0x1p-53;  // [0, 1)
      // For example u = 0 gives a tenth of the start, 0.5 the start itself and 0.75 about 3.16
      // times it.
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
    // Several of these can hold at once: without rows m is 0 as well, so the missing rows must be
    // tested before too few values.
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
      // The search variable is also infinite for a value exactly on a bound. Only that component
      // is replaced; the others keep their draw.
      if (!std::isfinite(data.search_variable(static_cast<int>(i), point[i])))
        point[i] = start[i];
    }
  }
  const int threads = fit_thread_count();
  const int concurrent = count < threads ? count : threads;
  // With 8 threads and 3 starts, three searches run with 2 threads each; with 4 threads and 10
  // starts, four run at a time with one each.
  const int per_start = threads / concurrent > 0 ? threads / concurrent : 1;
  // Sized before the run so that each task writes only its own slot and no vector grows while
  // others use it.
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
    // The strict comparison keeps the earliest of equal starts. A start that could not be
    // integrated carries HUGE_VAL and loses to any finite sum; if all failed, start 0 stays.
    if (results[i].sum_of_squares < results[static_cast<std::size_t>(best)].sum_of_squares)
      best = s;
  }
  // This refers into results, so its fields must be copied before results is moved into the
  // outcome below.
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
  // Draw 0 is the start itself, so one more is drawn than searched and task s takes draw s + 1.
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
  // Scanning by index rather than by finishing order makes the choice among equal sums independent
  // of the threads.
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
