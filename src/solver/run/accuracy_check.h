// accuracy_check.h — what a simulation run tells about its own accuracy, on standard error
// (standard output and the output file stay as they are), watching run_simulation:
//
//  - After the run, one warning line each for the species that went below minus their absolute
//    tolerance (how many, the furthest, how far and when) and for those whose values stayed
//    under 100 times their absolute tolerance throughout (their digits are not controlled by the
//    tolerances; species that stay exactly 0 are left out), unless warnings are off or an
//    integration failed.
//  - With --check: a second integration beside the run, with the relative and every absolute
//    tolerance divided by 10, stepped to each output time of the run. The difference of the two
//    estimates the error of the run's output: per species, the estimated number of correct
//    digits is -log10(|y - y_fine| / max(|y_fine|, atol)) at its worst output time (16 where the
//    two agree exactly, at most 16). The summary goes to standard error, with a warning for every
//    species of fewer than 2 digits, and is kept for the fit report (last_accuracy_check).
#ifndef TARVO_ACCURACY_CHECK_H
#define TARVO_ACCURACY_CHECK_H

#include <string>
#include <vector>

#include "base/vector.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/simulation.h"

constexpr double kCheckDivisor = 10.0;         // the tolerances of the second integration: 1/10
constexpr double kCheckMostDigits = 16.0;      // where the two integrations agree exactly
constexpr double kCheckFewDigits = 2.0;        // fewer estimated digits than this get a warning
constexpr double kUncontrolledFactor = 100.0;  // values under this times atol: not controlled

// The outcome of --check.
struct AccuracyCheckResult {
  bool done = false;    // the check ran
  bool failed = false;  // the second integration failed (no estimate from then on)
  double failed_time = 0.0;
  std::vector<std::string> names;
  std::vector<double> digits;      // per species: the fewest estimated digits over the times
  std::vector<double> worst_time;  // and the output time where they are fewest
  int worst = -1;                  // the species of the fewest digits, -1 when none
};

// The result of the last check of this run (done false when none was made).
extern AccuracyCheckResult last_accuracy_check;

// Watches the run_simulation calls while it is installed (watch_simulation); check: also make
// the second integration of --check.
class RunWatch : public SimulationWatcher {
 public:
  explicit RunWatch(bool check);
  ~RunWatch() override;
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  void start(double t0, const Vector* y) override;
  void output(double t, const Vector* y) override;
  void finish(bool failed) override;

 private:
  void observe(double t, const Vector* y);
  void compare(double t, const Vector* y);
  void release_check();
  void warn_values() const;
  void report_check();

  bool check_ = false;
  // The values of the run against the absolute tolerances.
  std::vector<double> lowest_;       // the smallest value of each species
  std::vector<double> lowest_time_;  // and its time
  std::vector<double> largest_;      // the largest magnitude of each species
  // The second integration.
  KineticsContext context_;
  Vector* state_ = nullptr;
  Vector* abstol_ = nullptr;
  double reltol_ = 0.0;
  int iopt_[kOptionCount] = {};
  double ropt_[kOptionCount] = {};
  void* mem_ = nullptr;
  AccuracyCheckResult result_;
};

#endif
