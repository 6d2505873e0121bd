// plot_band_test.cpp — the confidence band of a fit's model curve against the closed form of
// A --> B with one fitted constant.
#include "solver/plot/plot_band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/fit/fit.h"
#include "solver/fit/fit_options.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

namespace {

// Central differences of integrations at reltol 1e-10 against exact derivatives.
constexpr double kBandRel = 1e-5;

// A = A0 exp(-k t), so dA/dk = -t A0 exp(-k t). With n observations of A at weight 1 whose
// residuals are e_i, s^2 = sum e_i^2 / (n - 1) and the variance of k is s^2 / sum (dA/dk(t_i))^2;
// the band's half-width at t is t(0.975, n - 1) sqrt(var k) |dA/dk(t)|: zero at t = 0, largest
// at t = 1/k, where the sensitivity peaks.
TEST(PlotBand, OneConstantMatchesTheClosedForm) {
  const double k = 0.7, a0 = 2.0;
  load_mechanism_to_integrate({"0.7 A --> B *"}, {{"A", a0}});
  std::string text = "TIME A\n1 1\n";
  double ssr = 0.0, sensitivity = 0.0;
  const int n = 10;
  for (int i = 1; i <= n; ++i) {
    const double t = 0.5 * i;
    const double e = 0.01 * (i % 2 == 1 ? 1.0 : -1.0) * (1.0 + 0.1 * i);
    char row[96];
    std::snprintf(row, sizeof row, "%.17g %.17g\n", t, a0 * std::exp(-k * t) - e);
    text += row;
    ssr += e * e;
    sensitivity += std::pow(t * a0 * std::exp(-k * t), 2);
  }
  const std::string path = write_temp_file("tarvo_band_obs.txt", text);
  ASSERT_EQ(read_observations(path.c_str()), 0);

  const std::vector<double> times = {0.0, 0.3, 1.0 / k, 2.0, 5.0, 9.0};
  const int a = species_index_of(problem.species_list, "A") - 1;
  const ModelBand band = fit_model_band(times, {a});
  ASSERT_TRUE(band.available) << band.reason;
  const double t_quantile = 2.2621571627409915;  // Student t, 0.975, 9 degrees of freedom
  EXPECT_NEAR(band.t_quantile, t_quantile, 1e-9);
  const double se_k = std::sqrt(ssr / (n - 1) / sensitivity);
  ASSERT_EQ(band.half_width.size(), 1u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    const double want = t_quantile * se_k * t * a0 * std::exp(-k * t);
    EXPECT_NEAR(band.half_width[0][i], want, kBandRel * want + 1e-12) << "t = " << t;
  }
  // The constants are left as they were.
  double after = 0.0;
  get_adjustable_constants(problem.reaction_list, &after);
  EXPECT_EQ(after, k);
  reset_observations();
  reset_run_state();
  fit_options = FitOptions{};
}

}  // namespace
