// integrator_options.h — the integrator's settings from the command line: the positional
// STEP_LIMIT, MAX_ORDER and RELTOL arguments and the named options that stand beside them
// (--step-limit=, --max-order=, --rtol=, which win over the positional values, and --atol=, the
// absolute tolerance of every species the initial values file does not set), --nonnegative and
// --check, with their checks and the warnings about values that are probably mistakes.
#ifndef TARVO_INTEGRATOR_OPTIONS_H
#define TARVO_INTEGRATOR_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

constexpr double kDefaultAbsoluteTolerance = 1e-8;

struct IntegratorOptions {
  std::optional<int> step_limit;            // --step-limit=N
  std::optional<int> max_order;             // --max-order=N
  std::optional<double> rtol;               // --rtol=VALUE
  std::string rtol_text;                    // VALUE as given
  double atol = kDefaultAbsoluteTolerance;  // --atol=VALUE
  bool nonnegative = false;                 // --nonnegative
  bool check = false;                       // --check
};

extern IntegratorOptions integrator_options;

// Takes one of the options above. Returns 1 when arg is one of them and was taken, -1 when it is
// one of them with a malformed value (after "tarvo: malformed option ARG: ..." on standard
// error), 0 when it is none of them.
int parse_integrator_option(const char* arg);

// Sets the step limit, maximum order and relative tolerance of the run (problem.iopt and
// problem.reltol) from the positional arguments after the problem file name (args[1] to args[3],
// read with atoi and the decimal conversion of rate constants) and then the named options.
// A relative tolerance that converts to an infinity is refused: "tarvo: the relative tolerance
// TEXT is not a finite number" on standard error, result 1 (else 0). Warns, unless warnings are
// off, about a positional step limit or order that is not a whole number and about a relative
// tolerance above 1e-2. Call after reset_run_state, before the banner.
int apply_integrator_options(const std::vector<const char*>& args);

#endif
