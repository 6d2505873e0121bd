// report.cpp — fit statistics from a central-difference Jacobian, and the text and JSON report.
#include "solver/fit/report.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "solver/run/output_files.h"
#include "solver/input/problem.h"
#include "solver/input/fatal.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"

namespace {

bool report_failed = false;

// The Jacobian probes: task 0 is the fitted point, task 2j+1 constant j moved up, 2j+2 down.
struct Probes {
  std::vector<std::vector<double>> residuals;
  std::vector<double> step;  // the step of each constant
  std::vector<int> flags;
  std::vector<long> messages;
};

// Marks as undetermined the constants of directions in which the scaled J^T J of the still
// determined constants is singular to within kCollinearity.
void find_collinear(const std::vector<double>& scaled, int m, int p, FitStatistics* stats) {
  std::vector<int> kept;
  for (int j = 0; j < p; ++j)
    if (stats->determined[static_cast<std::size_t>(j)])
      kept.push_back(j);
  const std::size_t q = kept.size();
  if (q < 2)
    return;
  gsl_matrix* g = gsl_matrix_alloc(q, q);
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      double sum = 0.0;
      for (int i = 0; i < m; ++i) {
        sum += scaled[static_cast<std::size_t>(i * p + kept[a])] *
               scaled[static_cast<std::size_t>(i * p + kept[b])];
      }
      gsl_matrix_set(g, a, b, sum);
    }
  }
  gsl_vector* eval = gsl_vector_alloc(q);
  gsl_matrix* evec = gsl_matrix_alloc(q, q);
  gsl_eigen_symmv_workspace* work = gsl_eigen_symmv_alloc(q);
  gsl_eigen_symmv(g, eval, evec, work);
  double largest = 0.0;
  for (std::size_t a = 0; a < q; ++a)
    largest = std::fmax(largest, gsl_vector_get(eval, a));
  for (std::size_t a = 0; a < q; ++a) {
    if (gsl_vector_get(eval, a) > kCollinearity * largest)
      continue;
    std::string together;
    std::vector<int> members;
    for (std::size_t b = 0; b < q; ++b) {
      if (std::fabs(gsl_matrix_get(evec, b, a)) >= 0.3)
        members.push_back(kept[b]);
    }
    for (int j : members)
      together += (together.empty() ? "k" : ", k") + std::to_string(j + 1);
    for (int j : members) {
      stats->determined[static_cast<std::size_t>(j)] = false;
      stats->undetermined_reason[static_cast<std::size_t>(j)] =
          "the data fix only a combination of " + together + ", not each alone";
    }
  }
  gsl_eigen_symmv_free(work);
  gsl_matrix_free(evec);
  gsl_vector_free(eval);
  gsl_matrix_free(g);
}

}  // namespace

