// fit_lm.h — the least-squares fit by damped Gauss-Newton (Levenberg-Marquardt) steps on the
// logarithms of the adjustable constants, each step taken in the constants themselves and bounded
// in log units, with restarts of constants that ran far from their starts and a second search
// out of a flat valley the first ended in (fit_lm_search.cpp and fit_lm_valley.cpp say how).
#ifndef TARVO_FIT_LM_H
#define TARVO_FIT_LM_H

#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_outcome.h"

// Searches from start (every constant above 0) and, with --fit-starts=N, from N - 1 further
// starts drawn log-uniformly within a factor of 10 of it (--seed); the starts run in parallel
// and the one with the smallest sum of squares is kept (the first of equal ones). The Jacobian
// of the weighted residuals in the logarithms comes from one integration with forward
// sensitivities (the chain rule: d r / d ln k = k d r / d k), or with --fit-jacobian=differences
// from forward differences in the logarithms, its columns on parallel threads. Integrator messages
// of the probes are printed after the search, start by start and in the order the probes were asked
// for (or counted only, with --quiet-probes), so standard output does not depend on the number of
// threads.
FitOutcome fit_by_levenberg_marquardt(const FitData& data, const std::vector<double>& start);

// One search on one thread from start (every constant above 0) that keeps the constants marked
// in `fixed` at their start values and moves the others; the integrator's messages are dropped.
// With every constant fixed it evaluates start once (stop kNoAdjustable). For profiles.
FitStart fit_with_fixed_constants(const FitData& data, const std::vector<double>& start,
                                  const std::vector<bool>& fixed);

// The quick check of a single lm start: searches from `count` further starts drawn as
// --fit-starts draws them (the same seed, the first draw, the start itself, left out), in
// parallel, with every integrator message dropped. Returns the best of those searches (its
// `start` the draw it came from; sum of squares HUGE_VAL when none could be integrated) and the
// integrations of all of them in *evaluations.
FitStart check_further_starts(const FitData& data, const std::vector<double>& start, int count,
                              long* evaluations);

// The further starts of --fit-starts: count - 1 points, each constant start[i] * 10^u with u
// uniform in [-1, 1) from a 64-bit Mersenne twister seeded with seed (the same on every
// machine). The first start is start itself.
std::vector<std::vector<double>> draw_fit_starts(const std::vector<double>& start, int count,
                                                 unsigned long long seed);

#endif
