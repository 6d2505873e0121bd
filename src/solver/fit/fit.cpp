// fit.cpp — least-squares fit of the adjustable rate constants by Hooke and Jeeves' direct search.
// `fit_rate_constants` reads the observations, searches, lists the new model and simulates with
// it; `sum_of_squares` is the objective, one complete integration per evaluation.
#include "solver/fit/fit.h"

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "solver/fit/fit_check.h"
#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_lm.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_profile.h"
#include "solver/fit/fit_statistics.h"
#include "solver/fit/report.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/output_files.h"
#include "solver/run/simulation.h"
#include "zarn/zarn.h"
#include "solver/fit/experiments_fit.h"
#include "solver/input/experiments.h"

FitObjectiveFn fit_objective = sum_of_squares;
long fit_evaluation_count = 0;

namespace {

// The pattern search's end state, for the summary.
double final_step_scale = 0.0;
double final_value = 0.0;
bool evaluation_limit_hit = false;

// What sum_of_squares evaluates on during a fit: the observations resolved once and the
// evaluator of the sequential search. Outside a fit (no prepared objective) each call prepares
// its own.
struct PreparedObjective {
  FitData data;
  FitEvaluator evaluator;
  std::vector<double> model;
  std::vector<double> residuals;
  long suppressed_messages = 0;
};
std::unique_ptr<PreparedObjective> prepared;

void prepare_objective(PreparedObjective* objective, bool quiet) {
  fit_data_from_problem(&objective->data);
  fit_evaluator_init(&objective->evaluator, quiet ? ProbeMessages::kCapture : ProbeMessages::kPrint,
                     problem.trace_stream);
  const std::size_t count = static_cast<std::size_t>(objective->data.residual_count());
  objective->model.assign(count, 0.0);
  objective->residuals.assign(count, 0.0);
}

// The progress line on standard error: shown only when standard error is a terminal, redrawn
// in place at most a few times a second, ended with a line end when the search is over.
struct Progress {
  bool shown = false;
  int iteration = 0;
  double best = 0.0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_drawn;
};
Progress progress;

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

void draw_progress() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - progress.start).count();
  std::fprintf(stderr, "\r fit: iteration %d, %ld evaluations, best sum of squares %.6e, %.2f s ",
               progress.iteration, fit_evaluation_count, progress.best, elapsed);
  std::fflush(stderr);
  progress.last_drawn = now;
}

void start_progress() {
  progress = Progress{};
  progress.shown = isatty(fileno(stderr)) != 0;
  progress.start = std::chrono::steady_clock::now();
  progress.last_drawn = progress.start;
  fit_evaluation_count = 0;
}

void update_progress(int iteration, double best) {
  progress.iteration = iteration;
  progress.best = best;
  if (progress.shown && std::chrono::steady_clock::now() - progress.last_drawn >= kRedrawInterval) {
    draw_progress();
  }
}

void finish_progress() {
  if (progress.shown) {
    draw_progress();
    std::fputc('\n', stderr);
    progress.shown = false;
  }
}

// One objective evaluation of the pattern search; once the evaluation limit is reached, no
// more integrations are made and every point counts as no improvement.
double evaluate(const double* k) {
  // A point outside the bounds is never an improvement, and is not integrated.
  if (prepared != nullptr && prepared->data.outside_bounds(k))
    return HUGE_VAL;
  if (fit_options.max_evaluations > 0 && fit_evaluation_count >= fit_options.max_evaluations) {
    evaluation_limit_hit = true;
    return HUGE_VAL;
  }
  ++fit_evaluation_count;
  return fit_objective(k);
}

}  // namespace

void get_adjustable_constants(List reactions, double* out) {
  int i = 0;
  for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
       node = list_next(reactions, node)) {
    const auto* reaction = static_cast<const Reaction*>(node->element);
    if (reaction->adjustable_index > 0 && i < problem.adjustable_count) {
      out[i] = reaction->rate_constant;
      ++i;
    }
  }
}

