// fit_check.cpp — the first-order test at a fitted point and the warnings about a fitted result.
#include "solver/fit/fit_check.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "solver/input/experiments.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"

namespace {

// True for a positive k below kCollapsed times the size of its start: with a start of 2.0 the
// limit is 0.002, so 0.0015 has collapsed and 0.003 has not. A k of 0 or less gives false, and so
// does a start of 0, because the limit is then 0.
bool collapsed(double k, double start) {
  return k > 0.0 && k < kCollapsed * std::fabs(start);
}

// The reaction number (from 1) and the line of the mechanism file of adjustable constant i.
// The line of the experiments file that makes quantity i (after the rate constants) fitted.
int experiment_quantity_line(const FitData& data, std::size_t i) {
  const std::size_t extra = i - data.adjustable_reactions.size();
  return extra < experiment_set.extras.size() ? experiment_set.extras[extra].line : 0;
}

// Valid only for i below the number of adjustable reactions; the index is not checked here.
int constant_line(const FitData& data, std::size_t i) {
  return reaction_line_number(data.adjustable_reactions[i]);
}

}  // namespace

// Collects one residual derivative column per fitted quantity, from the stored Jacobian or from a
// new forward step, then reduces each column to its cosine with the residuals and keeps the
// largest in size.
void check_first_order(const FitData& data, const FitStatistics& stats, FitOutcome* outcome,
                       int threads) {
  FitCheck& check = outcome->check;
  const std::size_t p = outcome->fitted.size();
  const std::size_t m = static_cast<std::size_t>(data.residual_count());
  // This clears the whole check, the restart and further-start fields included, so those must be
  // filled in after this call.
  check = FitCheck{};
  if (p == 0 || data.rows() == 0 || !stats.have_model)
    return;
  check.done = true;
  // NAN stays in place for a quantity whose column could not be obtained.
  check.scaled_gradient.assign(p, NAN);
  std::vector<std::vector<double>> columns(p, std::vector<double>(m, 0.0));
  std::vector<bool> have(p, false);
  for (std::size_t j = 0; j < p; ++j) {
    // The reason is recognised by its exact text, so this wording and the one stored in the
    // statistics have to change together. Such a column stays unusable unless the fresh step below
    // replaces it.
    if (stats.undetermined_reason[j] ==
        "the model could not be integrated next to the fitted value")
      continue;
    // The Jacobian is stored row by row with p entries per row: with p = 3, row 2 of quantity 1 is
    // entry 7.
    for (std::size_t i = 0; i < m; ++i)
      columns[j][i] = stats.jacobian[i * p + j];
    have[j] = true;
  }
  // Collapsed constants: a forward step relative to the start.
  std::vector<std::size_t> fresh;
  // A quantity listed here has a nonzero start, which the step below is scaled by and the
  // difference divided by.
  for (std::size_t j = 0; j < p; ++j)
    if (collapsed(outcome->fitted[j], outcome->start[j]))
      fresh.push_back(j);
  if (!fresh.empty()) {
    const int tasks = static_cast<int>(fresh.size());
    std::vector<std::unique_ptr<FitEvaluator>> evaluators;
    std::vector<std::vector<double>> models;
    // The count is replaced by the number of workers really made, so that the worker index below
    // stays inside evaluators and models.
    threads = make_probe_workers(threads, tasks, m, &evaluators, &models);
    // One int per task: concurrent tasks may write neighbouring ints, which the packed bits of a
    // vector<bool> would not allow.
    std::vector<int> flags(fresh.size(), 0);
    std::vector<std::vector<double>> moved(fresh.size(), std::vector<double>(m));
    // A task writes only to its own entries of flags and moved and uses only its worker's
    // evaluator and model buffer, so no lock is needed.
    run_parallel(tasks, threads, [&](int task, int worker) {
      const std::size_t t = static_cast<std::size_t>(task);
      const std::size_t j = fresh[t];
      std::vector<double> point = outcome->fitted;
      point[j] += kReportRelativeStep * std::fabs(outcome->start[j]);
      std::vector<double>& model = models[static_cast<std::size_t>(worker)];
      flags[t] = evaluate_model(evaluators[static_cast<std::size_t>(worker)].get(), data,
                                point.data(), model.data());
      // After a failed evaluation moved[t] stays at 0; the column built from it is ignored because
      // have[j] becomes false.
      if (flags[t] == 0)
        weighted_residuals(data, model.data(), moved[t].data());
    });
    check.evaluations += tasks;
    for (std::size_t t = 0; t < fresh.size(); ++t) {
      const std::size_t j = fresh[t];
      // The fresh step decides alone here, whether or not the statistics had a usable column.
      have[j] = flags[t] == 0;
      const double h = kReportRelativeStep * std::fabs(outcome->start[j]);
      // Forward difference of the weighted residuals: a residual going from 0.50 to 0.52 with h =
      // 0.1 gives 0.2.
      for (std::size_t i = 0; i < m; ++i)
        columns[j][i] = (moved[t][i] - stats.residuals[i]) / h;
    }
  }
  double r_norm = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    r_norm += stats.residuals[i] * stats.residuals[i];
  r_norm = std::sqrt(r_norm);
  bool all = true;
  for (std::size_t j = 0; j < p; ++j) {
    // A missing column rules out convergence, but the loop goes on so that the worst of the
    // remaining quantities can still be named.
    if (!have[j]) {
      all = false;
      continue;
    }
    double dot = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      dot += columns[j][i] * stats.residuals[i];
      norm += columns[j][i] * columns[j][i];
    }
    norm = std::sqrt(norm);
    // A positive value means the sum of squares rises with the quantity. A dot product of 0.3 with
    // norms 2 and 0.5 gives 0.3. A zero column or zero residuals count as 0 instead of dividing by
    // zero.
    double g = norm > 0.0 && r_norm > 0.0 ? dot / (norm * r_norm) : 0.0;
    // At the lower bound with the sum of squares rising upward: nothing to gain.
    if (collapsed(outcome->fitted[j], outcome->start[j]) && g >= 0.0)
      g = 0.0;
    check.scaled_gradient[j] = g;
    // The comparison is strict, so the first of equal gradients is kept and a gradient of 0 never
    // sets worst.
    if (std::fabs(g) > check.largest) {
      check.largest = std::fabs(g);
      check.worst = static_cast<int>(j);
      check.worst_name = data.quantity_name(static_cast<int>(j));
    }
  }
  check.converged = all && check.largest <= kConvergedGradient;
}

