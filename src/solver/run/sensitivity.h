// sensitivity.h — forward sensitivities of the concentrations with respect to rate constants,
// for the fit's exact Jacobians and for the normalised sensitivity coefficients of
// --sensitivities=FILE: the attachment of the integrator's sensitivity module to a kinetics
// integrator, and the table and ranked summary of d ln y_i / d ln k_r over the output grid.
#ifndef TARVO_SENSITIVITY_H
#define TARVO_SENSITIVITY_H

#include <cstdio>
#include <string>
#include <vector>

#include "base/vector.h"
#include "solver/input/mechanism.h"
#include "solver/kinetics/kinetics.h"

// The Vectors of count sensitivities of n species, zero; released with the record.
class SensitivityVectors {
 public:
  SensitivityVectors(int count, int n);  // throws std::bad_alloc when memory runs out
  ~SensitivityVectors();
  SensitivityVectors(const SensitivityVectors&) = delete;
  SensitivityVectors& operator=(const SensitivityVectors&) = delete;
  Vector* const* data() const { return vectors_.data(); }
  Vector* operator[](std::size_t j) const { return vectors_[j]; }
  int count() const { return static_cast<int>(vectors_.size()); }

 private:
  std::vector<Vector*> vectors_;
};

// Attaches the sensitivities to the rate constants of sens->reactions (zero at the start, which
// the starting concentrations do not depend on) to the kinetics integrator zarn_mem, before its
// first Zarn call, with the given error control (SENS_ERRCON_FULL or SENS_ERRCON_STATE); their
// absolute tolerances are the species' divided by the size of each constant (1 for a constant of
// 0). sens and yS must outlive the integrator. Returns 0, or the module's negative result after
// its message on the integrator's message stream.
int attach_rate_constant_sensitivities(void* zarn_mem, KineticsSensitivities* sens,
                                       SensitivityVectors* yS, int error_control);

// The file of --sensitivities=FILE (empty: none) and its checks.
extern std::string sensitivities_file_name;
// Refuses a sensitivities file that is one of the run's input or output files ("tarvo: could not
// use sensitivities file NAME: it is also the KIND file" on standard error, FatalExit(1)).
void check_sensitivities_name(const char* problem_file_name, const std::string& plot_file_name,
                              const std::string& report_file_name);

// Checks before any integration that the sensitivities file can be written (as the report's and
// the plot's: "tarvo: could not write sensitivities file NAME: REASON", FatalExit(1)).
void check_sensitivities_file();

// One row of the coefficient table: at a grid time, the coefficients of every species (species
// order) for every reaction (reaction-list order), NaN where a species is below its absolute
// tolerance (no normalised coefficient).
struct SensitivityTable {
  std::vector<double> times;
  int species = 0;
  int reactions = 0;
  std::vector<double> coefficients;    // times x species x reactions
  std::vector<double> concentrations;  // times x species
  bool complete = true;  // false when the integration failed before the end of the grid
  // The integration's counters: steps, and the module's (sensitivity right-hand sides,
  // corrector failures, error-test failures the sensitivities caused).
  long steps = 0;
  long sensitivity_rhs = 0;
  long corrector_failures = 0;
  long error_failures = 0;
  double at(std::size_t time, int i, int r) const {
    return coefficients[(time * static_cast<std::size_t>(species) + static_cast<std::size_t>(i)) *
                            static_cast<std::size_t>(reactions) +
                        static_cast<std::size_t>(r)];
  }
};

// Integrates the program's mechanism (its current rate constants, the species' initial
// concentrations) over n steps of dt from t0, times accumulated as the simulation does, with the
// sensitivities to every rate constant under full error control, and returns
// d ln y_i / d ln k_r = (k_r / y_i) d y_i / d k_r at each grid time. The integrator's messages go
// to standard error; standard output and the trace are untouched.
SensitivityTable compute_sensitivity_table(int n, double dt, double t0);

// Writes table as CSV (time,species,reaction,coefficient; reaction numbered from 1 in the
// mechanism's order; an empty coefficient where the species is below its absolute tolerance),
// whole or not at all (whole_file.h). Returns false after "tarvo: could not write sensitivities
// file NAME: REASON" on standard error.
bool write_sensitivity_table(const std::string& file_name, const SensitivityTable& table);

// The ranked summary: for each species, the three reactions with the largest |coefficient| at the
// end time and over the whole run (with the time where each is largest).
void print_sensitivity_summary(std::FILE* stream, const SensitivityTable& table);

// "A + B --> C": a reaction's sides in the order of the mechanism text.
std::string reaction_text(const Reaction* r);

// The coefficient table of the run's last write_sensitivities call, with the species' names (its
// rows) and the reactions' texts (its columns); empty before one, for the heat map of the plot
// layer.
struct SensitivityResult {
  SensitivityTable table;
  std::vector<std::string> species;
  std::vector<std::string> reactions;
};
const SensitivityResult& last_sensitivities();

// --sensitivities=FILE: computes, writes and summarises (on standard error), and keeps the table
// (last_sensitivities). Returns false when the file could not be written; a failed integration
// sets problem.integration_failed.
bool write_sensitivities(int n, double dt, double t0);

#endif