void set_adjustable_constants(List reactions, const double* in) {
  int i = 0;
  for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
       node = list_next(reactions, node)) {
    auto* reaction = static_cast<Reaction*>(node->element);
    if (reaction->adjustable_index > 0 && i < problem.adjustable_count) {
      reaction->rate_constant = in[i];
      ++i;
    }
  }
}

std::vector<double> current_fit_quantities() {
  std::vector<double> k(static_cast<std::size_t>(problem.adjustable_count));
  get_adjustable_constants(problem.reaction_list, k.data());
  for (std::size_t c = 0; c < mechanism_extras.named_constants.size(); ++c) {
    if (mechanism_extras.named_constants[c].adjustable)
      k.push_back(mechanism_extras.constants[c].second);
  }
  return k;
}

void set_fit_quantities(const double* k) {
  const RateModel model = build_rate_model();
  if (model.parameter_count() > 0)
    set_rate_model_records(model, k + problem.adjustable_count, 0.0, 0.0);
  set_adjustable_constants(problem.reaction_list, k);
}

double explore_neighbourhood(double* s, double* point, double f_ref, int n) {
  double f_min = f_ref;
  std::vector<double> z(point, point + n);
  for (int i = 0; i < n; ++i) {
    z[static_cast<std::size_t>(i)] = point[i] + s[i];
    double f = evaluate(z.data());
    if (f < f_min) {
      f_min = f;
    } else {
      s[i] = 0.0 - s[i];
      z[static_cast<std::size_t>(i)] = point[i] + s[i];
      f = evaluate(z.data());
      if (f < f_min) {
        f_min = f;
      } else {
        z[static_cast<std::size_t>(i)] = point[i];
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    point[i] = z[static_cast<std::size_t>(i)];
  }
  return f_min;
}

int pattern_search(int n, const double* p, double* q, double rho, double eps, int max_iterations) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> x(size), y(size), s(size);
  for (std::size_t i = 0; i < size; ++i) {
    x[i] = p[i];
    y[i] = x[i];
    s[i] = std::fabs(p[i] * rho);
    if (s[i] == 0.0) {
      s[i] = rho;
    }
  }
  double h = rho;
  int iterations = 0;
  evaluation_limit_hit = false;
  double f_base = evaluate(y.data());
  double f_new = f_base;
  update_progress(iterations, f_base);

  if (!(max_iterations <= 0 || !(rho > eps))) {
    do {
      ++iterations;
      y = x;
      f_new = explore_neighbourhood(s.data(), y.data(), f_base, n);
      // Pattern moves: step from the new base point along the direction of the last gain.
      while (f_new < f_base) {
        for (std::size_t i = 0; i < size; ++i) {
          s[i] = y[i] > x[i] ? std::fabs(s[i]) : -std::fabs(s[i]);
          const double t = x[i];
          x[i] = y[i];
          y[i] = 2.0 * y[i] - t;
        }
        f_base = f_new;
        update_progress(iterations, f_base);
        f_new = explore_neighbourhood(s.data(), y.data(), f_base, n);
        if (f_new >= f_base) {
          break;
        }
        bool moved = false;
        for (std::size_t i = 0; i < size; ++i) {
          if (std::fabs(y[i] - x[i]) > 0.5 * std::fabs(s[i])) {
            moved = true;
            break;
          }
        }
        if (!moved) {
          break;
        }
      }
      if (h >= eps && f_new >= f_base) {
        h = h * rho;
        for (std::size_t i = 0; i < size; ++i) {
          s[i] = rho * s[i];
        }
      }
      update_progress(iterations, f_base);
    } while (iterations < max_iterations && h > eps && !evaluation_limit_hit);
  }
  final_step_scale = h;
  final_value = f_base;
  for (std::size_t i = 0; i < size; ++i) {
    q[i] = x[i];
  }
  return iterations;
}

double sum_of_squares(const double* k) {
  ++problem.objective_calls;
  std::fflush(stdout);  // a run that is stopped keeps what it printed
  set_adjustable_constants(problem.reaction_list, k);
  std::unique_ptr<PreparedObjective> own;
  PreparedObjective* objective = prepared.get();
  if (objective == nullptr) {
    own = std::make_unique<PreparedObjective>();
    prepare_objective(own.get(), false);
    objective = own.get();
  }
  // Ends the run with "ZarnMalloc failed." when the integrator cannot be created.
  const int flag =
      evaluate_model(&objective->evaluator, objective->data, k, objective->model.data());
  if (objective->evaluator.message_mode == ProbeMessages::kCapture)
    objective->suppressed_messages += count_messages(objective->evaluator.messages);
  if (flag != 0) {
    ++problem.objective_failures;
    // The integrator has said why; this point can never be an improvement.
    return HUGE_VAL;
  }
  return weighted_residuals(objective->data, objective->model.data(), objective->residuals.data());
}

bool fit_residuals(const double* k, std::vector<FitResidual>* out) {
  out->clear();
  if (experiments_given())
    return true;  // a global fit's residuals belong to its experiments, not to these columns
  set_adjustable_constants(problem.reaction_list, k);
  FitData data;
  fit_data_from_problem(&data);
  FitEvaluator evaluator;
  fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
  std::vector<double> model(static_cast<std::size_t>(data.residual_count()));
  const int flag = evaluate_model(&evaluator, data, k, model.data());
  // This integration is extra to the run's own: what the integrator says goes to standard error.
  std::fputs(evaluator.messages.c_str(), stderr);
  const int columns = data.column_count();
  for (int r = 0; r < evaluator.rows_integrated; ++r) {
    for (int c = 0; c < columns; ++c) {
      const FitColumn& column = data.columns[static_cast<std::size_t>(c)];
      const double value = model[static_cast<std::size_t>(r * columns + c)];
      const double d = (value - (*column.values)[static_cast<std::size_t>(r)]) * column.weight;
      out->push_back(FitResidual{data.times[static_cast<std::size_t>(r)], column.source, value, d});
    }
  }
  return flag == 0;
}

double pattern_search_step_scale() {
  return final_step_scale;
}

bool pattern_search_hit_evaluation_limit() {
  return evaluation_limit_hit;
}

namespace {

// Refuses lm for constants it cannot search on a log scale (0 or negative starts).
void check_lm_start(const std::vector<double>& p) {
  int reaction = 0;
  std::size_t i = 0;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    ++reaction;
    const auto* r = static_cast<const Reaction*>(node->element);
    if (r->adjustable_index <= 0 || i >= p.size())
      continue;
    if (!(p[i] > 0.0) || !std::isfinite(p[i])) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "tarvo: --fit-method=lm cannot start from the rate constant %g of reaction %d "
                   "(adjustable constant %zu): lm searches the constants on a log scale and needs "
                   "every start above 0; give a positive start or use --fit-method=hooke-jeeves\n",
                   p[i], reaction, i + 1);
      throw FatalExit{1};
    }
    ++i;
  }
}

}  // namespace

