// report.cpp — the fit report, as plain text or JSON, and the check of its file name.
#include "solver/fit/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "solver/fit/experiments_fit.h"
#include "solver/fit/fit_check.h"
#include "solver/fit/fit_options.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_profile.h"
#include "solver/fit/report_format.h"
#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/run/accuracy_check.h"
#include "solver/run/output_files.h"
#include "solver/run/whole_file.h"

namespace {

// Starts false, is set by write_fit_report when commit() returns false, and is not reset, so one
// failed report still shows through fit_report_failed() after a later report succeeds.
bool report_failed = false;

}  // namespace

// Does nothing outside fit mode or without a report name, so the caller need not test either
// condition first.
void check_report_file() {
  if (problem.run_mode == kFitMode && !fit_options.report_file_name.empty())
    check_whole_file_writable("report", fit_options.report_file_name);
}

void check_report_name(const char* problem_file_name, const std::string& plot_file_name) {
  refuse_run_file_name("report", fit_options.report_file_name, problem_file_name, plot_file_name,
                       "");
}

bool fit_report_failed() {
  return report_failed;
}

namespace {

// Any method other than kHookeJeeves is reported as "lm", so a further FitMethod needs its own
// branch here. The text and the JSON report both take the name from this function.
const char* method_name(FitMethod method) {
  return method == FitMethod::kHookeJeeves ? "hooke-jeeves" : "lm";
}

// Declared ahead because write_text calls it and its definition follows write_text.
void write_rows_text(std::FILE* out, const FitData& data, const FitStatistics& stats);

// Profile j is printed as k(j + 1) with data.constant_labels[j], so the profiles must be in the
// order of the labels and must not outnumber them.
void write_text_profiles(std::FILE* out, const FitData& data, const FitProfiles& profiles) {
  std::fprintf(out, "\nProfile-likelihood intervals (--profile)\n");
  if (!profiles.done) {
    std::fprintf(out, "  none: %s.\n", profiles.reason.c_str());
    return;
  }
  // The threshold is printed as stored and not recomputed here, so the equation in the text relies
  // on the four numbers belonging together. With S_min = 2, s^2 = 0.1 and the quantile 3.841459 it
  // would read about 2.384.
  std::fprintf(out,
               "  95 %%: the constant's values where the sum of squares, the others fitted again, "
               "stays at or below\n  S_min + chi2(1, 0.95) s^2 = %s + %.6f x %s = %s (s^2 = SSR / "
               "(n - p)); %ld integrations.\n",
               number(profiles.sum_of_squares).c_str(), profiles.quantile,
               number(profiles.variance).c_str(), number(profiles.threshold).c_str(),
               profiles.evaluations);
  // The empty first heading takes 4 places, as many as the "k" and the 3-place number of the rows
  // below.
  std::fprintf(out, "  %-4s %-14s %-14s %s\n", "", "low", "high", "reaction");
  for (std::size_t j = 0; j < profiles.constants.size(); ++j) {
    const ConstantProfile& profile = profiles.constants[j];
    // A limit has three forms: "-" when the constant was not profiled, a number when that side is
    // bounded, and the word "unbounded" otherwise. The test of done comes first, so the limits of
    // a profile that was not done are never shown.
    std::fprintf(out, "  k%-3zu %-14s %-14s %s%s\n", j + 1,
                 !profile.done         ? "-"
                 : profile.low_bounded ? number(profile.low).c_str()
                                       : "unbounded",
                 !profile.done          ? "-"
                 : profile.high_bounded ? number(profile.high).c_str()
                                        : "unbounded",
                 data.constant_labels[j].c_str(),
                 profile.done ? "" : (" (not profiled: " + profile.reason + ")").c_str());
  }
}

// Writes the last member of the report object. It ends without a comma, and the comma before it
// comes from the "statistics" member in write_json, under the same fit_options.profile test.
void write_json_profiles(std::FILE* out, const FitProfiles& profiles) {
  std::fprintf(out,
               "  \"profiles\": {\"done\": %s, \"reason\": %s, \"threshold_kind\": "
               "\"chi-square(1, 0.95) times the residual variance SSR / (n - p)\", "
               "\"sum_of_squares\": %s, \"variance\": %s, \"quantile\": %s, \"threshold\": %s, "
               "\"integrations\": %ld, \"constants\": [",
               profiles.done ? "true" : "false",
               profiles.done ? "null" : json_string(profiles.reason).c_str(),
               json_number(profiles.sum_of_squares).c_str(), json_number(profiles.variance).c_str(),
               json_number(profiles.quantile).c_str(), json_number(profiles.threshold).c_str(),
               profiles.evaluations);
  for (std::size_t j = 0; j < profiles.constants.size(); ++j) {
    const ConstantProfile& profile = profiles.constants[j];
    // A limit that is not bounded becomes null, so a reader cannot take the stored number for a
    // limit; low_bounded and high_bounded say the same as flags.
    std::fprintf(out,
                 "%s\n    {\"name\": \"k%zu\", \"done\": %s, \"low\": %s, \"high\": %s, "
                 "\"low_bounded\": %s, \"high_bounded\": %s, \"values\": [",
                 j > 0 ? "," : "", j + 1, profile.done ? "true" : "false",
                 profile.low_bounded ? json_number(profile.low).c_str() : "null",
                 profile.high_bounded ? json_number(profile.high).c_str() : "null",
                 profile.low_bounded ? "true" : "false", profile.high_bounded ? "true" : "false");
    // The values and their sums of squares go out as two arrays, each by its own length, so the
    // JSON stays well formed even if the lengths differ.
    for (std::size_t i = 0; i < profile.values.size(); ++i)
      std::fprintf(out, "%s%s", i > 0 ? ", " : "", json_number(profile.values[i]).c_str());
    std::fprintf(out, "], \"sum_of_squares\": [");
    for (std::size_t i = 0; i < profile.sums.size(); ++i)
      std::fprintf(out, "%s%s", i > 0 ? ", " : "", json_number(profile.sums[i]).c_str());
    std::fprintf(out, "]}");
  }
  // With constants, the closing bracket goes on a line of its own; without any, the array closes
  // at once as [].
  std::fprintf(out, "%s]}\n", profiles.constants.empty() ? "" : "\n  ");
}

// The constants are counted by stats.constants, and the same index is used in outcome.start,
// outcome.fitted, data.constant_labels and the vectors of stats, so each must hold at least p
// entries. The fixed-width columns leave blanks at line ends, which write_fit_report strips
// afterwards.
void write_text(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                const FitStatistics& stats) {
  const int p = stats.constants;
  const int rows = data.rows();
  const int columns = data.column_count();
  std::fprintf(out, "Tarvo fit report\n\n");
  if (data.global())
    std::fprintf(out, "Experiments file         %s\n", experiments_file.file_name.c_str());
  else
    std::fprintf(out, "Observations file        %s\n", problem.observations_file_name.c_str());
  std::fprintf(out, "Mechanism file           %s\n", problem.mechanism_file_name.c_str());
  std::fprintf(out, "Method                   %s\n", method_name(outcome.method));
  std::fprintf(out, "Stopped                  %s\n", fit_stop_text(outcome.stop));
  std::fprintf(out, "Converged                %s\n", fit_check_text(outcome).c_str());
  if (outcome.check.further_starts > 0)
    std::fprintf(out, "Start check              %s\n", further_starts_text(outcome).c_str());
  std::fprintf(out, "Iterations               %d\n", outcome.iterations);
  std::fprintf(out, "Evaluations              %ld (%ld failed)\n", outcome.evaluations,
               outcome.failed_evaluations);
  std::fprintf(out, "Messages not printed     %ld\n", outcome.suppressed_messages);
  std::fprintf(out, "Weighted sum of squares  %s\n", number(stats.sum_of_squares).c_str());
  if (data.global()) {
    std::fprintf(out, "Values fitted (n)        %d (%d rows of %zu experiment%s)\n", stats.values,
                 rows, data.experiments.size(), data.experiments.size() == 1 ? "" : "s");
  } else {
    std::fprintf(out, "Values fitted (n)        %d (%d rows x %d weighted columns)\n", stats.values,
                 rows, data.weighted_column_count());
  }
  std::fprintf(out, "Constants (p)            %d\n", p);
  std::fprintf(out, "Degrees of freedom       %d\n", stats.degrees_of_freedom);
  // 0 is the initial value of residual_sd and stands for "not available", so only a value above 0
  // is printed. A NaN fails the comparison too and gives "-".
  std::fprintf(out, "Residual SD              %s   sqrt(SSR / (n - p))\n",
               stats.residual_sd > 0.0 ? number(stats.residual_sd).c_str() : "-");
  std::fprintf(out, "AIC                      %s   n ln(SSR/n) + 2p\n", number(stats.aic).c_str());
  std::fprintf(out, "BIC                      %s   n ln(SSR/n) + p ln(n)\n",
               number(stats.bic).c_str());
  // A quantile of 0 means that none was set, and the line is then left out.
  if (stats.t_quantile > 0.0)
    std::fprintf(out, "Student t(0.975, n - p)  %.6f\n", stats.t_quantile);

  // More fitted quantities than adjustable reactions means that some of them are not rate
  // constants, so the heading becomes the general one.
  const bool extras = static_cast<std::size_t>(p) > data.adjustable_reactions.size();
  std::fprintf(out, extras ? "\nFitted quantities\n" : "\nRate constants\n");
  // The names column is as wide as the longest name ("k1" ... in 4 places, a global fit's
  // longer names more).
  int name_width = 4;
  // Names such as "k1" and "k12" leave the width at 4, while a name of 9 characters widens the
  // column to 9. The length is cast to int because the * in the format takes an int.
  for (int j = 0; j < p; ++j) {
    const int length = static_cast<int>(data.quantity_name(j).size());
    name_width = length > name_width ? length : name_width;
  }
  std::fprintf(out, "  %-*s %-14s %-14s %-14s %-10s %-14s %-14s %-14s %-14s %s\n", name_width, "",
               "start", "fitted", "std. error", "rel. SE", "95% CI low", "95% CI high",
               "log CI low", "log CI high", "reaction");
  for (int j = 0; j < p; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    const double se = stats.standard_error[i];
    const double k = outcome.fitted[i];
    char rel[32] = "-";
    // The relative error stays "-" when there is no standard error or when k is 0, which would
    // divide by zero. For k = 0.0025 and se = 0.00005 it is 100 x 0.00005 / 0.0025, printed as
    // "2%".
    if (!std::isnan(se) && k != 0.0)
      std::snprintf(rel, sizeof rel, "%.3g%%", 100.0 * se / std::fabs(k));
    // With k = 4, se = 0.5 and t = 2, half is 1 and the plain interval runs from 3 to 5. The
    // logarithmic one is 4 exp(-+0.25), about 3.12 to 5.14, and is not symmetric around k.
    const double half = stats.t_quantile * se;
    double log_low = NAN, log_high = NAN;
    // The return value can be ignored: when no interval exists, both limits are NaN and go through
    // number() like the other missing values.
    log_scale_interval(k, se, stats.t_quantile, &log_low, &log_high);
    std::fprintf(out, "  %-*s %-14s %-14s %-14s %-10s %-14s %-14s %-14s %-14s %s\n", name_width,
                 data.quantity_name(j).c_str(), number(outcome.start[i]).c_str(), number(k).c_str(),
                 number(se).c_str(), rel, number(std::isnan(se) ? NAN : k - half).c_str(),
                 number(std::isnan(se) ? NAN : k + half).c_str(), number(log_low).c_str(),
                 number(log_high).c_str(), data.constant_labels[i].c_str());
  }
  if (stats.have_errors) {
    std::fprintf(out,
                 "  (CI: fitted -+ t SE; log CI: on the logarithm, fitted x exp(-+ t SE / fitted), "
                 "never below 0)\n");
  }
  bool any_undetermined = false;
  for (int j = 0; j < p; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    // The heading is printed at the first undetermined constant only, so a fit with none gets no
    // empty section. The flag is also used after the loop, for the note on how the other errors
    // are to be read.
    if (!stats.determined[i]) {
      if (!any_undetermined)
        std::fprintf(out, "\nThe data cannot determine these constants:\n");
      any_undetermined = true;
      std::fprintf(out, "  %s (%s): %s\n", data.quantity_name(j).c_str(),
                   data.constant_labels[i].c_str(), stats.undetermined_reason[i].c_str());
    }
  }
  // Without standard errors there are no "errors of the others" to explain, so the note needs both
  // conditions.
  if (any_undetermined && stats.have_errors)
    std::fprintf(out, "The errors of the others hold these at their fitted values.\n");
  if (!stats.no_errors_reason.empty())
    std::fprintf(out, "\nNo standard errors: %s.\n", stats.no_errors_reason.c_str());

  if (stats.have_errors && p > 0) {
    // The six blanks that start the heading line match the two blanks and the 4-place name in
    // front of each matrix row.
    std::fprintf(out, "\nCorrelation matrix\n      ");
    for (int j = 0; j < p; ++j)
      std::fprintf(out, " %8s", data.quantity_name(j).c_str());
    std::fprintf(out, "\n");
    for (int a = 0; a < p; ++a) {
      std::fprintf(out, "  %-4s", data.quantity_name(a).c_str());
      for (int b = 0; b < p; ++b) {
        // The matrix is stored row by row: with p = 3, the element a = 1, b = 2 is at index 5. NaN
        // marks a pair without a correlation and is shown as "-".
        const double c = stats.correlation[static_cast<std::size_t>(a * p + b)];
        if (std::isnan(c))
          std::fprintf(out, " %8s", "-");
        else
          std::fprintf(out, " %8.4f", c);
      }
      std::fprintf(out, "\n");
    }
  }

  // A global fit has its columns and rows experiment by experiment, after the starts.
  const int table_columns = data.global() ? -1 : columns;
  // A global fit has table_columns = -1, which turns off the title, the heading and the loop
  // together. An ordinary fit with 0 columns would still print the title and the heading.
  if (table_columns >= 0)
    std::fprintf(out, "\nObserved columns (weighted residuals: (model - observed) x weight)\n");
  if (table_columns >= 0)
    std::fprintf(out, "  %-12s %-14s %-14s %-14s %s\n", "column", "weight", "RMS residual",
                 "largest", "at time");
  for (int c = 0; c < table_columns; ++c) {
    const ColumnStatistics& column = stats.columns[static_cast<std::size_t>(c)];
    // Without rows largest_time only has its initial 0, which would look like a real time, so "-"
    // is printed.
    std::fprintf(out, "  %-12s %-14s %-14s %-14s %s\n",
                 data.columns[static_cast<std::size_t>(c)].name.c_str(),
                 number(column.weight).c_str(), number(column.rms_residual).c_str(),
                 number(column.largest_residual).c_str(),
                 rows > 0 ? number(column.largest_time).c_str() : "-");
  }

  // A single start would only repeat the figures given above, so the table needs at least two. The
  // JSON report lists the starts whatever their number.
  if (outcome.starts.size() > 1) {
    std::fprintf(out, "\nStarts (seed %llu; the best is marked *)\n", fit_options.seed);
    std::fprintf(out, "  %-6s %-14s %-10s %-11s %s\n", "start", "sum of squares", "iterations",
                 "evaluations", "stopped");
    for (std::size_t s = 0; s < outcome.starts.size(); ++s) {
      const FitStart& start = outcome.starts[s];
      // best_start counts from 0 and the printed number from 1, so best_start = 2 marks the third
      // line as "3*".
      std::fprintf(
          out, "  %-6s %-14s %-10d %-11ld %s\n",
          (std::to_string(s + 1) + (static_cast<int>(s) == outcome.best_start ? "*" : "")).c_str(),
          number(start.sum_of_squares).c_str(), start.iterations, start.evaluations,
          fit_stop_text(start.stop));
    }
  }

  if (data.global()) {
    write_experiments_text(out, data, outcome, stats);
  } else {
    write_rows_text(out, data, stats);
  }
  // The step size is given only for central differences, since the sensitivities come from one
  // integration without stepping the constants.
  if (stats.from_sensitivities) {
    std::fprintf(out,
                 "\nThe statistics took %ld integrations (%ld failed; %ld integrator messages, not "
                 "printed): forward sensitivities of the integration.\n",
                 stats.evaluations, stats.failed_evaluations, stats.messages);
  } else {
    std::fprintf(out,
                 "\nThe statistics took %ld integrations (%ld failed; %ld integrator messages, not "
                 "printed): central differences with relative step %g.\n",
                 stats.evaluations, stats.failed_evaluations, stats.messages, kReportRelativeStep);
  }
  // The profiles are not part of the arguments: they come from last_fit_profiles(), so they must
  // belong to the same fit as outcome when the report is written.
  if (fit_options.profile)
    write_text_profiles(out, data, last_fit_profiles());
}

// The table of the observation rows: each column's observed value, model and weighted residual.
void write_rows_text(std::FILE* out, const FitData& data, const FitStatistics& stats) {
  const int rows = data.rows();
  const int columns = data.column_count();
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
      // The model and the residuals are stored row by row over all columns, weighted or not: with
      // 4 columns, row 2 and column 1 give index 9.
      const std::size_t e = static_cast<std::size_t>(r * columns + c);
      // The observations are stored the other way round, as one vector for each column indexed by
      // row, so the flat index e must not be used on them.
      const double observed =
          (*data.columns[static_cast<std::size_t>(c)].values)[static_cast<std::size_t>(r)];
      // Without a model the residuals are not read, and NaN is shown instead. The model values are
      // read in either case, so stats.model must have rows x columns entries even when have_model
      // is false.
      std::fprintf(out, " %-14s %-14s %-14s", number(observed).c_str(),
                   number(stats.model[e]).c_str(),
                   number(stats.have_model ? stats.residuals[e] : NAN).c_str());
    }
    std::fprintf(out, "\n");
  }
}

