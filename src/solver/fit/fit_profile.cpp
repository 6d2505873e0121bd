// fit_profile.cpp — profile-likelihood intervals: refits with one constant held on a grid.
#include "solver/fit/fit_profile.h"

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "solver/fit/fit_lm.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"

namespace {

// The single copy behind last_fit_profiles() and set_last_fit_profiles(). compute_fit_profiles()
// does not store here, so its caller has to pass the result on. No lock guards it: setting must
// not overlap with a read on another thread.
FitProfiles last_profiles;

// The first grid step on ln k, and the growth of each step over the one before.
constexpr double kFirstStep = 0.02;
// Steps run 0.02, 0.03, 0.045 and so on, so n of them reach 0.04 (1.5^n - 1) from the fitted
// value. The limit of 6 decades, 13.8 in ln k, is therefore met at the 15th step, well before
// kProfileMaxSteps.
constexpr double kStepGrowth = 1.5;
constexpr int kRefinements = 3;  // profile evaluations within the bracket of a crossing

// What walk() hands back for one constant and one direction. Values and end are in ln k, and end
// has a meaning only when bounded is true. Refinement values are appended after the grid values,
// so the list need not be in order at its tail.
struct Side {
  std::vector<double> values;  // outward from the fitted value, not including it
  std::vector<double> sums;
  bool bounded = false;
  double end = 0.0;
  long evaluations = 0;
};

// The profile value at ln k_j = u: the others refitted from `others` (updated to the refit).
double profile_at(const FitData& data, std::size_t j, double u, std::vector<double>* others,
                  long* evaluations) {
  // A copy, because the caller's vector may change only if the refit succeeds. Its entry j is
  // overwritten next, so whatever *others holds for the held constant has no effect.
  std::vector<double> point = *others;
  point[j] = std::exp(u);
  std::vector<bool> fixed(point.size(), false);
  fixed[j] = true;
  const FitStart fit = fit_with_fixed_constants(data, point, fixed);
  *evaluations += fit.evaluations;
  // After a failed refit *others keeps the previous point, which stays a usable start for the next
  // one.
  if (std::isfinite(fit.sum_of_squares))
    *others = fit.fitted;
  return fit.sum_of_squares;
}

// Walks one side (direction -1 or +1) from the fitted value u0 until the profile crosses the
// threshold, then finds the crossing.
Side walk(const FitData& data, const std::vector<double>& k, std::size_t j, double direction,
          double s_min, double threshold) {
  Side side;
  // Needs k[j] above 0 and finite; compute_fit_profiles() leaves out the constants that are not.
  const double u0 = std::log(k[j]);
  const double span = kProfileDecades * std::log(10.0);
  std::vector<double> others = k;
  double step = kFirstStep;
  double u_in = u0, p_in = s_min;  // the last value inside the interval
  for (int i = 0; i < kProfileMaxSteps; ++i) {
    double u = u_in + direction * step;
    // The last step is shortened to land on the limit itself, so the profile is also evaluated at
    // the full 6 decades.
    if (std::fabs(u - u0) > span)
      u = u0 + direction * span;
    // The refit works on a copy, so that others still belongs to u_in if this value turns out to
    // lie beyond the threshold; the refinement starts from there.
    std::vector<double> warm = others;
    const double p = profile_at(data, j, u, &warm, &side.evaluations);
    side.values.push_back(u);
    side.sums.push_back(p);
    // An infinite sum from a failed refit also passes this test and closes the bracket; the
    // interpolation is then skipped.
    if (p > threshold) {
      // Between u_in and u. Near its minimum a profile is quadratic in u, so the root
      // z = sqrt(P - S_min) is linear in u there: interpolate z to sqrt(threshold - S_min),
      // then refine within the bracket.
      const double target = std::sqrt(threshold - s_min);
      // A refit can land slightly below S_min; the clamp to 0 keeps the square root from becoming
      // NaN.
      auto root = [&](double sum) { return std::sqrt(std::fmax(sum - s_min, 0.0)); };
      double a = u_in, za = root(p_in), b = u, zb = root(p);
      for (int refine = 0; refine < kRefinements && std::isfinite(zb); ++refine) {
        // With S_min 1 and threshold 5 the target is 2. From a = 0, za = 0 and b = 0.4, zb = 4 the
        // trial value is c = 0.2.
        const double c = a + (target - za) * (b - a) / (zb - za);
        std::vector<double> trial = others;
        const double pc = profile_at(data, j, c, &trial, &side.evaluations);
        side.values.push_back(c);
        side.sums.push_back(pc);
        // A failed trial cannot narrow the bracket, so the end is interpolated from the bracket as
        // it stands.
        if (!std::isfinite(pc))
          break;
        // Replaces the end on the same side of the threshold as c, so a stays inside the interval
        // and b outside. Only an inside point passes its refit on as the next warm start.
        if (pc > threshold) {
          b = c;
          zb = root(pc);
        } else {
          a = c;
          za = root(pc);
          others = trial;
        }
      }
      // Where the outer end is a failed refit there is nothing to interpolate to, and the last
      // value known to be inside becomes the end.
      side.end = std::isfinite(zb) ? a + (target - za) * (b - a) / (zb - za) : a;
      side.bounded = true;
      return side;
    }
    if (std::isfinite(p))
      others = warm;
    u_in = u;
    p_in = std::isfinite(p) ? p : p_in;
    // The limit was reached without a crossing: bounded stays false and the side is reported as
    // open.
    if (std::fabs(u - u0) >= span)
      break;
    step *= kStepGrowth;
  }
  return side;
}

}  // namespace