namespace {

// Runs the pattern search once more from its end point q, with the integrator's messages caught
// and no step trace, and records in the check whether it found a lower sum of squares. The
// search's own state (counts, end state) is kept as the first search left it.
void restart_pattern_search(const std::vector<double>& q, FitOutcome* outcome) {
  const long calls = problem.objective_calls;
  const long failures = problem.objective_failures;
  const long evaluations = fit_evaluation_count;
  const double step_scale = final_step_scale;
  const double value = final_value;
  const bool limit_hit = evaluation_limit_hit;
  std::vector<double> q2(q.size());
  prepared = std::make_unique<PreparedObjective>();
  fit_data_from_problem(&prepared->data);
  fit_evaluator_init(&prepared->evaluator, ProbeMessages::kCapture, nullptr);
  const std::size_t count = static_cast<std::size_t>(prepared->data.residual_count());
  prepared->model.assign(count, 0.0);
  prepared->residuals.assign(count, 0.0);
  fit_evaluation_count = 0;
  try {
    pattern_search(static_cast<int>(q.size()), q.data(), q2.data(), problem.fit_step,
                   problem.fit_tolerance, problem.fit_max_iterations);
  } catch (...) {
    prepared.reset();
    throw;
  }
  prepared.reset();
  FitCheck& check = outcome->check;
  check.restarted = true;
  check.restart_sum = final_value;
  check.restart_evaluations = fit_evaluation_count;
  check.restart_lowered = final_value < outcome->sum_of_squares * (1.0 - kRestartGain);
  if (check.restart_lowered)
    check.converged = false;
  problem.objective_calls = calls;
  problem.objective_failures = failures;
  fit_evaluation_count = evaluations;
  final_step_scale = step_scale;
  final_value = value;
  evaluation_limit_hit = limit_hit;
}

}  // namespace

