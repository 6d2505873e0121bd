// fit_check.h — whether a fit's answer is a minimum, and the warnings about a fitted result.
//
// The first-order test: at the fitted point k with weighted residuals r and Jacobian columns J_i
// (central differences in the constants themselves, from the statistics), the scaled gradient of
// constant i is J_i . r / (|J_i| |r|), the cosine between the residuals and the direction in which
// the constant moves the model: 0 at a minimum, whatever the units of the constant. A constant
// that collapsed far below its start (below kCollapsed times it) has its column taken afresh with
// a forward step relative to its start, because a step relative to the collapsed value moves the
// model by less than the integration error; if the gradient pushes it further down, it is at its
// lower bound and counts as 0. The fit has converged when every |scaled gradient| is at most
// kConvergedGradient (and, for the pattern search, a second search from the end point finds no
// lower sum of squares).
#ifndef TARVO_FIT_CHECK_H
#define TARVO_FIT_CHECK_H

#include <string>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_statistics.h"

constexpr double kConvergedGradient = 1e-3;
constexpr double kCollapsed = 1e-3;
constexpr double kFarDecadesWarning = 6.0;  // a constant this far from its start is warned of
constexpr double kLargeRelativeError = 1.0;
// A second pattern search must lower the sum of squares by more than this part of it to count:
// below it the difference is of the size of the integration error.
constexpr double kRestartGain = 1e-6;
// An lm search from one start that took less than this many seconds is checked against
// kCheckStarts further starts (unless --fit-starts was given).
constexpr double kQuickSearchSeconds = 1.0;
constexpr int kCheckStarts = 4;

// The summary's words for that check, empty when there was none.
std::string further_starts_text(const FitOutcome& outcome);

// The first-order test of outcome.fitted (stats computed there); fills outcome->check except the
// restart fields. Nothing is checked when nothing was fitted or the model failed there.
void check_first_order(const FitData& data, const FitStatistics& stats, FitOutcome* outcome,
                       int threads);

// The warnings about the fitted result on standard error (through warn(), so --no-warnings
// silences them): a constant that moved more than kFarDecadesWarning decades from its start or
// ended at or below 0, a relative standard error above 100 %, a constant the data do not
// determine, a search that did not converge, a restart that found a lower sum of squares.
void warn_fit_result(const FitData& data, const FitStatistics& stats, const FitOutcome& outcome);

// The summary's words for the check: "yes (...)" or "no: ...".
std::string fit_check_text(const FitOutcome& outcome);

#endif