FitStatistics compute_fit_statistics(const FitData& data, const std::vector<double>& k,
                                     int threads) {
  gsl_set_error_handler_off();
  FitStatistics stats;
  const int p = static_cast<int>(k.size());
  const int m = data.residual_count();
  const std::size_t pm = static_cast<std::size_t>(p) * static_cast<std::size_t>(m);
  stats.values = data.fitted_value_count();
  stats.constants = p;
  stats.degrees_of_freedom = stats.values - p;
  stats.determined.assign(static_cast<std::size_t>(p), true);
  stats.undetermined_reason.assign(static_cast<std::size_t>(p), std::string());
  stats.standard_error.assign(static_cast<std::size_t>(p), NAN);
  stats.correlation.assign(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), NAN);
  stats.jacobian.assign(pm, 0.0);

  const int tasks = 2 * p + 1;
  Probes probes;
  probes.residuals.assign(static_cast<std::size_t>(tasks),
                          std::vector<double>(static_cast<std::size_t>(m)));
  probes.step.assign(static_cast<std::size_t>(p), 0.0);
  probes.flags.assign(static_cast<std::size_t>(tasks), 0);
  probes.messages.assign(static_cast<std::size_t>(tasks), 0);
  for (int j = 0; j < p; ++j) {
    const double size = std::fabs(k[static_cast<std::size_t>(j)]);
    probes.step[static_cast<std::size_t>(j)] =
        size > 0.0 ? kReportRelativeStep * size : kReportRelativeStep;
  }
  if (threads > tasks)
    threads = tasks;
  if (threads < 1)
    threads = 1;
  std::vector<std::unique_ptr<FitEvaluator>> evaluators;
  std::vector<std::vector<double>> models;
  for (int w = 0; w < threads; ++w) {
    evaluators.push_back(std::make_unique<FitEvaluator>());
    fit_evaluator_init(evaluators.back().get(), ProbeMessages::kCapture, nullptr);
    models.emplace_back(static_cast<std::size_t>(m));
  }
  std::vector<double> base_model(static_cast<std::size_t>(m));
  run_parallel(tasks, threads, [&](int task, int worker) {
    std::vector<double> point = k;
    if (task > 0) {
      const std::size_t j = static_cast<std::size_t>((task - 1) / 2);
      const double step = probes.step[j];
      point[j] = task % 2 == 1 ? k[j] + step : k[j] - step;
    }
    FitEvaluator* evaluator = evaluators[static_cast<std::size_t>(worker)].get();
    std::vector<double>& model = models[static_cast<std::size_t>(worker)];
    const std::size_t t = static_cast<std::size_t>(task);
    probes.flags[t] = evaluate_model(evaluator, data, point.data(), model.data());
    probes.messages[t] = count_messages(evaluator->messages);
    if (probes.flags[t] == 0)
      weighted_residuals(data, model.data(), probes.residuals[t].data());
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
      const double d = stats.residuals[static_cast<std::size_t>(r * columns + c)];
      sum += d * d;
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

  // The Jacobian by central differences; a failed side falls back to a one-sided difference.
  for (int j = 0; j < p; ++j) {
    const std::size_t up = static_cast<std::size_t>(2 * j + 1);
    const std::size_t down = up + 1;
    const double h = probes.step[static_cast<std::size_t>(j)];
    const bool has_up = probes.flags[up] == 0;
    const bool has_down = probes.flags[down] == 0;
    if (!has_up && !has_down) {
      stats.determined[static_cast<std::size_t>(j)] = false;
      stats.undetermined_reason[static_cast<std::size_t>(j)] =
          "the model could not be integrated next to the fitted value";
      continue;
    }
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
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const FitColumn& column = data.columns[static_cast<std::size_t>(c)];
      const double v = (*column.values)[static_cast<std::size_t>(r)] * column.weight;
      data_size += v * v;
    }
  }
  data_size = std::sqrt(data_size);
  const double threshold = 10.0 * problem.reltol * (data_size > 0.0 ? data_size : 1.0);
  std::vector<double> scaled(pm, 0.0);
  for (int j = 0; j < p; ++j) {
    const std::size_t col = static_cast<std::size_t>(j);
    if (!stats.determined[col])
      continue;
    const double size = std::fabs(k[col]) > 0.0 ? std::fabs(k[col]) : 1.0;
    double norm = 0.0;
    for (int i = 0; i < m; ++i) {
      const double v = stats.jacobian[static_cast<std::size_t>(i * p + j)] * size;
      norm += v * v;
    }
    norm = std::sqrt(norm);
    if (!(norm > threshold)) {
      stats.determined[col] = false;
      stats.undetermined_reason[col] =
          "the observed species do not depend on it: changing it by its own size moves the "
          "model by less than the integration accuracy";
      continue;
    }
    for (int i = 0; i < m; ++i) {
      const std::size_t e = static_cast<std::size_t>(i * p + j);
      scaled[e] = stats.jacobian[e] * size / norm;
    }
  }
  find_collinear(scaled, m, p, &stats);

  if (stats.degrees_of_freedom <= 0) {
    stats.no_errors_reason =
        "no degrees of freedom: there are no more values fitted than constants";
    return stats;
  }
  stats.residual_sd = std::sqrt(stats.sum_of_squares / stats.degrees_of_freedom);
  stats.t_quantile = gsl_cdf_tdist_Pinv(0.975, static_cast<double>(stats.degrees_of_freedom));
  std::vector<int> kept;
  for (int j = 0; j < p; ++j)
    if (stats.determined[static_cast<std::size_t>(j)])
      kept.push_back(j);
  const std::size_t q = kept.size();
  if (q == 0) {
    stats.no_errors_reason = "the data determine none of the constants";
    return stats;
  }
  gsl_matrix* jd = gsl_matrix_alloc(static_cast<std::size_t>(m), q);
  for (int i = 0; i < m; ++i)
    for (std::size_t a = 0; a < q; ++a)
      gsl_matrix_set(jd, static_cast<std::size_t>(i), a,
                     stats.jacobian[static_cast<std::size_t>(i * p + kept[a])]);
  gsl_matrix* inverse = gsl_matrix_alloc(q, q);
  const int status = gsl_multifit_nlinear_covar(jd, 0.0, inverse);
  const double s2 = stats.residual_sd * stats.residual_sd;
  if (status == GSL_SUCCESS) {
    stats.have_errors = true;
    for (std::size_t a = 0; a < q; ++a) {
      const double variance = s2 * gsl_matrix_get(inverse, a, a);
      stats.standard_error[static_cast<std::size_t>(kept[a])] = std::sqrt(variance);
    }
    for (std::size_t a = 0; a < q; ++a) {
      for (std::size_t b = 0; b < q; ++b) {
        const double c = gsl_matrix_get(inverse, a, b) /
                         std::sqrt(gsl_matrix_get(inverse, a, a) * gsl_matrix_get(inverse, b, b));
        stats.correlation[static_cast<std::size_t>(kept[a] * p + kept[b])] = c;
      }
    }
  } else {
    stats.no_errors_reason = "J^T J could not be inverted";
  }
  gsl_matrix_free(inverse);
  gsl_matrix_free(jd);
  return stats;
}