void fit_rate_constants(int n, double dt, double t0, Vector* state) {
  // A global fit reads its experiments in place of the observations file, and fits the
  // quantities of its experiments file after the rate constants.
  const bool global = experiments_given();
  std::vector<double> extras;
  if (global) {
    load_experiments();
    problem.observation_count = experiment_set.rows();
    extras = experiment_quantity_starts();
  } else if (read_observations(problem.observations_file_name.c_str()) != 0) {
    throw FatalExit{1};
  }
  // The adjustable constants of the rate expressions come last.
  const RateModel rate_model = build_rate_model();
  const std::size_t first_parameter =
      static_cast<std::size_t>(problem.adjustable_count) + extras.size();
  const std::size_t size = first_parameter + rate_model.parameter_starts.size();
  std::vector<double> p(size), q(size);
  get_adjustable_constants(problem.reaction_list, p.data());
  std::copy(extras.begin(), extras.end(), p.begin() + problem.adjustable_count);
  std::copy(rate_model.parameter_starts.begin(), rate_model.parameter_starts.end(),
            p.begin() + static_cast<std::ptrdiff_t>(first_parameter));
  const bool lm = fit_options.method == FitMethod::kLevenbergMarquardt;
  if (lm)
    check_lm_start(p);
  if (lm && global) {
    FitData bounds;
    fit_data_from_problem(&bounds);
    check_lm_bounds(bounds, p);
  }
  std::printf(" Least-squares fitting of the mechanism to %d observations\n",
              problem.observation_count);
  start_progress();
  problem.objective_calls = 0;
  problem.objective_failures = 0;
  const auto started = std::chrono::steady_clock::now();
  FitOutcome outcome;
  outcome.start = p;
  FitData data;
  int iterations = 0;
  if (!lm) {
    prepared = std::make_unique<PreparedObjective>();
    prepare_objective(prepared.get(), fit_options.quiet_probes);
    try {
      iterations = pattern_search(static_cast<int>(size), p.data(), q.data(), problem.fit_step,
                                  problem.fit_tolerance, problem.fit_max_iterations);
    } catch (...) {
      finish_progress();
      prepared.reset();
      throw;
    }
    outcome.suppressed_messages = prepared->suppressed_messages;
    data = std::move(prepared->data);
    prepared.reset();
    outcome.method = FitMethod::kHookeJeeves;
    outcome.fitted = q;
    outcome.sum_of_squares = final_value;
    outcome.iterations = iterations;
    outcome.evaluations = fit_evaluation_count;
    outcome.failed_evaluations = problem.objective_failures;
    if (evaluation_limit_hit)
      outcome.stop = FitStop::kEvaluationLimit;
    else if (problem.fit_max_iterations > 0 && !(problem.fit_step > problem.fit_tolerance))
      outcome.stop = FitStop::kStepNotAboveTolerance;
    else if (final_step_scale > problem.fit_tolerance)
      outcome.stop = FitStop::kIterationLimit;
    else
      outcome.stop = FitStop::kStepTolerance;
  } else {
    fit_data_from_problem(&data);
    try {
      outcome = fit_by_levenberg_marquardt(data, p);
    } catch (...) {
      finish_progress();
      throw;
    }
    q = outcome.fitted;
    iterations = outcome.iterations;
    fit_evaluation_count = outcome.evaluations;
    problem.objective_calls = outcome.evaluations;
    problem.objective_failures = outcome.failed_evaluations;
    update_progress(iterations, outcome.sum_of_squares);
  }
  if (size == 0)
    outcome.stop = FitStop::kNoAdjustable;
  else if (problem.observation_count == 0)
    outcome.stop = FitStop::kNoRows;
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Is the answer a minimum? The statistics' Jacobian gives the first-order test; a pattern
  // search that stopped for its step is also run once more from where it ended.
  const FitStatistics stats = compute_fit_statistics(data, outcome.fitted, fit_thread_count(),
                                                     fit_jacobian_from_sensitivities());
  check_first_order(data, stats, &outcome, fit_thread_count());
  if (!lm && outcome.stop == FitStop::kStepTolerance && outcome.check.done && warnings_enabled)
    restart_pattern_search(q, &outcome);
  if (lm && !fit_options.starts_given && outcome.seconds < kQuickSearchSeconds &&
      outcome.check.done) {
    FitCheck& check = outcome.check;
    check.further_starts = kCheckStarts;
    check.further_best = check_further_starts(data, p, kCheckStarts, &check.further_evaluations);
    check.further_lower =
        check.further_best.sum_of_squares < outcome.sum_of_squares * (1.0 - kRestartGain);
  }
  finish_progress();
  std::fflush(stdout);
  print_fit_summary(stderr, outcome, data.fitted_value_count(), data.rows(),
                    data.weighted_column_count(),
                    static_cast<int>(data.experiments.size()));
  std::fprintf(stderr, "   converged                %s\n", fit_check_text(outcome).c_str());
  if (outcome.check.further_starts > 0)
    std::fprintf(stderr, "   start check              %s\n", further_starts_text(outcome).c_str());
  warn_fit_result(data, stats, outcome);
  if (fit_options.profile) {
    set_last_fit_profiles(compute_fit_profiles(data, outcome.fitted, stats.sum_of_squares,
                                               data.fitted_value_count(), fit_thread_count()));
    print_fit_profiles(stderr, data, last_fit_profiles());
    warn_fit_profiles(data, last_fit_profiles());
  }
  if (data.global())
    print_experiments_summary(stderr, data, p, q);
  if (problem.objective_calls > 0 && problem.objective_failures == problem.objective_calls) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: no evaluation of the fit could be integrated\n");
    problem.integration_failed = true;
  } else if (!std::isfinite(outcome.sum_of_squares)) {
    // Integrated, but the sum overflowed (or is not a number): no comparison could move the
    // constants, so what follows is the start, not a fitted model.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tarvo: the sum of squares is not finite; the constants were not fitted (look "
                 "for huge weights or values in the observations file)\n");
    problem.integration_failed = true;
  }
  const bool report = !fit_options.report_file_name.empty();
  if (report && global)
    write_fit_report(fit_options.report_file_name, data, outcome, stats);
  if (rate_model.parameter_count() > 0)
    set_rate_model_records(rate_model, q.data() + first_parameter, 0.0, 0.0);
  set_adjustable_constants(problem.reaction_list, q.data());
  std::printf("Least-squares fit used %d iterations\n", iterations);
  std::printf("\n The new model is:\n\n");
  print_model();
  if (global) {
    run_experiment_simulations(q);
    return;
  }
  reset_concentrations(problem.species_list, state);
  run_simulation(n, dt, t0, state);
  // After the final simulation, so that the report holds what --check found in it.
  if (report)
    write_fit_report(fit_options.report_file_name, data, outcome, stats);
}
