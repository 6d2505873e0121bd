// plot_trajectory.h — the plot's own integration of the mechanism: every internal step of the
// integrator recorded, with points interpolated within long steps.
#ifndef TARVO_PLOT_TRAJECTORY_H
#define TARVO_PLOT_TRAJECTORY_H

#include <vector>

// The curves of an integration: times and the state at each time, every species.
struct Trajectory {
  std::vector<double> times;
  std::vector<std::vector<double>> states;  // states[i]: species order, at times[i]
  int step_count = 0;                       // internal steps recorded
  int interpolated_count = 0;               // points interpolated within long steps
  bool failed = false;                      // the integration stopped before t_end
};

// Integrates the program's mechanism from the species' initial concentrations at t0 up to
// t_end, one internal step per Zarn call (ONE_STEP), and records the start, every step and,
// where a step spans more than a small part of the time axis (in log10 t on a log axis), points
// interpolated within it with ZarnDky; the last step is cut at t_end by interpolation. The
// integrator's messages go to standard error. Leaves the species' concentrations at the last
// state recorded.
Trajectory record_trajectory(double t0, double t_end, bool log_time);

// Integrates the program's mechanism (its rate constants as they stand) from the species'
// initial concentrations at t0 through the ascending times (task NORMAL, so each state is the
// integrator's interpolation at that time) and gives the state at each; a time at or before t0
// gets the initial state. False when the integrator cannot be made or a call fails (the states
// before the failure are kept). The integrator's messages go where the kinetics integrators'
// go.
bool states_at(double t0, const std::vector<double>& times,
               std::vector<std::vector<double>>* states);

// Largest gap between neighbouring recorded points within one step, as a part of the time span
// on a linear time axis and in decades on a log one.
constexpr double kLinearGap = 1.0 / 400.0;
constexpr double kLogGap = 0.02;

#endif