void check_report_name(const char* problem_file_name, const std::string& plot_file_name) {
  const std::string& report = fit_options.report_file_name;
  if (report.empty())
    return;
  const std::string problem_name = problem_file_name;
  const struct {
    const char* kind;
    const std::string* name;
  } others[] = {
      {"problem", &problem_name},
      {"mechanism", &problem.mechanism_file_name},
      {"parameters", &problem.parameters_file_name},
      {"initial values", &problem.initial_values_file_name},
      {"observations", &problem.observations_file_name},
      {"output", &problem.output_file_name},
      {"trace", &problem.trace_file_name},
      {"plot", &plot_file_name},
  };
  for (const auto& other : others) {
    if (!other.name->empty() && same_file(report, *other.name)) {
      std::fflush(stdout);
      std::fprintf(stderr, "tarvo: could not use report file %s: it is also the %s file\n",
                   report.c_str(), other.kind);
      throw FatalExit{1};
    }
  }
}

bool fit_report_failed() {
  return report_failed;
}

namespace {

const char* method_name(FitMethod method) {
  return method == FitMethod::kHookeJeeves ? "hooke-jeeves" : "lm";
}

// A number for the text report: "%.6e", or the words for what is not a number.
std::string number(double v) {
  if (std::isnan(v))
    return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.6e", v);
  return text;
}

std::string json_number(double v) {
  if (!std::isfinite(v))
    return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void write_text(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                const FitStatistics& stats) {
  const int p = stats.constants;
  const int rows = data.rows();
  const int columns = data.column_count();
  std::fprintf(out, "Tarvo fit report\n\n");
  std::fprintf(out, "Observations file        %s\n", problem.observations_file_name.c_str());
  std::fprintf(out, "Mechanism file           %s\n", problem.mechanism_file_name.c_str());
  std::fprintf(out, "Method                   %s\n", method_name(outcome.method));
  std::fprintf(out, "Stopped                  %s\n", fit_stop_text(outcome.stop));
  std::fprintf(out, "Iterations               %d\n", outcome.iterations);
  std::fprintf(out, "Evaluations              %ld (%ld failed)\n", outcome.evaluations,
               outcome.failed_evaluations);
  std::fprintf(out, "Messages not printed     %ld\n", outcome.suppressed_messages);
  std::fprintf(out, "Weighted sum of squares  %s\n", number(stats.sum_of_squares).c_str());
  std::fprintf(out, "Values fitted (n)        %d (%d rows x %d weighted columns)\n", stats.values,
               rows, data.weighted_column_count());
  std::fprintf(out, "Constants (p)            %d\n", p);
  std::fprintf(out, "Degrees of freedom       %d\n", stats.degrees_of_freedom);
  std::fprintf(out, "Residual SD              %s   sqrt(SSR / (n - p))\n",
               stats.residual_sd > 0.0 ? number(stats.residual_sd).c_str() : "-");
  std::fprintf(out, "AIC                      %s   n ln(SSR/n) + 2p\n", number(stats.aic).c_str());
  std::fprintf(out, "BIC                      %s   n ln(SSR/n) + p ln(n)\n",
               number(stats.bic).c_str());
  if (stats.t_quantile > 0.0)
    std::fprintf(out, "Student t(0.975, n - p)  %.6f\n", stats.t_quantile);

  std::fprintf(out, "\nRate constants\n");
  std::fprintf(out, "  %-4s %-14s %-14s %-14s %-10s %-14s %-14s %s\n", "", "start", "fitted",
               "std. error", "rel. SE", "95% CI low", "95% CI high", "reaction");
  for (int j = 0; j < p; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    const double se = stats.standard_error[i];
    const double k = outcome.fitted[i];
    char rel[32] = "-";
    if (!std::isnan(se) && k != 0.0)
      std::snprintf(rel, sizeof rel, "%.3g%%", 100.0 * se / std::fabs(k));
    const double half = stats.t_quantile * se;
    std::fprintf(out, "  k%-3d %-14s %-14s %-14s %-10s %-14s %-14s %s\n", j + 1,
                 number(outcome.start[i]).c_str(), number(k).c_str(), number(se).c_str(), rel,
                 number(std::isnan(se) ? NAN : k - half).c_str(),
                 number(std::isnan(se) ? NAN : k + half).c_str(), data.constant_labels[i].c_str());
  }
  bool any_undetermined = false;
  for (int j = 0; j < p; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    if (!stats.determined[i]) {
      if (!any_undetermined)
        std::fprintf(out, "\nThe data cannot determine these constants:\n");
      any_undetermined = true;
      std::fprintf(out, "  k%d (%s): %s\n", j + 1, data.constant_labels[i].c_str(),
                   stats.undetermined_reason[i].c_str());
    }
  }
  if (any_undetermined && stats.have_errors)
    std::fprintf(out, "The errors of the others hold these at their fitted values.\n");
  if (!stats.no_errors_reason.empty())
    std::fprintf(out, "\nNo standard errors: %s.\n", stats.no_errors_reason.c_str());

  if (stats.have_errors && p > 0) {
    std::fprintf(out, "\nCorrelation matrix\n      ");
    for (int j = 0; j < p; ++j)
      std::fprintf(out, " %8s", ("k" + std::to_string(j + 1)).c_str());
    std::fprintf(out, "\n");
    for (int a = 0; a < p; ++a) {
      std::fprintf(out, "  %-4s", ("k" + std::to_string(a + 1)).c_str());
      for (int b = 0; b < p; ++b) {
        const double c = stats.correlation[static_cast<std::size_t>(a * p + b)];
        if (std::isnan(c))
          std::fprintf(out, " %8s", "-");
        else
          std::fprintf(out, " %8.4f", c);
      }
      std::fprintf(out, "\n");
    }
  }

  std::fprintf(out, "\nObserved columns (weighted residuals: (model - observed) x weight)\n");
  std::fprintf(out, "  %-12s %-14s %-14s %-14s %s\n", "column", "weight", "RMS residual", "largest",
               "at time");
  for (int c = 0; c < columns; ++c) {
    const ColumnStatistics& column = stats.columns[static_cast<std::size_t>(c)];
    std::fprintf(out, "  %-12s %-14s %-14s %-14s %s\n",
                 data.columns[static_cast<std::size_t>(c)].name.c_str(),
                 number(column.weight).c_str(), number(column.rms_residual).c_str(),
                 number(column.largest_residual).c_str(),
                 rows > 0 ? number(column.largest_time).c_str() : "-");
  }

  if (outcome.starts.size() > 1) {
    std::fprintf(out, "\nStarts (seed %llu; the best is marked *)\n", fit_options.seed);
    std::fprintf(out, "  %-6s %-14s %-10s %-11s %s\n", "start", "sum of squares", "iterations",
                 "evaluations", "stopped");
    for (std::size_t s = 0; s < outcome.starts.size(); ++s) {
      const FitStart& start = outcome.starts[s];
      std::fprintf(
          out, "  %-6s %-14s %-10d %-11ld %s\n",
          (std::to_string(s + 1) + (static_cast<int>(s) == outcome.best_start ? "*" : "")).c_str(),
          number(start.sum_of_squares).c_str(), start.iterations, start.evaluations,
          fit_stop_text(start.stop));
    }
  }

  std::fprintf(out, "\nObservation rows (observed, model, weighted residual per column)\n");
  std::fprintf(out, "  %-14s", "time");
  for (int c = 0; c < columns; ++c) {
    const std::string& name = data.columns[static_cast<std::size_t>(c)].name;
    std::fprintf(out, " %-14s %-14s %-14s", (name + " obs").c_str(), (name + " model").c_str(),
                 (name + " residual").c_str());
  }
  std::fprintf(out, "\n");
  for (int r = 0; r < rows; ++r) {
    std::fprintf(out, "  %-14s", number(data.times[static_cast<std::size_t>(r)]).c_str());
    for (int c = 0; c < columns; ++c) {
      const std::size_t e = static_cast<std::size_t>(r * columns + c);
      const double observed =
          (*data.columns[static_cast<std::size_t>(c)].values)[static_cast<std::size_t>(r)];
      std::fprintf(out, " %-14s %-14s %-14s", number(observed).c_str(),
                   number(stats.model[e]).c_str(),
                   number(stats.have_model ? stats.residuals[e] : NAN).c_str());
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out,
               "\nThe statistics took %ld integrations (%ld failed; %ld integrator messages, not "
               "printed): central differences with relative step %g.\n",
               stats.evaluations, stats.failed_evaluations, stats.messages, kReportRelativeStep);
}

void write_json(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                const FitStatistics& stats) {
  const int p = stats.constants;
  const int rows = data.rows();
  const int columns = data.column_count();
  std::fprintf(out, "{\n");
  std::fprintf(out, "  \"observations_file\": %s,\n",
               json_string(problem.observations_file_name).c_str());
  std::fprintf(out, "  \"mechanism_file\": %s,\n",
               json_string(problem.mechanism_file_name).c_str());
  std::fprintf(out, "  \"method\": \"%s\",\n", method_name(outcome.method));
  std::fprintf(out, "  \"stopped\": %s,\n", json_string(fit_stop_text(outcome.stop)).c_str());
  std::fprintf(out, "  \"iterations\": %d,\n", outcome.iterations);
  std::fprintf(out, "  \"evaluations\": %ld,\n", outcome.evaluations);
  std::fprintf(out, "  \"failed_evaluations\": %ld,\n", outcome.failed_evaluations);
  std::fprintf(out, "  \"messages_not_printed\": %ld,\n", outcome.suppressed_messages);
  std::fprintf(out, "  \"sum_of_squares\": %s,\n", json_number(stats.sum_of_squares).c_str());
  std::fprintf(out, "  \"values_fitted\": %d,\n", stats.values);
  std::fprintf(out, "  \"rows\": %d,\n", rows);
  std::fprintf(out, "  \"weighted_columns\": %d,\n", data.weighted_column_count());
  std::fprintf(out, "  \"constant_count\": %d,\n", p);
  std::fprintf(out, "  \"degrees_of_freedom\": %d,\n", stats.degrees_of_freedom);
  std::fprintf(out, "  \"residual_sd\": %s,\n",
               json_number(stats.residual_sd > 0.0 ? stats.residual_sd : NAN).c_str());
  std::fprintf(out, "  \"aic\": %s,\n", json_number(stats.aic).c_str());
  std::fprintf(out, "  \"bic\": %s,\n", json_number(stats.bic).c_str());
  std::fprintf(out, "  \"t_quantile_975\": %s,\n",
               json_number(stats.t_quantile > 0.0 ? stats.t_quantile : NAN).c_str());
  std::fprintf(
      out, "  \"no_errors_reason\": %s,\n",
      stats.no_errors_reason.empty() ? "null" : json_string(stats.no_errors_reason).c_str());
  std::fprintf(out, "  \"constants\": [\n");
  for (int j = 0; j < p; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    const double se = stats.standard_error[i];
    const double k = outcome.fitted[i];
    const double half = stats.t_quantile * se;
    std::fprintf(out,
                 "    {\"name\": \"k%d\", \"reaction\": %s, \"start\": %s, \"fitted\": %s, "
                 "\"standard_error\": %s, \"relative_standard_error\": %s, \"ci95\": [%s, %s], "
                 "\"determined\": %s, \"undetermined_reason\": %s}%s\n",
                 j + 1, json_string(data.constant_labels[i]).c_str(),
                 json_number(outcome.start[i]).c_str(), json_number(k).c_str(),
                 json_number(se).c_str(), json_number(k != 0.0 ? se / std::fabs(k) : NAN).c_str(),
                 json_number(k - half).c_str(), json_number(k + half).c_str(),
                 stats.determined[i] ? "true" : "false",
                 stats.determined[i] ? "null" : json_string(stats.undetermined_reason[i]).c_str(),
                 j + 1 < p ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"correlation\": [");
  for (int a = 0; a < p; ++a) {
    std::fprintf(out, "%s[", a > 0 ? ", " : "");
    for (int b = 0; b < p; ++b) {
      std::fprintf(out, "%s%s", b > 0 ? ", " : "",
                   json_number(stats.correlation[static_cast<std::size_t>(a * p + b)]).c_str());
    }
    std::fprintf(out, "]");
  }
  std::fprintf(out, "],\n  \"columns\": [\n");
  for (int c = 0; c < columns; ++c) {
    const ColumnStatistics& column = stats.columns[static_cast<std::size_t>(c)];
    std::fprintf(out,
                 "    {\"name\": %s, \"weight\": %s, \"rms_residual\": %s, "
                 "\"largest_residual\": %s, \"largest_residual_time\": %s}%s\n",
                 json_string(data.columns[static_cast<std::size_t>(c)].name).c_str(),
                 json_number(column.weight).c_str(), json_number(column.rms_residual).c_str(),
                 json_number(column.largest_residual).c_str(),
                 json_number(rows > 0 ? column.largest_time : NAN).c_str(),
                 c + 1 < columns ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"starts\": [");
  for (std::size_t s = 0; s < outcome.starts.size(); ++s) {
    const FitStart& start = outcome.starts[s];
    std::fprintf(out,
                 "%s\n    {\"sum_of_squares\": %s, \"iterations\": %d, \"evaluations\": %ld, "
                 "\"stopped\": %s, \"best\": %s, \"start\": [",
                 s > 0 ? "," : "", json_number(start.sum_of_squares).c_str(), start.iterations,
                 start.evaluations, json_string(fit_stop_text(start.stop)).c_str(),
                 static_cast<int>(s) == outcome.best_start ? "true" : "false");
    for (std::size_t i = 0; i < start.start.size(); ++i)
      std::fprintf(out, "%s%s", i > 0 ? ", " : "", json_number(start.start[i]).c_str());
    std::fprintf(out, "], \"fitted\": [");
    for (std::size_t i = 0; i < start.fitted.size(); ++i)
      std::fprintf(out, "%s%s", i > 0 ? ", " : "", json_number(start.fitted[i]).c_str());
    std::fprintf(out, "]}");
  }
  std::fprintf(out, "%s],\n  \"rows\": [\n", outcome.starts.empty() ? "" : "\n  ");
  for (int r = 0; r < rows; ++r) {
    std::fprintf(out, "    {\"time\": %s",
                 json_number(data.times[static_cast<std::size_t>(r)]).c_str());
    for (int c = 0; c < columns; ++c) {
      const std::size_t e = static_cast<std::size_t>(r * columns + c);
      const FitColumn& column = data.columns[static_cast<std::size_t>(c)];
      std::fprintf(out, ", %s: {\"observed\": %s, \"model\": %s, \"weighted_residual\": %s}",
                   json_string(column.name).c_str(),
                   json_number((*column.values)[static_cast<std::size_t>(r)]).c_str(),
                   json_number(stats.model[e]).c_str(),
                   json_number(stats.have_model ? stats.residuals[e] : NAN).c_str());
    }
    std::fprintf(out, "}%s\n", r + 1 < rows ? "," : "");
  }
  std::fprintf(out, "  ],\n");
  std::fprintf(out,
               "  \"statistics\": {\"integrations\": %ld, \"failed\": %ld, \"messages\": %ld, "
               "\"relative_step\": %s}\n",
               stats.evaluations, stats.failed_evaluations, stats.messages,
               json_number(kReportRelativeStep).c_str());
  std::fprintf(out, "}\n");
}

}  // namespace

void write_fit_report(const std::string& file_name, const FitData& data,
                      const FitOutcome& outcome) {
  const FitStatistics stats = compute_fit_statistics(data, outcome.fitted, fit_thread_count());
  std::FILE* out = std::fopen(file_name.c_str(), "w");
  if (out == nullptr) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: could not write report file %s: %s\n", file_name.c_str(),
                 std::strerror(errno));
    report_failed = true;
    return;
  }
  const bool json =
      file_name.size() >= 5 && file_name.compare(file_name.size() - 5, 5, ".json") == 0;
  if (json) {
    write_json(out, data, outcome, stats);
  } else {
    // The columns are padded to line up; lines end without blanks.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* text = open_memstream(&buffer, &size);
    if (text == nullptr)
      throw std::bad_alloc();
    write_text(text, data, outcome, stats);
    std::fclose(text);
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      const std::size_t end = line.find_last_not_of(' ');
      line.erase(end == std::string::npos ? 0 : end + 1);
      std::fputs(line.c_str(), out);
      std::fputc('\n', out);
      line.clear();
    }
    std::free(buffer);
  }
  const bool write_error = std::ferror(out) != 0 || std::fflush(out) != 0;
  const int error = errno;
  if (std::fclose(out) != 0 || write_error) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: could not write report file %s: %s\n", file_name.c_str(),
                 std::strerror(error != 0 ? error : EIO));
    report_failed = true;
  }
}
