// experiments_report.cpp — the fit report's sections of a global fit: the experiments, the
// quantities at a bound, and each experiment's columns and rows.
#include <cmath>
#include <cstdio>
#include <string>

#include "solver/fit/experiments_fit.h"
#include "solver/fit/report_format.h"
#include "solver/input/experiments.h"

namespace {

// The per-experiment sums of squares from the statistics' residuals at the fitted point.
ExperimentFit sums_of(const FitExperiment& x, const FitStatistics& stats) {
  ExperimentFit sums = experiment_sums(x, stats.residuals);
  // Without a model the residuals say nothing, so the sum becomes NaN. The count of values is
  // still the one experiment_sums returned.
  if (!stats.have_model)
    sums.sum_of_squares = NAN;
  return sums;
}

// A row weight of exactly 0.0 is the mark of a missing cell, so the comparison is exact on
// purpose. The index r is not checked and must be a row of the experiment.
bool missing(const MeasuredColumn& column, int r) {
  return column.row_weights[static_cast<std::size_t>(r)] == 0.0;
}

}  // namespace

void write_experiments_text(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                            const FitStatistics& stats) {
  std::fprintf(out, "\nExperiments\n");
  // The widths here must stay equal to those of the rows printed below. They are minimum widths: a
  // longer name pushes the rest of its line to the right and is not cut.
  std::fprintf(out, "  %-12s %-14s %-7s %-14s %-20s %s\n", "experiment", "sum of squares", "values",
               "start time", "observations", "output file");
  for (const FitExperiment& x : data.experiments) {
    const LoadedExperiment& e = *x.source;
    const ExperimentFit sums = sums_of(x, stats);
    std::fprintf(out, "  %-12s %-14s %-7d %-14s %-20s %s\n", e.name.c_str(),
                 number(sums.sum_of_squares).c_str(), sums.values, number(e.start_time).c_str(),
                 e.observations_file.c_str(), e.output_file.c_str());
  }
  const std::vector<AtBound> at_bound = quantities_at_bound(data, outcome.start, outcome.fitted);
  if (!at_bound.empty())
    std::fprintf(out, "\nAt a bound (the optimum may lie beyond it)\n");
  for (const AtBound& b : at_bound) {
    // One index serves the fitted values and both bound arrays, since all follow the order of the
    // fitted quantities.
    const std::size_t i = static_cast<std::size_t>(b.quantity);
    std::fprintf(out, "  %s = %s, its %s bound %s\n", data.quantity_name(b.quantity).c_str(),
                 number(outcome.fitted[i]).c_str(), b.upper ? "upper" : "lower",
                 number(b.upper ? data.high[i] : data.low[i]).c_str());
  }

  for (const FitExperiment& x : data.experiments) {
    const LoadedExperiment& e = *x.source;
    const int columns = x.column_count();
    std::fprintf(out, "\nExperiment %s: rows (observed, model, weighted residual per column)\n",
                 e.name.c_str());
    std::fprintf(out, "  %-14s", "time");
    // Three headings per measured column, in the same order and widths as the three cells each row
    // prints for it.
    for (const MeasuredColumn& column : e.columns) {
      std::fprintf(out, " %-14s %-14s %-14s", (column.name + " obs").c_str(),
                   (column.name + " model").c_str(), (column.name + " residual").c_str());
    }
    std::fprintf(out, "\n");
    for (int r = 0; r < x.rows(); ++r) {
      std::fprintf(out, "  %-14s", number(e.times[static_cast<std::size_t>(r)]).c_str());
      for (int c = 0; c < columns; ++c) {
        const MeasuredColumn& column = e.columns[static_cast<std::size_t>(c)];
        // Model values and residuals of all experiments lie in one flat array, rows outer and
        // columns inner, and first_residual is where this experiment begins. With first_residual
        // 20 and 3 columns, row 2, column 1 is at 20 + 2 * 3 + 1 = 27.
        const std::size_t i = static_cast<std::size_t>(x.first_residual + r * columns + c);
        const bool absent = missing(column, r);
        // A missing cell still shows its model value; only the observation and the residual are
        // withheld. The strings behind c_str() are temporaries that live until the whole fprintf
        // call ends, so they must not be moved out into pointers.
        std::fprintf(out, " %-14s %-14s %-14s",
                     absent ? "-" : number(column.values[static_cast<std::size_t>(r)]).c_str(),
                     number(stats.model[i]).c_str(),
                     number(stats.have_model && !absent ? stats.residuals[i] : NAN).c_str());
      }
      std::fprintf(out, "\n");
    }
  }
}

