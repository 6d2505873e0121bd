// plot_band.h — the 95 % confidence band of a fit's model curves, by the delta method: with
// the covariance Sigma of the fitted constants (the fit's statistics: s^2 (J^T J)^-1) and the
// derivatives g(t) of a model concentration with respect to the constants, the variance of the
// curve at t is g(t)^T Sigma g(t), and the band is the curve -+ t(0.975, n - p) times its root.
// g comes from central differences with the statistics' own relative step, each perturbed
// model integrated through the plotted times. Constants the data do not determine are held at
// their fitted values (they add nothing to the band), as in the statistics.
#ifndef TARVO_PLOT_BAND_H
#define TARVO_PLOT_BAND_H

#include <string>
#include <vector>

struct ModelBand {
  bool available = false;
  std::string reason;                           // why not, when not available
  std::vector<std::vector<double>> half_width;  // [curve][time]
  double t_quantile = 0.0;
  std::vector<double> standard_error;  // of each constant (NaN when not determined)
};

// The band's half-widths at the ascending times for the species at the 0-based positions in
// species order, about the model of the fitted constants (the adjustable reactions' constants
// as they stand, which this leaves as it found them). Needs the fit's observations.
ModelBand fit_model_band(const std::vector<double>& times, const std::vector<int>& species);

#endif
