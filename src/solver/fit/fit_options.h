// fit_options.h — the fit's options beside the parameters file, as the command line gives them:
// the search method, the report file, the evaluation limit, the starts, the seed, the threads.
#ifndef TARVO_FIT_OPTIONS_H
#define TARVO_FIT_OPTIONS_H

#include <string>

// The fit's options beside the parameters file (command-line options).
enum class FitMethod { kHookeJeeves, kLevenbergMarquardt };
// Where the Jacobian of the residuals comes from: the default (sensitivities for lm, central
// differences for the report of a pattern search), forward sensitivities of the integration, or
// differences of integrations.
enum class FitJacobian { kDefault, kSensitivities, kDifferences };
struct FitOptions {
  FitMethod method = FitMethod::kHookeJeeves;  // --fit-method=hooke-jeeves|lm
  std::string report_file_name;                // --report=FILE, empty: no report
  std::string experiments_file_name;           // --experiments=FILE, empty: one experiment
  long max_evaluations = 0;                    // --max-evaluations=N, 0: no limit
  int starts = 1;                              // --fit-starts=N (lm)
  bool starts_given = false;
  unsigned long long seed = 1;  // --seed=S
  bool quiet_probes = false;    // --quiet-probes
  bool profile = false;         // --profile: profile-likelihood intervals
  int threads = 0;              // --threads=N, 0: every hardware thread
  FitJacobian jacobian = FitJacobian::kDefault;  // --fit-jacobian=sensitivities|differences
};
// Whether the Jacobian of the residuals is taken from sensitivities: for lm unless differences
// were asked for; for the pattern search's report only when asked for.
bool fit_jacobian_from_sensitivities();
extern FitOptions fit_options;

// Takes one command-line argument if it is a fit option. Returns 1 when it was one and was
// taken, 0 when it is no fit option, and -1 after a one-line diagnostic on standard error when
// it names a fit option with a malformed value.
int parse_fit_option(const char* arg);
// Checks the fit options against each other once all are read; -1 after a diagnostic.
int check_fit_options();

#endif
