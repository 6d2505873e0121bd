// accuracy_check.cpp — the warnings about a run's values and the second integration of --check.
#include "solver/run/accuracy_check.h"

#include <cmath>
#include <cstdio>

#include "solver/input/mechanism.h"
#include "solver/input/warnings.h"
#include "zarn/zarn.h"

// Watches a simulation through calls to start, output and finish, recording how each species'
// values compare with its absolute tolerance. When checking is on, a second integration with
// tighter tolerances is stepped to the same output times and compared with the run. start must
// come first, because it sizes the per-species arrays that output updates and finish reads.
// Estimates build up in result_ and reach last_accuracy_check only in report_check, at the end of
// a run.
AccuracyCheckResult last_accuracy_check;

namespace {

// Estimated correct digits of value y against the finer value fine, for absolute tolerance atol.
double correct_digits(double y, double fine, double atol) {
  // An error of 0.001 on a fine value of 1 gives -log10(0.001) = 3 digits.
  const double error = std::fabs(y - fine);
  if (error == 0.0)
    return kCheckMostDigits;
  // The floor at atol keeps values near zero from looking wrong: with atol 1e-6, y = 2e-8 against
  // fine = 1e-8 gives 1e-8 / 1e-6, so 2 digits instead of 0.
  const double scale = std::fabs(fine) > atol ? std::fabs(fine) : atol;
  const double digits = -std::log10(error / scale);
  // Written as a negation so that NaN also counts as 0 digits, like an error larger than the
  // scale.
  if (!(digits > 0.0))
    return 0.0;
  return digits < kCheckMostDigits ? digits : kCheckMostDigits;
}

}  // namespace

RunWatch::RunWatch(bool check) : check_(check) {
  last_accuracy_check = AccuracyCheckResult{};  // nothing from an earlier run in this process
}

RunWatch::~RunWatch() {
  release_check();
}

void RunWatch::release_check() {
  // The integrator goes before the vectors it was created with. Clearing the pointers lets start,
  // finish and the destructor each call this without destroying a vector twice.
  ZarnRelease(mem_);
  mem_ = nullptr;
  if (state_ != nullptr)
    VecDestroy(state_);
  if (abstol_ != nullptr)
    VecDestroy(abstol_);
  state_ = nullptr;
  abstol_ = nullptr;
}

void RunWatch::start(double t0, const Vector* y) {
  const auto n = static_cast<std::size_t>(problem.species_count);
  // HUGE_VAL makes the first finite value the lowest, while 0 as the largest lets warn_values
  // recognise a species that never left zero.
  lowest_.assign(n, HUGE_VAL);
  lowest_time_.assign(n, t0);
  largest_.assign(n, 0.0);
  observe(t0, y);
  if (!check_)
    return;
  release_check();
  result_ = AccuracyCheckResult{};
  result_.done = true;
  result_.names = species_names(problem.species_list);
  // Starting at the cap means compare only ever lowers an estimate; a species that agrees
  // throughout keeps 16 digits and time t0.
  result_.digits.assign(n, kCheckMostDigits);
  result_.worst_time.assign(n, t0);
  // The same problem from the same state, the constants as they are now (fitted, in a fit's
  // final simulation), with every tolerance divided by 10; its messages go to standard error.
  kinetics_context_init(&context_, false);
  // Both vectors are members, so if the second allocation fails, release_check still frees the
  // first.
  state_ = VecCreate(problem.species_count, nullptr);
  abstol_ = VecCreate(problem.species_count, nullptr);
  if (state_ == nullptr || abstol_ == nullptr)
    throw std::bad_alloc();
  for (std::size_t i = 0; i < n; ++i) {
    state_->data[i] = y->data[i];
    abstol_->data[i] = problem.abstol->data[i] / kCheckDivisor;
  }
  // A member, not a local, because the channel passes its address and the integrator outlives this
  // call.
  reltol_ = problem.reltol / kCheckDivisor;
  for (int i = 0; i < kOptionCount; ++i) {
    iopt_[i] = problem.iopt[i];
    ropt_[i] = problem.ropt[i];
  }
  IntegratorChannel channel{iopt_, ropt_, stderr, nullptr};
  channel.abstol = abstol_;
  channel.reltol = &reltol_;
  mem_ = create_kinetics_integrator(t0, state_, &context_, channel);
}

void RunWatch::observe(double t, const Vector* y) {
  for (std::size_t i = 0; i < lowest_.size(); ++i) {
    const double v = y->data[i];
    if (v < lowest_[i]) {
      lowest_[i] = v;
      lowest_time_[i] = t;
    }
    const double size = std::fabs(v);
    if (size > largest_[i])
      largest_[i] = size;
  }
}

void RunWatch::output(double t, const Vector* y) {
  observe(t, y);
  if (check_ && mem_ != nullptr && !result_.failed)
    compare(t, y);
}