// What --check found in the final simulation: the fewest estimated correct digits of each
// species over the output times, and where.
void write_json_check(std::FILE* out, const AccuracyCheckResult& check) {
  // failed_time is meaningful only after a failure and is null otherwise. The names, digits and
  // worst_time vectors share one index, the species.
  std::fprintf(out, "  \"check\": {\"tolerance_divisor\": %s, \"failed\": %s, \"failed_time\": %s",
               json_number(kCheckDivisor).c_str(), check.failed ? "true" : "false",
               check.failed ? json_number(check.failed_time).c_str() : "null");
  // A negative worst means that no species was singled out. The "worst" member is then left out,
  // which also keeps the index from being negative.
  if (check.worst >= 0) {
    const auto w = static_cast<std::size_t>(check.worst);
    std::fprintf(out, ", \"worst\": {\"species\": %s, \"digits\": %s, \"time\": %s}",
                 json_string(check.names[w]).c_str(), json_number(check.digits[w]).c_str(),
                 json_number(check.worst_time[w]).c_str());
  }
  std::fprintf(out, ", \"species\": [");
  for (std::size_t i = 0; i < check.digits.size(); ++i) {
    std::fprintf(out, "%s\n    {\"name\": %s, \"digits\": %s, \"time\": %s}", i > 0 ? "," : "",
                 json_string(check.names[i]).c_str(), json_number(check.digits[i]).c_str(),
                 json_number(check.worst_time[i]).c_str());
  }
  // The member ends with a comma, which is valid only because write_json always writes
  // "statistics" after it.
  std::fprintf(out, "]},\n");
}