// Names, labels and fitted values are filled in before the checks, so a result with done false
// still carries them beside its reason. The walks run in parallel and write only into sides; the
// profiles are put together afterwards on the calling thread.
FitProfiles compute_fit_profiles(const FitData& data, const std::vector<double>& k, double s_min,
                                 int values, int threads) {
  FitProfiles profiles;
  const std::size_t p = k.size();
  profiles.sum_of_squares = s_min;
  profiles.constants.assign(p, ConstantProfile{});
  profiles.fitted = k;
  profiles.labels = data.constant_labels;
  for (std::size_t j = 0; j < p; ++j)
    profiles.names.push_back(data.quantity_name(static_cast<int>(j)));
  if (p == 0 || data.rows() == 0) {
    profiles.reason = "nothing was fitted";
    return profiles;
  }
  // The variance below divides by values - p, which has to be at least 1.
  if (values <= static_cast<int>(p)) {
    profiles.reason = "no degrees of freedom: there are no more values fitted than constants";
    return profiles;
  }
  if (!std::isfinite(s_min)) {
    profiles.reason = "the sum of squares at the fitted constants is not finite";
    return profiles;
  }
  profiles.done = true;
  // With S_min 2.0, 12 values and 2 constants the variance is 0.2, and the quantile of about 3.84
  // puts the threshold near 2.77.
  profiles.variance = s_min / (values - static_cast<int>(p));
  profiles.quantile = gsl_cdf_chisq_Pinv(0.95, 1.0);
  profiles.threshold = s_min + profiles.quantile * profiles.variance;
  std::vector<Side> sides(2 * p);
  // Filled before the threads start and only read by them. Elements of a vector<bool> share bytes,
  // so writing them from several tasks would be a data race.
  std::vector<bool> runs(p, true);
  for (std::size_t j = 0; j < p; ++j) {
    if (!(k[j] > 0.0) || !std::isfinite(k[j])) {
      runs[j] = false;
      profiles.constants[j].reason = "the fitted value is not above 0";
    }
  }
  // Two tasks per constant, even ones downward and odd ones upward: task 5 is constant 2 going up.
  // Each task writes its own element of sides, so no lock is needed.
  run_parallel(static_cast<int>(2 * p), threads, [&](int task, int /*worker*/) {
    const std::size_t j = static_cast<std::size_t>(task) / 2;
    if (!runs[j])
      return;
    sides[static_cast<std::size_t>(task)] =
        walk(data, k, j, task % 2 == 0 ? -1.0 : 1.0, s_min, profiles.threshold);
  });
  for (std::size_t j = 0; j < p; ++j) {
    ConstantProfile& profile = profiles.constants[j];
    const Side& down = sides[2 * j];
    const Side& up = sides[2 * j + 1];
    profiles.evaluations += down.evaluations + up.evaluations;
    if (!runs[j])
      continue;
    profile.done = true;
    // The grid in increasing order: the downward side reversed, the fitted value, the upward
    // side (refinement values sorted in with the others).
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < down.values.size(); ++i)
      points.emplace_back(down.values[i], down.sums[i]);
    points.emplace_back(std::log(k[j]), s_min);
    for (std::size_t i = 0; i < up.values.size(); ++i)
      points.emplace_back(up.values[i], up.sums[i]);
    // Sorting on ln k puts the refinement values between the grid values they were taken from.
    std::sort(points.begin(), points.end());
    for (const auto& [u, sum] : points) {
      profile.values.push_back(std::exp(u));
      profile.sums.push_back(sum);
    }
    profile.low_bounded = down.bounded;
    profile.high_bounded = up.bounded;
    // An open side gets the natural limit of a positive constant, 0 below and infinity above; the
    // flags tell it from a computed end.
    profile.low = down.bounded ? std::exp(down.end) : 0.0;
    profile.high = up.bounded ? std::exp(up.end) : HUGE_VAL;
  }
  return profiles;
}