// The results of an unsuccessful check must begin with "no: ", because warn_fit_result cuts off
// those four characters.
std::string fit_check_text(const FitOutcome& outcome) {
  const FitCheck& check = outcome.check;
  char text[512];
  if (!check.done)
    return "not checked: nothing was fitted at an integrable point";
  // Tested before converged, since a point can pass the first-order test and still be beaten by
  // the second search.
  if (check.restart_lowered) {
    std::snprintf(text, sizeof text,
                  "no: a second search from the end point lowered the sum of squares to %.6e",
                  check.restart_sum);
    return text;
  }
  if (check.converged) {
    std::snprintf(text, sizeof text, "yes (largest scaled gradient %.2g, at most %g)",
                  check.largest, kConvergedGradient);
    return text;
  }
  if (check.worst < 0)
    return "no: the gradient could not be computed at the fitted point";
  const std::size_t w = static_cast<std::size_t>(check.worst);
  // A positive gradient means the sum falls as the quantity decreases, hence the choice of word.
  // Without a stored name, worst = 0 is shown as k1.
  std::snprintf(text, sizeof text,
                "no: the sum of squares still falls when %s %s (scaled gradient %.2g, more "
                "than %g)",
                check.worst_name.empty() ? ("k" + std::to_string(check.worst + 1)).c_str()
                                         : check.worst_name.c_str(),
                check.scaled_gradient[w] > 0.0 ? "decreases" : "increases", check.largest,
                kConvergedGradient);
  return text;
}