// The object is printed by hand, so each member writes its own comma and the order of the members
// matters. Optional members stand before "statistics", which is always written, or directly after
// it. Missing numbers are passed to json_number as NaN, and missing texts are written as null.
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
  std::fprintf(out, "  \"converged\": %s,\n", outcome.check.converged ? "true" : "false");
  std::fprintf(out, "  \"convergence\": %s,\n", json_string(fit_check_text(outcome)).c_str());
  std::fprintf(out, "  \"start_check\": %s,\n",
               outcome.check.further_starts > 0 ? json_string(further_starts_text(outcome)).c_str()
                                                : "null");
  std::fprintf(out, "  \"scaled_gradient\": [");
  for (std::size_t i = 0; i < outcome.check.scaled_gradient.size(); ++i)
    std::fprintf(out, "%s%s", i > 0 ? ", " : "",
                 json_number(outcome.check.scaled_gradient[i]).c_str());
  std::fprintf(out, "],\n");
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
  // As in the text report, 0 means "not available"; it is turned into NaN so that a reader does
  // not take it for a perfect fit.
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
    double log_low = NAN, log_high = NAN;
    log_scale_interval(k, se, stats.t_quantile, &log_low, &log_high);
    // A NaN standard error carries through the arithmetic into the relative error and both limits
    // of ci95, so no separate test is needed; only k = 0 is guarded, because of the division. The
    // relative error is a fraction here, 0.02 where the text report prints 2%. The comma is left
    // out after the last constant, as JSON allows none there.
    std::fprintf(
        out,
        "    {\"name\": %s, \"reaction\": %s, \"start\": %s, \"fitted\": %s, "
        "\"standard_error\": %s, \"relative_standard_error\": %s, \"ci95\": [%s, %s], "
        "\"ci95_log\": [%s, %s], \"determined\": %s, \"undetermined_reason\": %s}%s\n",
        json_string(data.quantity_name(j)).c_str(), json_string(data.constant_labels[i]).c_str(),
        json_number(outcome.start[i]).c_str(), json_number(k).c_str(), json_number(se).c_str(),
        json_number(k != 0.0 ? se / std::fabs(k) : NAN).c_str(), json_number(k - half).c_str(),
        json_number(k + half).c_str(), json_number(log_low).c_str(), json_number(log_high).c_str(),
        stats.determined[i] ? "true" : "false",
        stats.determined[i] ? "null" : json_string(stats.undetermined_reason[i]).c_str(),
        j + 1 < p ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"correlation\": [");
  // Written as p arrays of p numbers, so a reader gets rows and columns without knowing p; with p
  // = 0 the result is an empty array.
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
    // Without rows there is no time for the largest residual, so NaN is passed instead of the
    // initial 0.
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
    // Each start carries its own starting and fitted constants, which the text report does not
    // show. best_start is compared with the index counted from 0, so at most one entry is marked
    // as best.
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
  // The bracket goes on a new line only when starts were written, so an empty list stays [].
  std::fprintf(out, "%s],\n  \"rows\": [\n", outcome.starts.empty() ? "" : "\n  ");
  // For a global fit the loop runs zero times and "rows" stays an empty array, so the key is there
  // for every kind of fit. The rows of the single experiments are left to write_experiments_json.
  for (int r = 0; r < (data.global() ? 0 : rows); ++r) {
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
  // This call stands between a finished member and the next key, so what it writes must be whole
  // members, the last one ending with a comma.
  if (data.global())
    write_experiments_json(out, data, outcome, stats);
  if (last_accuracy_check.done)
    write_json_check(out, last_accuracy_check);
  // Always written, so the members before it can end with a comma without knowing which optional
  // ones follow. Its own comma depends on whether the profiles come next.
  std::fprintf(out,
               "  \"statistics\": {\"integrations\": %ld, \"failed\": %ld, \"messages\": %ld, "
               "\"jacobian\": \"%s\", \"relative_step\": %s}%s\n",
               stats.evaluations, stats.failed_evaluations, stats.messages,
               stats.from_sensitivities ? "sensitivities" : "central differences",
               stats.from_sensitivities ? "null" : json_number(kReportRelativeStep).c_str(),
               fit_options.profile ? "," : "");
  if (fit_options.profile)
    write_json_profiles(out, last_fit_profiles());
  std::fprintf(out, "}\n");
}

}  // namespace

