// plot_band.cpp — the delta-method band of a fit's model curves (see plot_band.h).
#include "solver/plot/plot_band.h"

#include <cmath>

#include "solver/fit/fit.h"
#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_statistics.h"
#include "solver/input/problem.h"
#include "solver/plot/plot_trajectory.h"

// Turns the fit's statistics into half-widths around each requested curve. The constants live in
// state shared with the integrator, so each determined constant in turn is set slightly above and
// below its fitted value, the model is integrated for both, and the fitted values are put back
// afterwards. The differences, the standard errors and the correlations then combine into a
// variance per curve and time. Each early return leaves available false and gives a reason.
ModelBand fit_model_band(const std::vector<double>& times, const std::vector<int>& species) {
  ModelBand band;
  std::vector<double> k = current_fit_quantities();
  const int p = static_cast<int>(k.size());
  if (p <= 0) {
    band.reason = "there are no fitted constants";
    return band;
  }
  FitData data;
  fit_data_from_problem(&data);
  const FitStatistics stats = compute_fit_statistics(data, k, fit_thread_count());
  if (!stats.have_errors) {
    band.reason = stats.no_errors_reason.empty() ? "the constants have no standard errors"
                                                 : stats.no_errors_reason;
    return band;
  }
  band.t_quantile = stats.t_quantile;
  band.standard_error = stats.standard_error;
  const auto up = static_cast<std::size_t>(p);

  // The derivatives of every curve at every time with respect to each determined constant.
  std::vector<std::vector<std::vector<double>>> g(up);  // [constant][curve][time]
  bool integrated = true;
  for (std::size_t i = 0; i < up && integrated; ++i) {
    if (!std::isfinite(stats.standard_error[i]))
      continue;
    // A constant of zero has no magnitude to scale by, so the relative step then serves as an
    // absolute one; a zero step would divide by zero below.
    const double step = k[i] != 0.0 ? kReportRelativeStep * std::fabs(k[i]) : kReportRelativeStep;
    std::vector<std::vector<double>> plus;
    std::vector<std::vector<double>> minus;
    std::vector<double> moved = k;
    moved[i] = k[i] + step;
    set_fit_quantities(moved.data());
    integrated = states_at(problem.start_time, times, &plus);
    moved[i] = k[i] - step;
    set_fit_quantities(moved.data());
    integrated = integrated && states_at(problem.start_time, times, &minus);
    if (!integrated)
      break;
    g[i].resize(species.size());
    for (std::size_t c = 0; c < species.size(); ++c) {
      const auto s = static_cast<std::size_t>(species[c]);
      for (std::size_t t = 0; t < times.size(); ++t)
        g[i][c].push_back((plus[t][s] - minus[t][s]) / (2.0 * step));
    }
  }
  // Runs after a failed integration too, because the loop leaves by break and not by return;
  // otherwise the caller would be left with a moved constant.
  set_fit_quantities(k.data());
  if (!integrated) {
    band.reason = "the model could not be integrated at constants near the fitted ones";
    return band;
  }

  // Sigma_ij = se_i se_j r_ij over the determined constants.
  band.half_width.assign(species.size(), std::vector<double>(times.size(), 0.0));
  for (std::size_t c = 0; c < species.size(); ++c) {
    for (std::size_t t = 0; t < times.size(); ++t) {
      double variance = 0.0;
      for (std::size_t i = 0; i < up; ++i) {
        // An empty entry marks a constant skipped above for its non-finite standard error, which
        // would turn the whole sum into NaN.
        if (g[i].empty())
          continue;
        for (std::size_t j = 0; j < up; ++j) {
          if (g[j].empty())
            continue;
          // For standard errors 0.2 and 0.5 with correlation -0.5 this gives -0.05, so correlated
          // constants can narrow the band.
          const double sigma = stats.standard_error[i] * stats.standard_error[j] *
                               (i == j ? 1.0 : stats.correlation[i * up + j]);
          variance += g[i][c][t] * sigma * g[j][c][t];
        }
      }
      // Rounding can leave a variance that should be zero slightly negative; clamping keeps the
      // square root from giving NaN.
      band.half_width[c][t] = stats.t_quantile * std::sqrt(variance > 0.0 ? variance : 0.0);
    }
  }
  band.available = true;
  return band;
}
