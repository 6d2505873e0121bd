// fit_options.cpp — the fit's command-line options (--fit-method, --report, --max-evaluations,
// --fit-starts, --seed, --threads, --quiet-probes, --fit-jacobian) and their checks.
#include "solver/fit/fit_options.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "solver/input/option_text.h"

// Turns command-line arguments one at a time into the global fit_options, which starts out with
// the defaults from its declaration. Each argument is matched against the known options in turn,
// its value is checked before it is stored, and a repeated option overwrites the earlier value.
// The check across options has to run after the last argument, since it reads what the whole
// command line left behind.
FitOptions fit_options;

int parse_fit_option(const char* arg) {
  const char* rest = nullptr;
  long long value = 0;
  if (has_prefix(arg, "--fit-method=", &rest)) {
    if (std::strcmp(rest, "hooke-jeeves") == 0) {
      fit_options.method = FitMethod::kHookeJeeves;
    } else if (std::strcmp(rest, "lm") == 0) {
      fit_options.method = FitMethod::kLevenbergMarquardt;
    } else {
      return refuse(arg, "the method is hooke-jeeves (the default) or lm");
    }
    return 1;
  }
  if (has_prefix(arg, "--report=", &rest)) {
    if (*rest == '\0')
      return refuse(arg, "a file name must follow the =");
    fit_options.report_file_name = rest;
    return 1;
  }
  if (has_prefix(arg, "--experiments=", &rest)) {
    if (*rest == '\0')
      return refuse(arg, "a file name must follow the =");
    fit_options.experiments_file_name = rest;
    return 1;
  }
  if (has_prefix(arg, "--max-evaluations=", &rest)) {
    // The upper bound LONG_MAX keeps the cast below lossless where long is narrower than long
    // long. Zero is refused, so no limit is expressed only by leaving the option out.
    if (!parse_whole(rest, 1, LONG_MAX, &value))
      return refuse(arg, "expected a whole number of at least 1");
    fit_options.max_evaluations = static_cast<long>(value);
    return 1;
  }
  if (has_prefix(arg, "--fit-starts=", &rest)) {
    if (!parse_whole(rest, 1, 100000, &value))
      return refuse(arg, "expected a whole number from 1 to 100000");
    fit_options.starts = static_cast<int>(value);
    // A count of 1 equals the default, so this flag is what tells an explicit --fit-starts=1 from
    // none.
    fit_options.starts_given = true;
    return 1;
  }
  if (has_prefix(arg, "--fit-jacobian=", &rest)) {
    if (std::strcmp(rest, "sensitivities") == 0) {
      fit_options.jacobian = FitJacobian::kSensitivities;
    } else if (std::strcmp(rest, "differences") == 0) {
      fit_options.jacobian = FitJacobian::kDifferences;
    } else {
      return refuse(arg, "the Jacobian is from sensitivities (the default for lm) or differences");
    }
    return 1;
  }
  if (has_prefix(arg, "--seed=", &rest)) {
    if (!parse_whole(rest, 0, LLONG_MAX, &value))
      return refuse(arg, "expected a whole number of at least 0");
    fit_options.seed = static_cast<unsigned long long>(value);
    return 1;
  }
  if (has_prefix(arg, "--threads=", &rest)) {
    if (!parse_whole(rest, 1, 1024, &value))
      return refuse(arg, "expected a whole number from 1 to 1024");
    fit_options.threads = static_cast<int>(value);
    return 1;
  }
  if (std::strcmp(arg, "--profile") == 0) {
    fit_options.profile = true;
    return 1;
  }
  if (std::strcmp(arg, "--quiet-probes") == 0) {
    fit_options.quiet_probes = true;
    return 1;
  }
  return 0;
}

bool fit_jacobian_from_sensitivities() {
  // kDefault is resolved here: it gives true for lm and false for hooke-jeeves.
  if (fit_options.method == FitMethod::kLevenbergMarquardt)
    return fit_options.jacobian != FitJacobian::kDifferences;
  return fit_options.jacobian == FitJacobian::kSensitivities;
}

int check_fit_options() {
  // Tested here rather than while parsing because the order is free: --fit-starts=8 may come
  // before --fit-method=lm.
  if (fit_options.starts_given && fit_options.method != FitMethod::kLevenbergMarquardt) {
    std::fprintf(stderr, "tarvo: --fit-starts=N needs --fit-method=lm\n");
    return -1;
  }
  return 0;
}