// The statistics are computed before the other overload opens the file, so their integrations are
// over by the time any output starts.
void write_fit_report(const std::string& file_name, const FitData& data,
                      const FitOutcome& outcome) {
  write_fit_report(file_name, data, outcome,
                   compute_fit_statistics(data, outcome.fitted, fit_thread_count(),
                                          fit_jacobian_from_sensitivities()));
}

// The stream may be null when the file could not be opened. Nothing is written then, but commit()
// is still called, and its result alone decides whether the report counts as failed.
void write_fit_report(const std::string& file_name, const FitData& data, const FitOutcome& outcome,
                      const FitStatistics& stats) {
  // The length is tested first because size() - 5 is unsigned and would wrap for a shorter name.
  // For "fit.json" the comparison starts at position 3. Case matters, so a name ending in ".JSON"
  // gets the text report.
  const bool json =
      file_name.size() >= 5 && file_name.compare(file_name.size() - 5, 5, ".json") == 0;
  WholeFile file("report", file_name);
  std::FILE* out = file.stream();
  if (out != nullptr && json) {
    write_json(out, data, outcome, stats);
  } else if (out != nullptr) {
    // The columns are padded to line up; lines end without blanks.
    char* buffer = nullptr;
    std::size_t size = 0;
    // The text is first built in memory, so that the trailing blanks can be removed line by line
    // before anything goes to the file. open_memstream allocates the buffer and lets it grow, and
    // this function must free it.
    std::FILE* text = open_memstream(&buffer, &size);
    if (text == nullptr)
      throw std::bad_alloc();
    write_text(text, data, outcome, stats);
    // buffer and size are only sure to be up to date after a flush or a close, so the stream is
    // closed before they are read.
    std::fclose(text);
    std::string line;
    // Only lines ended by a newline are copied; characters after the last newline would be
    // dropped. Whatever is added to write_text must therefore end with a newline.
    for (std::size_t i = 0; i < size; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      // For "  k1   " the last character that is not a blank is at 3, so everything from 4 on is
      // erased. A line of blanks only gives npos and is emptied from 0, which keeps it as an empty
      // line.
      const std::size_t end = line.find_last_not_of(' ');
      line.erase(end == std::string::npos ? 0 : end + 1);
      std::fputs(line.c_str(), out);
      std::fputc('\n', out);
      line.clear();
    }
    // The buffer of open_memstream comes from malloc, so it is released with free, not delete.
    std::free(buffer);
  }
  // A failure is only remembered here and does not end the run; the caller learns of it through
  // fit_report_failed().
  if (!file.commit())
    report_failed = true;
}