const FitProfiles& last_fit_profiles() {
  return last_profiles;
}

void set_last_fit_profiles(FitProfiles profiles) {
  last_profiles = std::move(profiles);
}

std::string profile_interval_text(const ConstantProfile& profile) {
  if (!profile.done)
    return "-";
  // Each text starts as the open side's word and is overwritten only where an end was found. 32
  // characters are ample for a double printed with %.6e.
  char low[32] = "unbounded", high[32] = "unbounded";
  if (profile.low_bounded)
    std::snprintf(low, sizeof low, "%.6e", profile.low);
  if (profile.high_bounded)
    std::snprintf(high, sizeof high, "%.6e", profile.high);
  return std::string("[") + low + ", " + high + "]";
}

void print_fit_profiles(std::FILE* stream, const FitData& data, const FitProfiles& profiles) {
  if (!profiles.done) {
    std::fprintf(stream, " profiles: none (%s)\n", profiles.reason.c_str());
    return;
  }
  std::fprintf(stream,
               " profile-likelihood intervals (95 %%: sum of squares <= %.6e = S_min + "
               "chi2(1, 0.95) %.4f x s^2 %.6e; %ld integrations)\n",
               profiles.threshold, profiles.quantile, profiles.variance, profiles.evaluations);
  for (std::size_t j = 0; j < profiles.constants.size(); ++j) {
    const ConstantProfile& profile = profiles.constants[j];
    // The two middle strings form either the interval followed by nothing, or "not profiled: "
    // followed by the reason. The temporary strings live until the call returns, so their c_str()
    // pointers hold.
    std::fprintf(stream, "   %-4s %s%s%s\n", data.quantity_name(static_cast<int>(j)).c_str(),
                 profile.done ? profile_interval_text(profile).c_str() : "not profiled: ",
                 profile.done ? "" : profile.reason.c_str(),
                 ("   " + data.constant_labels[j]).c_str());
  }
  std::fflush(stream);
}

void warn_fit_profiles(const FitData& data, const FitProfiles& profiles) {
  if (!profiles.done)
    return;
  for (std::size_t j = 0; j < profiles.constants.size(); ++j) {
    const ConstantProfile& profile = profiles.constants[j];
    if (!profile.done || (profile.low_bounded && profile.high_bounded))
      continue;
    // At least one side is open here, so when the first two tests fail it can only be the upper
    // one.
    const char* sides = !profile.low_bounded && !profile.high_bounded ? "below or above"
                        : !profile.low_bounded                        ? "below"
                                                                      : "above";
    // A global fit's quantities after the rate constants have no reaction line.
    const bool rate = j < data.adjustable_reactions.size();
    warn(problem.mechanism_file_name.c_str(),
         rate ? reaction_line_number(data.adjustable_reactions[j]) : 0,
         "the profile of %s (%s) stays under the 95 %% threshold %g decades %s its fitted "
         "value: the data do not bound it there, so it is not identifiable from them",
         data.quantity_name(static_cast<int>(j)).c_str(), data.constant_labels[j].c_str(),
         kProfileDecades, sides);
  }
}
