// integrator_options.cpp — reading and checking the integrator's command-line settings.
#include "solver/input/integrator_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/input/mechanism.h"
#include "solver/input/option_text.h"
#include "solver/input/problem.h"
#include "solver/input/warnings.h"

// Settings come in two ways, as named options and as positional arguments, and end up in the
// shared problem record. parse_integrator_option stores a named option in integrator_options, and
// apply_integrator_options then writes the positional values into problem and the named ones over
// them. Named options must therefore be parsed before the apply step, and they win wherever both
// forms are given.
IntegratorOptions integrator_options;

namespace {

constexpr int kMaxOrderSlot = 0;   // iopt element: largest method order
constexpr int kStepLimitSlot = 1;  // iopt element: largest number of steps on one call
constexpr double kLooseRelativeTolerance = 1e-2;

// Whether the whole of text is one decimal number, as the rate constants are written.
bool is_decimal(const char* text) {
  // The empty text needs its own test, because a prefix length of 0 would equal its length and
  // pass.
  return *text != '\0' && decimal_prefix_length(text) == std::strlen(text);
}

// Warns about a positional argument read with atoi that is not a whole number.
void warn_not_whole(const char* text, const char* what, const char* option) {
  int whole = 0;
  if (!warnings_enabled || parse_int(text, &whole))
    return;
  std::fflush(stdout);
  std::fprintf(stderr, "tarvo: warning: the %s argument %s is not a whole number and is read as %d",
               what, text, std::atoi(text));
  // A fraction here suggests a tolerance put in the wrong position: 1e-8 is read by atoi as 1, and
  // the warning then proposes --rtol=1e-8. Text that is no decimal counts as 0 and gets the plain
  // advice.
  const double value = is_decimal(text) ? parse_decimal(text) : 0.0;
  if (value > 0.0 && value < 1.0) {
    std::fprintf(stderr, "; for a relative tolerance write --rtol=%s, for the %s %s=N\n", text,
                 what, option);
  } else {
    std::fprintf(stderr, "; write %s=N\n", option);
  }
}

}  // namespace

// Returns 1 when arg was taken and 0 when it is none of these options, so the caller can try it
// elsewhere.
int parse_integrator_option(const char* arg) {
  const char* rest = nullptr;
  int whole = 0;
  if (std::strcmp(arg, "--nonnegative") == 0) {
    integrator_options.nonnegative = true;
    return 1;
  }
  if (std::strcmp(arg, "--check") == 0) {
    integrator_options.check = true;
    return 1;
  }
  if (has_prefix(arg, "--step-limit=", &rest)) {
    if (!parse_int(rest, &whole))
      return refuse(arg, "expected a whole number (0 or less: the integrator's default of 500)");
    integrator_options.step_limit = whole;
    return 1;
  }
  if (has_prefix(arg, "--max-order=", &rest)) {
    if (!parse_int(rest, &whole))
      return refuse(arg, "expected a whole number (0 or less: the method's own largest order)");
    integrator_options.max_order = whole;
    return 1;
  }
  if (has_prefix(arg, "--rtol=", &rest)) {
    if (!is_decimal(rest))
      return refuse(arg, "expected a decimal number such as 1e-8");
    integrator_options.rtol = parse_decimal(rest);
    // The text is kept as typed so that later messages can quote it. Finiteness is checked in
    // apply_integrator_options, which covers the positional form too.
    integrator_options.rtol_text = rest;
    return 1;
  }
  if (has_prefix(arg, "--atol=", &rest)) {
    if (!is_decimal(rest))
      return refuse(arg, "expected a positive decimal number such as 1e-12");
    const double value = parse_decimal(rest);
    if (!std::isfinite(value)) {
      std::fprintf(stderr, "tarvo: the absolute tolerance %s is not a finite number\n", rest);
      return -1;
    }
    if (!(value > 0.0))
      return refuse(arg, "expected a positive decimal number such as 1e-12");
    integrator_options.atol = value;
    return 1;
  }
  return 0;
}

int apply_integrator_options(const std::vector<const char*>& args) {
  // Follows whichever source set reltol last and stays null when neither did, so the preset reltol
  // must pass both checks below without a message.
  const char* rtol_text = nullptr;
  if (args.size() > 1) {
    warn_not_whole(args[1], "step limit", "--step-limit");
    problem.iopt[kStepLimitSlot] = std::atoi(args[1]);
  }
  if (args.size() > 2) {
    warn_not_whole(args[2], "maximum order", "--max-order");
    problem.iopt[kMaxOrderSlot] = std::atoi(args[2]);
  }
  if (args.size() > 3) {
    problem.reltol = parse_decimal(args[3]);
    rtol_text = args[3];
  }
  if (integrator_options.step_limit)
    problem.iopt[kStepLimitSlot] = *integrator_options.step_limit;
  if (integrator_options.max_order)
    problem.iopt[kMaxOrderSlot] = *integrator_options.max_order;
  if (integrator_options.rtol) {
    problem.reltol = *integrator_options.rtol;
    rtol_text = integrator_options.rtol_text.c_str();
  }
  if (!std::isfinite(problem.reltol)) {
    std::fprintf(stderr, "tarvo: the relative tolerance %s is not a finite number\n", rtol_text);
    return 1;
  }
  if (warnings_enabled && problem.reltol > kLooseRelativeTolerance) {
    // Whole digits are the floor of -log10: 0.05 gives 1.3, so 1 digit; 0.5 gives 0.3, so 0. A
    // tolerance above 1 gives a negative number, which is raised to 0.
    const double digits = std::floor(-std::log10(problem.reltol));
    const int n = digits > 0.0 ? static_cast<int>(digits) : 0;
    warn_plain(
        "the relative tolerance %s leaves at most %d correct digit%s; write --rtol=1e-6 (the "
        "default) or smaller",
        rtol_text, n, n == 1 ? "" : "s");
  }
  return 0;
}