void RunWatch::compare(double t, const Vector* y) {
  double reached = t;
  // Continues from the previous output time, so times must arrive in integration order; state_
  // then holds the finer values at t.
  if (Zarn(mem_, t, state_, &reached, NORMAL) != 0) {
    result_.failed = true;
    result_.failed_time = reached;
    return;
  }
  for (std::size_t i = 0; i < result_.digits.size(); ++i) {
    // Scaled by the run's own tolerance, not the tighter abstol_, since the run's output is what
    // is being judged.
    const double d = correct_digits(y->data[i], state_->data[i], problem.abstol->data[i]);
    // Strict, so the earliest of equally bad times is kept.
    if (d < result_.digits[i]) {
      result_.digits[i] = d;
      result_.worst_time[i] = t;
    }
  }
}

void RunWatch::finish(bool failed) {
  // The reports need only result_ and the recorded extremes, so the second integrator can go
  // first.
  release_check();
  if (!failed)
    warn_values();
  if (check_)
    report_check();
}

void RunWatch::warn_values() const {
  if (!warnings_enabled)
    return;
  const std::vector<std::string> names = species_names(problem.species_list);
  const double* atol = problem.abstol->data;
  int below = 0, furthest = -1;
  int uncontrolled = 0, least = -1;
  for (std::size_t i = 0; i < lowest_.size(); ++i) {
    const int k = static_cast<int>(i);
    if (lowest_[i] < -atol[i]) {
      ++below;
      // Ranked by multiples of tolerance, not raw size: -1e-8 with atol 1e-9 (10 times) is further
      // than -2e-6 with atol 1e-6 (2 times).
      if (furthest < 0 || -lowest_[i] / atol[i] > -lowest_[furthest] / atol[furthest])
        furthest = k;
    }
    // With atol 1e-6 the limit is 1e-4, so a peak of 5e-5 counts and one of 2e-4 does not.
    if (largest_[i] > 0.0 && largest_[i] < kUncontrolledFactor * atol[i]) {
      ++uncontrolled;
      if (least < 0 || largest_[i] / atol[i] < largest_[least] / atol[least])
        least = k;
    }
  }
  if (below > 0) {
    const auto f = static_cast<std::size_t>(furthest);
    warn_plain(
        "%d species went below minus their absolute tolerance; the furthest, %s, reached %g "
        "(%.3g times its absolute tolerance %g) at t=%g; --nonnegative keeps every "
        "concentration above minus its tolerance",
        below, names[f].c_str(), lowest_[f], -lowest_[f] / atol[f], atol[f], lowest_time_[f]);
  }
  if (uncontrolled > 0) {
    const auto l = static_cast<std::size_t>(least);
    warn_plain(
        "%d species stayed under %g times their absolute tolerance throughout, so the "
        "tolerances do not control their digits; the least, %s, reached at most %g with "
        "absolute tolerance %g; give them smaller absolute tolerances (--atol=VALUE or the "
        "initial values file)",
        uncontrolled, kUncontrolledFactor, names[l].c_str(), largest_[l], atol[l]);
  }
}

void RunWatch::report_check() {
  // Copied before the search below, so worst is set in the kept result and result_ still has -1.
  last_accuracy_check = result_;
  AccuracyCheckResult& r = last_accuracy_check;
  std::size_t width = 0;
  for (const std::string& name : r.names)
    width = name.size() > width ? name.size() : width;
  for (std::size_t i = 0; i < r.digits.size(); ++i) {
    if (r.worst < 0 || r.digits[i] < r.digits[static_cast<std::size_t>(r.worst)])
      r.worst = static_cast<int>(i);
  }
  // Puts pending standard output ahead of the summary when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr,
               "tarvo: check: estimated correct digits of the output (fewest over the output "
               "times), from a second integration with both tolerances divided by %g:\n",
               kCheckDivisor);
  for (std::size_t i = 0; i < r.digits.size(); ++i) {
    std::fprintf(stderr, "tarvo: check:   %-*s %4.1f  (fewest at t=%g)\n", static_cast<int>(width),
                 r.names[i].c_str(), r.digits[i], r.worst_time[i]);
  }
  if (r.failed) {
    std::fprintf(stderr,
                 "tarvo: check: the second integration failed at t=%g; the estimates cover the "
                 "output times before it\n",
                 r.failed_time);
  }
  if (r.worst >= 0) {
    const auto w = static_cast<std::size_t>(r.worst);
    std::fprintf(stderr, "tarvo: check: fewest: %s, %.1f digits at t=%g\n", r.names[w].c_str(),
                 r.digits[w], r.worst_time[w]);
  }
  for (std::size_t i = 0; i < r.digits.size(); ++i) {
    if (r.digits[i] < kCheckFewDigits) {
      warn_plain(
          "check: %s has about %.1f correct digits (at t=%g); tighten its absolute tolerance "
          "(--atol=VALUE or the initial values file) or the relative tolerance (--rtol=VALUE)",
          r.names[i].c_str(), r.digits[i], r.worst_time[i]);
    }
  }
}
