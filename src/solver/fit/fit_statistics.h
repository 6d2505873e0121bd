// fit_statistics.h — the statistics of a fit at its fitted point.
//
// The statistics come from the Jacobian J of the weighted residuals with respect to the
// constants at the fitted point, by central differences with the relative step
// kReportRelativeStep (two integrations per constant, run on parallel threads), or from the
// forward sensitivities of one integration (--fit-jacobian, the default for lm). With n values
// fitted and p constants, s^2 = SSR / (n - p), the covariance is s^2 (J^T J)^-1, the standard
// error of a constant the square root of its diagonal element, the 95 % confidence interval the
// fitted value -+ t(0.975, n - p) times it (Student t). AIC = n ln(SSR / n) + 2 p and
// BIC = n ln(SSR / n) + p ln(n) (Gaussian errors of unknown common variance; the constant terms
// left out, so only differences between fits of the same data mean anything).
//
// Constants the data cannot determine are named instead of given errors: a constant whose
// change by its own size moves the weighted model by less than ten times the relative
// tolerance times the size of the weighted data, and constants that make up a direction in
// which J^T J (columns scaled to unit length) is singular to within kCollinearity. The other
// constants' errors are then those with the undetermined ones held at their fitted values.
#ifndef TARVO_FIT_STATISTICS_H
#define TARVO_FIT_STATISTICS_H

#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"

constexpr double kReportRelativeStep = 1e-4;
constexpr double kCollinearity = 1e-8;  // smallest / largest eigenvalue of the scaled J^T J

struct ColumnStatistics {
  double weight = 0.0;
  double rms_residual = 0.0;      // of the weighted residuals over the rows
  double largest_residual = 0.0;  // weighted residual of largest size, with its sign
  double largest_time = 0.0;      // the time of its row
};

struct FitStatistics {
  bool have_model = false;   // the model could be integrated at the fitted constants
  bool have_errors = false;  // standard errors could be given (degrees of freedom, model)
  std::string no_errors_reason;
  int values = 0;     // n
  int constants = 0;  // p
  int degrees_of_freedom = 0;
  double sum_of_squares = 0.0;
  double residual_sd = 0.0;
  double t_quantile = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  std::vector<double> model;      // residual_count values, row-major
  std::vector<double> residuals;  // weighted, row-major
  std::vector<double> jacobian;   // residual_count x p, row-major
  std::vector<bool> determined;
  std::vector<std::string> undetermined_reason;
  std::vector<double> standard_error;  // NaN when not determined or not available
  std::vector<double> correlation;     // p x p, NaN where not available
  std::vector<ColumnStatistics> columns;
  long evaluations = 0;
  long failed_evaluations = 0;
  long messages = 0;  // integrator messages of these evaluations (never printed)
  bool from_sensitivities = false;  // the Jacobian came from forward sensitivities
};

// The 95 % interval of a constant that must stay positive, taken on its logarithm: ln k has the
// standard error se / k (to first order), so the interval is k exp(-+ t se / k); it never
// reaches 0. False (low and high NaN) when k is not above 0 or se is not a number.
bool log_scale_interval(double k, double se, double t, double* low, double* high);

// The statistics of the fit at the constants k, with `threads` threads for the Jacobian, which
// comes from central differences or, with from_sensitivities, from one integration with forward
// sensitivities.
FitStatistics compute_fit_statistics(const FitData& data, const std::vector<double>& k, int threads,
                                     bool from_sensitivities = false);

#endif