std::string further_starts_text(const FitOutcome& outcome) {
  const FitCheck& check = outcome.check;
  if (check.further_starts == 0)
    return "";
  char text[512];
  if (check.further_lower) {
    std::snprintf(text, sizeof text,
                  "%d further starts: one reached %.6e, lower than this result, which is kept "
                  "(%ld integrations; --fit-starts=N searches from several and keeps the best)",
                  check.further_starts, check.further_best.sum_of_squares,
                  check.further_evaluations);
  } else {
    std::snprintf(text, sizeof text, "%d further starts: none lower (%ld integrations)",
                  check.further_starts, check.further_evaluations);
  }
  return text;
}

void warn_fit_result(const FitData& data, const FitStatistics& stats, const FitOutcome& outcome) {
  const std::size_t p = outcome.fitted.size();
  const char* file = problem.mechanism_file_name.c_str();
  if (!outcome.check.done)
    return;
  for (std::size_t j = 0; j < p; ++j) {
    const double k = outcome.fitted[j];
    const double k0 = outcome.start[j];
    // A global fit's quantities after the rate constants are told by their line of the
    // experiments file; they need not be positive.
    const bool rate = j < data.adjustable_reactions.size();
    // An adjustable constant of the rate expressions is told by its line of the mechanism file.
    const bool parameter = data.is_parameter(static_cast<int>(j));
    // Parameter lines count from the first rate expression constant: with parameter_first = 5,
    // quantity 6 uses entry 1.
    const int line =
        rate ? constant_line(data, j)
        : parameter
            ? data.rate_model.parameter_lines[j - static_cast<std::size_t>(data.parameter_first)]
            : experiment_quantity_line(data, j);
    const char* where = rate || parameter ? file : experiments_file.file_name.c_str();
    const char* label = data.constant_labels[j].c_str();
    const int n = static_cast<int>(j + 1);
    const std::string name = data.quantity_name(static_cast<int>(j));
    // Written as a negated comparison so that a NaN is caught as well as 0 and negative values.
    if (rate && !(k > 0.0)) {
      warn(file, line,
           "the fitted constant k%d (%s) ended at %g, at or below 0: a rate constant must be "
           "positive; fix it, give it a better start, or use --fit-method=lm",
           n, label, k);
    } else if (rate && k0 > 0.0 && std::fabs(std::log10(k / k0)) > kFarDecadesWarning) {
      // The positive start and the failed test above keep the logarithm defined. A move from 0.01
      // to 1e5 is 7 decades and is reported, as is the same move downward.
      warn(file, line,
           "the fitted constant k%d (%s) moved %.1f decades from its start %g to %g: the data "
           "probably hardly depend on it there; check the result against a start nearer the "
           "expected value",
           n, label, std::fabs(std::log10(k / k0)), k0, k);
    }
    const double se = stats.standard_error[j];
    if (!stats.determined[j]) {
      warn(where, line, "the data do not determine %s (%s): %s", name.c_str(), label,
           stats.undetermined_reason[j].c_str());
    } else if (!std::isnan(se) && k != 0.0 && se / std::fabs(k) > kLargeRelativeError) {
      // Reached only for a determined quantity with a nonzero value, which the ratio needs. An
      // error of 3 on a value of 2 is 150 %.
      warn(where, line,
           "the relative standard error of %s (%s) is %.3g%%: the data hardly determine it",
           name.c_str(), label, 100.0 * se / std::fabs(k));
    }
  }
  const FitCheck& check = outcome.check;
  if (check.further_lower) {
    warn_result(
        "a search from another start reached the sum of squares %.6e, below this "
        "result's %.6e: this result is a local minimum at best; use --fit-starts=8 (or "
        "more) to keep the best of several starts",
        check.further_best.sum_of_squares, outcome.sum_of_squares);
  }
  // A lower restart takes precedence, so that the same failed search is not also reported as not
  // converged.
  if (check.restart_lowered) {
    warn_result(
        "a second search from the end point lowered the sum of squares from %.6e to %.6e: the "
        "first result, which is the one printed, is not a minimum",
        outcome.sum_of_squares, check.restart_sum);
  } else if (!check.converged) {
    // Skipping four characters drops "no: ". That holds because the check was done, no restart
    // lowered the sum and converged is false, which leaves only the texts with that beginning.
    warn_result("the fit stopped (%s) but did not converge: %s", fit_stop_text(outcome.stop),
                fit_check_text(outcome).c_str() + 4);
  }
}
