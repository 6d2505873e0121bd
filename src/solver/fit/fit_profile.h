// fit_profile.h — profile-likelihood intervals of the fitted constants (--profile).
//
// For constant j, the profile is P(v) = the smallest sum of squares with k_j held at v and every
// other constant fitted again (lm on their logarithms, warm-started from the previous value of
// the grid). The 95 % interval is where P stays at or below S_min + chi2(1, 0.95) s^2, with
// s^2 = S_min / (n - p) the residual variance (the chi-square threshold with the variance
// estimated from the fit, the likelihood-ratio interval of one constant with the error variance
// taken as known). The grid walks from the fitted value outward on ln k_j, each step 1.5 times the
// one before, until P crosses the threshold; the crossing is found between the last two values by
// linear interpolation of sqrt(P - S_min) in ln k_j (exact where the profile is quadratic),
// refined by three more such steps within the bracket. A side that does not cross
// within kProfileDecades decades of the fitted value is unbounded: the data do not bound the
// constant on that side, so it is not identifiable from them.
#ifndef TARVO_FIT_PROFILE_H
#define TARVO_FIT_PROFILE_H

#include <cstdio>
#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"

constexpr double kProfileDecades = 6.0;
constexpr int kProfileMaxSteps = 40;  // grid values per side at most

struct ConstantProfile {
  bool done = false;
  std::string reason;            // why not, when not done
  std::vector<double> values;    // the grid, increasing, the fitted value among them
  std::vector<double> sums;      // P at each value (HUGE_VAL where the refit failed)
  double low = 0.0, high = 0.0;  // the interval's ends where bounded
  bool low_bounded = false, high_bounded = false;
};

struct FitProfiles {
  bool done = false;
  std::string reason;           // why no profile was made, when not done
  double sum_of_squares = 0.0;  // S_min
  double variance = 0.0;        // s^2
  double quantile = 0.0;        // chi2(1, 0.95)
  double threshold = 0.0;       // S_min + quantile s^2
  long evaluations = 0;
  std::vector<ConstantProfile> constants;
  std::vector<double> fitted;       // the fitted constants
  std::vector<std::string> labels;  // "reaction R: ..." per constant
  std::vector<std::string> names;   // "k1", ... (a global fit's quantities by their names)
};

// The profiles at the fitted constants k (sum of squares s_min there), `values` fitted values and
// the profiles run on up to `threads` threads (one constant and side each).
FitProfiles compute_fit_profiles(const FitData& data, const std::vector<double>& k, double s_min,
                                 int values, int threads);

// The profiles of the last fit with --profile (empty before), for the report and the plot.
const FitProfiles& last_fit_profiles();
void set_last_fit_profiles(FitProfiles profiles);

// The profile intervals on stream, after the fit summary: the threshold and one line per constant.
void print_fit_profiles(std::FILE* stream, const FitData& data, const FitProfiles& profiles);

// Warns (warn(), --no-warnings silences it) of every constant whose profile is open on a side.
void warn_fit_profiles(const FitData& data, const FitProfiles& profiles);

// The interval of one profile as text: "[low, high]" with "unbounded" for an open side.
std::string profile_interval_text(const ConstantProfile& profile);

#endif
