// fit_outcome.cpp — the words of a search's stop reasons and the fit summary on standard error.
#include "solver/fit/fit_outcome.h"

#include "solver/fit/fit_options.h"

// The switch has no default label, so a compiler with enumeration warnings turned on can point out
// a FitStop added to the header without words here.
const char* fit_stop_text(FitStop stop) {
  switch (stop) {
    case FitStop::kStepTolerance:
      return "the step fell below the tolerance";
    case FitStop::kStepNotAboveTolerance:
      return "the fit step is not above the tolerance: nothing was searched";
    case FitStop::kGradient:
      return "the gradient of the sum of squares vanished";
    case FitStop::kNoProgress:
      return "no step lowers the sum of squares any further";
    case FitStop::kIterationLimit:
      return "iteration limit reached";
    case FitStop::kEvaluationLimit:
      return "evaluation limit reached";
    case FitStop::kNoAdjustable:
      return "no adjustable reaction: nothing was fitted";
    case FitStop::kNoRows:
      return "no observation rows: nothing was fitted";
    case FitStop::kTooFewValues:
      return "fewer observed values than constants: nothing was fitted";
    case FitStop::kFailed:
      return "an evaluation the search needed could not be integrated";
  }
  // Reached only when stop holds a value that matches none of the cases above; it keeps every path
  // returning a pointer that can be printed.
  return "";
}

void print_fit_summary(std::FILE* stream, const FitOutcome& outcome, int fitted_values, int rows,
                       int weighted_columns, int experiments) {
  std::fprintf(stream, " fit summary (%s)\n",
               outcome.method == FitMethod::kHookeJeeves ? "hooke-jeeves" : "lm");
  std::fprintf(stream, "   weighted sum of squares  %.6e\n", outcome.sum_of_squares);
  // The header's default of 0 experiments selects the rows by columns wording. With 24 values, 12
  // rows and 3 experiments the other branch prints "24 (12 rows of 3 experiments)".
  if (experiments > 0) {
    std::fprintf(stream, "   values fitted            %d (%d rows of %d experiment%s)\n",
                 fitted_values, rows, experiments, experiments == 1 ? "" : "s");
  } else {
    std::fprintf(stream, "   values fitted            %d (%d rows x %d weighted columns)\n",
                 fitted_values, rows, weighted_columns);
  }
  std::fprintf(stream, "   constants                %zu\n", outcome.fitted.size());
  std::fprintf(stream, "   iterations               %d\n", outcome.iterations);
  std::fprintf(stream, "   evaluations              %ld (%ld failed)\n", outcome.evaluations,
               outcome.failed_evaluations);
  // Under this option the count is printed even when it is 0.
  if (fit_options.quiet_probes) {
    std::fprintf(stream, "   integrator messages      %ld counted, not printed\n",
                 outcome.suppressed_messages);
  }
  // A single start gets no line. best_start counts from 0 and is printed from 1, so best_start 0
  // among 3 starts reads "3, best is start 1".
  if (outcome.starts.size() > 1) {
    std::fprintf(stream, "   starts                   %zu, best is start %d\n",
                 outcome.starts.size(), outcome.best_start + 1);
  }
  std::fprintf(stream, "   stopped                  %s\n", fit_stop_text(outcome.stop));
  // Empties the stream's buffer, so that the summary does not appear after text written later
  // through another stream.
  std::fflush(stream);
}
