// plot_trajectory.cpp — the plot's own integration of the mechanism, one internal step of the
// integrator at a time, with points interpolated within long steps.
#include "solver/plot/plot_trajectory.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/simulation.h"
#include "zarn/zarn.h"

namespace {

// These deleters let unique_ptr own the integrator library's objects, so early returns and
// exceptions release them too.
struct VectorDeleter {
  void operator()(Vector* v) const { VecDestroy(v); }
};
struct IntegratorDeleter {
  void operator()(void* zarn_mem) const { ZarnRelease(zarn_mem); }
};

}  // namespace

// ---- The plot's integration ----

bool states_at(double t0, const std::vector<double>& times,
               std::vector<std::vector<double>>* states) {
  states->clear();
  const int n = problem.species_count;
  // Declared before the integrator and therefore destroyed after it, as locals are destroyed in
  // reverse order.
  std::unique_ptr<Vector, VectorDeleter> y(VecCreate(n, nullptr));
  if (!y)
    throw std::bad_alloc();
  reset_concentrations(problem.species_list, y.get());
  std::unique_ptr<void, IntegratorDeleter> integrator(create_kinetics_integrator(t0, y.get()));
  if (!integrator)
    return false;
  double t = t0;
  for (const double tout : times) {
    // For a time at or before t0 the integrator is not called, and y still holds the initial state
    // because the times ascend.
    if (tout > t0) {
      if (Zarn(integrator.get(), tout, y.get(), &t, NORMAL) != RESULT_OK)
        return false;
    }
    // Copies the values, since the next call overwrites y.
    states->emplace_back(y->data, y->data + n);
  }
  return true;
}

Trajectory record_trajectory(double t0, double t_end, bool log_time) {
  Trajectory trajectory;
  const int n = problem.species_count;
  std::unique_ptr<Vector, VectorDeleter> y(VecCreate(n, nullptr));
  std::unique_ptr<Vector, VectorDeleter> dky(VecCreate(n, nullptr));
  if (!y || !dky)
    throw std::bad_alloc();
  reset_concentrations(problem.species_list, y.get());
  const auto record = [&](double t, const Vector* v) {
    trajectory.times.push_back(t);
    trajectory.states.emplace_back(v->data, v->data + n);
  };
  record(t0, y.get());
  // Written as a negation so that a NaN end time also stops here, with the start as the only
  // point.
  if (!(t_end > t0))
    return trajectory;

  // At most 200000 points, and at most 2e7 values over all species, so that a long or stalled
  // integration of a large mechanism cannot exhaust memory; a cut is reported as a failure.
  const std::size_t species = n > 0 ? static_cast<std::size_t>(n) : 1;
  // With 100 species the quotient is 200000 points, with 1000 it is 20000; beyond 10000 species
  // the floor of 2000 points takes over.
  const std::size_t by_values = 20000000 / species;
  const std::size_t max_points =
      by_values < 2000 ? 2000 : (by_values > 200000 ? 200000 : by_values);
  std::unique_ptr<void, IntegratorDeleter> integrator(create_kinetics_integrator(t0, y.get()));
  void* mem = integrator.get();
  double t_prev = t0;
  while (true) {
    if (trajectory.times.size() >= max_points) {
      trajectory.failed = true;
      break;
    }
    double t = t_prev;
    const int flag = Zarn(mem, t_end, y.get(), &t, ONE_STEP);
    if (flag != RESULT_OK) {
      trajectory.failed = true;
      break;
    }
    ++trajectory.step_count;
    // A step may run past t_end; cutting it here keeps interpolated points within the span.
    const double t_stop = t < t_end ? t : t_end;
    // Points within a long step, evenly spaced along the time axis.
    double pieces = 1.0;
    // On a log axis a step from t=1 to t=10 is one decade, hence 1 / 0.02 = 50 pieces and 49
    // points between its ends. A step starting at 0 has no logarithm and stays in one piece.
    if (log_time && t_prev > 0.0)
      pieces = std::ceil(std::log10(t_stop / t_prev) / kLogGap);
    else if (!log_time)
      pieces = std::ceil((t_stop - t_prev) / (t_end - t0) / kLinearGap);
    if (!std::isfinite(pieces) || pieces < 1.0)
      pieces = 1.0;
    // Only inner points are made here; the step's end is recorded below. A point that cannot be
    // interpolated is left out and not counted.
    for (int j = 1; j < static_cast<int>(pieces); ++j) {
      const double f = j / pieces;
      const double tj =
          log_time ? t_prev * std::pow(t_stop / t_prev, f) : t_prev + (t_stop - t_prev) * f;
      if (ZarnDky(mem, tj, 0, dky.get()) == DKY_OK) {
        record(tj, dky.get());
        ++trajectory.interpolated_count;
      }
    }
    if (t >= t_end) {
      // When the last step overshoots, the state at t_end is interpolated; y itself belongs to the
      // later time t and is used only if that fails.
      if (t > t_end && ZarnDky(mem, t_end, 0, dky.get()) == DKY_OK)
        record(t_end, dky.get());
      else
        record(t, y.get());
      break;
    }
    record(t, y.get());
    t_prev = t;
  }
  integrator.reset();
  // y may lie past t_end or come from a failed call, so the last recorded state is copied back
  // before the species are set. The start is always recorded, so back() exists.
  for (std::size_t k = 0; k < trajectory.states.back().size(); ++k)
    y->data[k] = trajectory.states.back()[k];
  set_concentrations(problem.species_list, y.get());
  return trajectory;
}
