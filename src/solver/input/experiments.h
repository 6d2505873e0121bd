// experiments.h — the experiments file of a global fit (--experiments=FILE): several experiments
// of one mechanism fitted together, each with its own starting state, observations and time grid;
// starting concentrations fitted alongside the rate constants; observed columns that combine
// species with known coefficients and fitted scales and offsets; bounds on every fitted quantity.
//
// The file is read in two steps. read_experiments_file, right after the problem file, reads its
// lines (syntax, names, numbers), so that the output names derived from the experiments can be
// checked before anything is written. load_experiments, once the mechanism and the initial values
// are read, resolves the names against the species and reads every experiment's files. Both end
// the run on the first fault with " could not read KIND file NAME: line L: REASON" (exit 1),
// before any integration.
#ifndef TARVO_EXPERIMENTS_H
#define TARVO_EXPERIMENTS_H

#include <string>
#include <vector>

#include "solver/input/measurements.h"

// ---- The lines of the experiments file ----

struct ExperimentLine {
  int line = 0;
  std::string name;               // given, or the experiment's ordinal ("1", "2", ...)
  std::string initial_file;       // empty: the problem's initial values
  std::string observations_file;  // required
  std::string parameters_file;    // empty: the problem's time grid
  double temperature = 0.0;       // temperature=T: its own T (0: the mechanism's)
  double density = 0.0;           // density=M: its own M (0: the mechanism's)
};

struct ParameterLine {  // parameter NAME START: a fitted scale or offset of observables
  int line = 0;
  std::string name;
  double start = 0.0;
};

struct ObservableLine {  // observable NAME = EXPRESSION
  int line = 0;
  std::string name;
  std::vector<std::string> words;  // the expression, split at blanks
};

struct FitInitialLine {  // fit-initial SPECIES [shared] [EXPERIMENT...]
  int line = 0;
  std::string species;
  bool shared = false;
  std::vector<std::string> experiments;  // empty: every experiment
};

struct BoundLine {  // bound NAME LOW HIGH
  int line = 0;
  std::string name;
  double low = 0.0;
  double high = 0.0;
};

struct ExperimentsFile {
  std::string file_name;  // empty: no experiments file
  std::vector<ExperimentLine> experiments;
  std::vector<ParameterLine> parameters;
  std::vector<ObservableLine> observables;
  std::vector<FitInitialLine> fit_initials;
  std::vector<BoundLine> bounds;
};

// The experiments file of the run, as read_experiments_file left it.
extern ExperimentsFile experiments_file;

// Reads the lines of file_name into experiments_file (see README: one directive per line, '#'
// starts a comment). Ends the run (exit 1) after the one-line message on the first fault:
// the file cannot be opened, an unknown directive or key, a missing or repeated key, a name that
// is not a safe file-name word or is given twice, a number that cannot be read or is not finite.
void read_experiments_file(const std::string& file_name);

// The output file of an experiment: the problem's output file name with "-NAME" put before the
// extension of its last component ("out/results.txt" and "low" give "out/results-low.txt").
std::string experiment_output_name(const std::string& output_file_name, const std::string& name);

// ---- The experiments, resolved and read ----

// A fitted quantity after the rate constants: a starting concentration or a parameter.
struct ExtraQuantity {
  std::string name;   // as the report and the bound lines call it: "A@low", "A@shared", "eps"
  std::string label;  // what it is: "starting concentration of A in experiment low"
  double start = 0.0;
  int line = 0;  // of the experiments file's fit-initial or parameter line
};

struct LoadedExperiment {
  std::string name;
  std::string initial_file;
  std::string observations_file;
  std::string parameters_file;
  std::string output_file;  // experiment_output_name of the problem's output file
  // Its own temperature and density for the rate expressions (0: the mechanism's).
  double temperature = 0.0;
  double density = 0.0;
  double start_time = 0.0;
  double output_interval = 0.0;
  int point_count = 0;          // output steps of its final simulation, bounded
  std::vector<double> initial;  // starting concentrations, species order
  std::vector<double> abstol;   // absolute tolerances, species order
  std::vector<double> times;    // row order
  std::vector<MeasuredColumn> columns;
  int start_rows = 0;  // leading rows at the start time, compared with the starting state
  // (species, fitted quantity index) of each fitted starting concentration
  std::vector<std::pair<int, int>> fitted_initial;
};

struct ExperimentSet {
  std::vector<LoadedExperiment> experiments;
  std::vector<ExtraQuantity> extras;  // fitted quantity adjustable_count + i
  // Bounds of every fitted quantity (rate constants first); -inf and +inf when none is given.
  std::vector<double> low;
  std::vector<double> high;
  // Every fitted quantity (rate constants first) once the fit is done; empty before.
  std::vector<double> fitted;
  int rows() const;  // observation rows over all experiments
};

// The experiments of the run once load_experiments has run; empty otherwise.
extern ExperimentSet experiment_set;

// True when the run fits the experiments of an experiments file.
bool experiments_given();

// Resolves experiments_file against the mechanism and reads each experiment's initial values,
// parameters and observations files into experiment_set. Needs the species list, the adjustable
// constants, the problem's time grid, abstol and the species' initial concentrations. Ends the run
// (exit 1) after a one-line message naming the file and line of the first fault.
void load_experiments();

// Forgets the experiments file and the experiments (between runs in one process).
void reset_experiments();

#endif