// Writes members for an object the caller has already opened. The last one also ends with a comma,
// so the caller has to write another member after it.
void write_experiments_json(std::FILE* out, const FitData& data, const FitOutcome& outcome,
                            const FitStatistics& stats) {
  std::fprintf(out, "  \"experiments_file\": %s,\n",
               json_string(experiments_file.file_name).c_str());
  std::fprintf(out, "  \"experiments\": [");
  for (std::size_t n = 0; n < data.experiments.size(); ++n) {
    const FitExperiment& x = data.experiments[n];
    const LoadedExperiment& e = *x.source;
    const ExperimentFit sums = sums_of(x, stats);
    const int columns = x.column_count();
    // Leaves the object and its "rows" array open; the print after the row loop closes both.
    std::fprintf(out,
                 "%s\n    {\"name\": %s, \"sum_of_squares\": %s, \"values\": %d, "
                 "\"start_time\": %s, \"observations_file\": %s, \"output_file\": %s, "
                 "\"rows\": [",
                 n > 0 ? "," : "", json_string(e.name).c_str(),
                 json_number(sums.sum_of_squares).c_str(), sums.values,
                 json_number(e.start_time).c_str(), json_string(e.observations_file).c_str(),
                 json_string(e.output_file).c_str());
    for (int r = 0; r < x.rows(); ++r) {
      std::fprintf(out, "%s\n      {\"time\": %s", r > 0 ? "," : "",
                   json_number(e.times[static_cast<std::size_t>(r)]).c_str());
      for (int c = 0; c < columns; ++c) {
        const MeasuredColumn& column = e.columns[static_cast<std::size_t>(c)];
        // The same flat layout as in the text report, so a change to the order of residuals must
        // be made in both places.
        const std::size_t i = static_cast<std::size_t>(x.first_residual + r * columns + c);
        const bool absent = missing(column, r);
        // The leading comma needs no test, because "time" already stands first in the row's
        // object.
        std::fprintf(
            out, ", %s: {\"observed\": %s, \"model\": %s, \"weighted_residual\": %s}",
            json_string(column.name).c_str(),
            absent ? "null" : json_number(column.values[static_cast<std::size_t>(r)]).c_str(),
            json_number(stats.model[i]).c_str(),
            json_number(stats.have_model && !absent ? stats.residuals[i] : NAN).c_str());
      }
      std::fprintf(out, "}");
    }
    // An experiment without rows closes as an empty array on the same line.
    std::fprintf(out, "%s]}", x.rows() > 0 ? "\n    " : "");
  }
  std::fprintf(out, "%s],\n  \"at_bound\": [", data.experiments.empty() ? "" : "\n  ");
  // Tells whether an entry was already written, as the loop has no index to test for the
  // separating comma.
  bool any = false;
  for (const AtBound& b : quantities_at_bound(data, outcome.start, outcome.fitted)) {
    const std::size_t i = static_cast<std::size_t>(b.quantity);
    // Here "value" is the bound itself, not the fitted value; the text report prints both.
    std::fprintf(out, "%s{\"name\": %s, \"bound\": \"%s\", \"value\": %s}", any ? ", " : "",
                 json_string(data.quantity_name(b.quantity)).c_str(), b.upper ? "upper" : "lower",
                 json_number(b.upper ? data.high[i] : data.low[i]).c_str());
    any = true;
  }
  std::fprintf(out, "],\n");
}
