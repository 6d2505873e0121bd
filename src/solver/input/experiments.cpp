// experiments.cpp — reading the experiments file, resolving it against the mechanism, and
// reading every experiment's initial values, parameters and observations files.
#include "solver/input/experiments.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "base/mathutil.h"
#include "solver/input/fatal.h"
#include "solver/input/measurements.h"
#include "solver/input/mechanism.h"
#include "solver/input/observable_expression.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/input/rate_model.h"

// The experiments file as written, filled by read_experiments_file with names still unresolved.
// load_experiments matches it with the mechanism and builds experiment_set from it.
ExperimentsFile experiments_file;
// The resolved experiments, fitted quantities and bounds. It is rebuilt whole by each
// load_experiments.
ExperimentSet experiment_set;

namespace {

constexpr const char* kExperimentsKind = "experiments";

[[noreturn]] void refuse_line(int line, const std::string& reason) {
  refuse_input(kExperimentsKind, experiments_file.file_name, line, reason);
}

// The words of a line split at blanks and tabs, from '#' on left out.
std::vector<std::string> words_of(std::string line) {
  // A '#' starts a comment even in the middle of a word. The line is a copy, so cutting it leaves
  // the caller's text whole.
  const std::size_t hash = line.find('#');
  if (hash != std::string::npos)
    line.erase(hash);
  return split_words(line);
}

// Experiment names go into file names: letters, digits, '_', '-' and '.', not "." or "..".
bool safe_name(const std::string& name) {
  // "shared" is kept back because a shared starting concentration is named SPECIES@shared and
  // because fit-initial reads the word as a keyword.
  if (name.empty() || name == "." || name == ".." || name == "shared")
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

// "k" followed by digits only: the report's name of an adjustable rate constant.
bool rate_constant_name(const std::string& name, int* number) {
  if (name.size() < 2 || name[0] != 'k')
    return false;
  // The limit is tested after each digit, so a long run of digits is refused as soon as it passes
  // INT_MAX. The number is stored only on success; k0 is accepted here, and whether the constant
  // exists is for the caller to test.
  long value = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9')
      return false;
    value = value * 10 + (name[i] - '0');
    if (value > INT_MAX)
      return false;
  }
  *number = static_cast<int>(value);
  return true;
}

// Refuses NaN, against which every later comparison would fail, but does not test for infinity; a
// caller that needs a finite value checks that itself.
double read_number(int line, const std::string& word, const char* what) {
  double value = 0.0;
  if (!parse_number(word, &value) || std::isnan(value))
    refuse_line(line, std::string("the ") + what + " " + word + " is not a number");
  return value;
}

// Reads the KEY=VALUE words in any order and checks what can be checked without the mechanism. The
// experiment is added at the end, so the comparison with earlier names does not meet the
// experiment itself.
void read_experiment_line(int line, const std::vector<std::string>& words) {
  ExperimentLine e;
  e.line = line;
  bool named = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t eq = words[i].find('=');
    // Refuses an empty key and an empty value. Since no value is empty, an empty field below means
    // that its key was not given. Only the first '=' divides, so a value may hold others.
    if (eq == std::string::npos || eq == 0 || eq + 1 == words[i].size())
      refuse_line(line,
                  "expected KEY=VALUE (name, initial, observations, parameters, temperature or "
                  "density), not " +
                      words[i]);
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    if (key == "temperature" || key == "density") {
      double* number = key == "temperature" ? &e.temperature : &e.density;
      // 0 stands for "not given", which works because a given value must be above 0.
      // load_experiments relies on the same rule.
      if (*number != 0.0)
        refuse_line(line, "the key " + key + " is given twice");
      if (!parse_number(value, number) || !std::isfinite(*number) || !(*number > 0.0))
        refuse_line(line, "the " + key + " " + value + " is not a number above 0");
      continue;
    }
    // Picks the field that the key fills; a null slot marks an unknown key.
    std::string* slot = key == "name"           ? &e.name
                        : key == "initial"      ? &e.initial_file
                        : key == "observations" ? &e.observations_file
                        : key == "parameters"   ? &e.parameters_file
                                                : nullptr;
    if (slot == nullptr)
      refuse_line(line, "unknown key " + key +
                            " (the keys are name, initial, observations, parameters, temperature "
                            "and density)");
    if (!slot->empty() || (key == "name" && named))
      refuse_line(line, "the key " + key + " is given twice");
    *slot = value;
    named = named || key == "name";
  }
  if (e.observations_file.empty())
    refuse_line(line, "the experiment names no observations file (observations=FILE)");
  // An unnamed experiment is called by its position: the third experiment line gets "3".
  if (!named)
    e.name = std::to_string(experiments_file.experiments.size() + 1);
  if (!safe_name(e.name))
    refuse_line(line, "the experiment name " + e.name +
                          " may hold only letters, digits, '_', '-' and '.' (it goes into "
                          "the names of the output files), and may not be \"shared\"");
  // Default names are compared too: if the first experiment is named "2" and the second has no
  // name, the second is refused.
  for (const ExperimentLine& other : experiments_file.experiments) {
    if (other.name == e.name)
      refuse_line(line, "a second experiment named " + e.name + " (the first is on line " +
                            std::to_string(other.line) + ")");
  }
  experiments_file.experiments.push_back(e);
}

// Searches the parameter lines read so far; species and constants of the mechanism are compared
// later, in load_experiments.
bool known_quantity_name(const std::string& name) {
  for (const ParameterLine& p : experiments_file.parameters)
    if (p.name == name)
      return true;
  return false;
}

// Reads one fitted parameter. The name is restricted so that it can stand in an observable's
// expression and on a bound line without being taken for a number, an operator or a rate constant.
void read_parameter_line(int line, const std::vector<std::string>& words) {
  if (words.size() != 3)
    refuse_line(line, "expected: parameter NAME START");
  const std::string& name = words[1];
  int number = 0;
  if (name.find_first_of(kExpressionOperators) != std::string::npos ||
      (name[0] >= '0' && name[0] <= '9') || name[0] == '.' || name == "shared" ||
      rate_constant_name(name, &number))
    refuse_line(line, "the parameter name " + name +
                          " may not begin with a digit or hold + - * ( ), and may not be "
                          "\"shared\" or a rate constant's name k1, k2, ...");
  if (known_quantity_name(name))
    refuse_line(line, "a second parameter named " + name);
  const double start = read_number(line, words[2], "start value");
  if (!std::isfinite(start))
    refuse_line(line, "the start value " + words[2] + " is not a finite number");
  experiments_file.parameters.push_back(ParameterLine{line, name, start});
}

// Works on the raw line, not on its words, because the '=' may stand without blanks around it, as
// in "total=A+B".
void read_observable_line(int line, const std::string& text) {
  // Everything after the directive word: NAME = EXPRESSION.
  std::string rest = text;
  const std::size_t hash = rest.find('#');
  if (hash != std::string::npos)
    rest.erase(hash);
  // Drops the directive and any blanks before it. The word is sure to be found, since the caller
  // chose this function by it.
  rest.erase(0, rest.find("observable") + std::strlen("observable"));
  const std::size_t eq = rest.find('=');
  if (eq == std::string::npos)
    refuse_line(line, "expected: observable NAME = EXPRESSION");
  const std::vector<std::string> name_words = words_of(rest.substr(0, eq));
  ObservableLine o;
  o.line = line;
  // The expression is kept as words; what its names mean is settled in load_experiments, once the
  // species and the number of fitted quantities are known.
  o.words = words_of(rest.substr(eq + 1));
  if (name_words.size() != 1 || o.words.empty())
    refuse_line(line, "expected: observable NAME = EXPRESSION");
  o.name = name_words[0];
  for (const ObservableLine& other : experiments_file.observables) {
    if (other.name == o.name)
      refuse_line(line, "a second observable named " + o.name);
  }
  experiments_file.observables.push_back(o);
}

// Reads which starting concentrations to fit. With no experiment named, the list stays empty and
// later stands for all experiments, including those further down the file; an experiment that is
// named must come before this line.
void read_fit_initial_line(int line, const std::vector<std::string>& words) {
  if (words.size() < 2)
    refuse_line(line, "expected: fit-initial SPECIES [shared] [EXPERIMENT...]");
  FitInitialLine f;
  f.line = line;
  f.species = words[1];
  std::size_t i = 2;
  // The third word "shared" is taken as the keyword here, which is unambiguous because safe_name
  // refuses it as an experiment's name.
  if (i < words.size() && words[i] == "shared") {
    f.shared = true;
    ++i;
  }
  for (; i < words.size(); ++i) {
    bool found = false;
    for (const ExperimentLine& e : experiments_file.experiments)
      found = found || e.name == words[i];
    if (!found)
      refuse_line(line, "no experiment named " + words[i] + " comes before this line");
    f.experiments.push_back(words[i]);
  }
  experiments_file.fit_initials.push_back(f);
}

// Keeps the name unresolved, as the quantity may be an adjustable constant of the mechanism or a
// parameter declared further down.
void read_bound_line(int line, const std::vector<std::string>& words) {
  if (words.size() != 4)
    refuse_line(line, "expected: bound NAME LOW HIGH");
  BoundLine b;
  b.line = line;
  b.name = words[1];
  b.low = read_number(line, words[2], "lower bound");
  b.high = read_number(line, words[3], "upper bound");
  // Equal bounds are refused as well, so the interval has a width above zero.
  if (!(b.low < b.high))
    refuse_line(line, "the lower bound " + words[2] + " is not below the upper bound " + words[3]);
  experiments_file.bounds.push_back(b);
}

}  // namespace

// Parses the file into experiments_file, replacing what an earlier call left there. The file name
// is stored before the first line is read because the messages and experiments_given depend on it.
// The first error ends the reading.
void read_experiments_file(const std::string& file_name) {
  experiments_file = ExperimentsFile{};
  experiments_file.file_name = file_name;
  std::vector<std::string> lines;
  if (!read_text_lines(file_name, &lines)) {
    std::printf(" could not open %s\n", file_name.c_str());
    throw FatalExit{1};
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i) + 1;
    const std::vector<std::string> words = words_of(lines[i]);
    if (words.empty())
      continue;
    const std::string& directive = words[0];
    if (directive == "experiment")
      read_experiment_line(line, words);
    else if (directive == "parameter")
      read_parameter_line(line, words);
    else if (directive == "observable")
      read_observable_line(line, lines[i]);
    else if (directive == "fit-initial")
      read_fit_initial_line(line, words);
    else if (directive == "bound")
      read_bound_line(line, words);
    else
      refuse_line(line, "unknown directive " + directive +
                            " (the directives are experiment, fit-initial, parameter, "
                            "observable and bound)");
  }
  if (experiments_file.experiments.empty())
    refuse_line(0, "it names no experiment");
}

// Puts "-NAME" before the extension: "out/run.txt" and "a" give "out/run-a.txt". A dot in a
// directory name or at the start of the file name begins no extension, so "out.d/run" gives
// "out.d/run-a" and ".run" gives ".run-a".
std::string experiment_output_name(const std::string& output_file_name, const std::string& name) {
  const std::size_t slash = output_file_name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = output_file_name.rfind('.');
  if (dot == std::string::npos || dot <= base)
    return output_file_name + "-" + name;
  return output_file_name.substr(0, dot) + "-" + name + output_file_name.substr(dot);
}

// The number of observation times over all experiments, rows at the start time included; 0 until
// load_experiments has filled them in.
int ExperimentSet::rows() const {
  int count = 0;
  for (const LoadedExperiment& e : experiments)
    count += static_cast<int>(e.times.size());
  return count;
}

// The stored file name is the mark, so this is true from the beginning of read_experiments_file
// until reset_experiments.
bool experiments_given() {
  return !experiments_file.file_name.empty();
}

// Clears both together, so that no resolved experiment outlives the lines it came from.
void reset_experiments() {
  experiments_file = ExperimentsFile{};
  experiment_set = ExperimentSet{};
}

// ---- Resolving and reading the experiments ----

namespace {

// An experiment's initial values: records NAME CONCENTRATION [ABSOLUTE_TOLERANCE], one a line.
void read_experiment_initial_values(const SpeciesNameIndex& species, const std::string& file_name,
                                    LoadedExperiment* e) {
  constexpr const char* kKind = "initial values";
  std::vector<std::string> lines;
  // errno is read straight after the failed call, before other library calls can change it.
  if (!read_text_lines(file_name, &lines))
    refuse_input(kKind, file_name, 0, std::string("cannot be opened: ") + std::strerror(errno));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i) + 1;
    const std::vector<std::string> words = words_of(lines[i]);
    if (words.empty())
      continue;
    if (words.size() < 2 || words.size() > 3)
      refuse_input(kKind, file_name, line, "expected: SPECIES CONCENTRATION [ABSOLUTE_TOLERANCE]");
    const Species* s = species.find(words[0].c_str());
    if (s == nullptr)
      refuse_input(kKind, file_name, line, words[0] + " is not a species of the mechanism");
    double value = 0.0;
    if (!parse_number(words[1], &value) || !std::isfinite(value))
      refuse_input(kKind, file_name, line,
                   "the concentration " + words[1] + " is not a finite number");
    // Species are numbered from 1, the vectors from 0.
    const std::size_t k = static_cast<std::size_t>(s->index - 1);
    // The experiment already holds the mechanism's values, so a species that the file does not
    // name keeps its own. If a species is named twice, the later line wins.
    e->initial[k] = value;
    if (words.size() == 3) {
      double tol = 0.0;
      if (!parse_number(words[2], &tol) || !std::isfinite(tol) || tol < 0.0)
        refuse_input(kKind, file_name, line,
                     "the absolute tolerance " + words[2] + " is not a finite number of 0 or more");
      // Without a third word the mechanism's tolerance stays in force.
      e->abstol[k] = tol;
    }
  }
}

// An experiment's parameters file: start time, output interval, end time, output steps.
void read_experiment_parameters(const std::string& file_name, LoadedExperiment* e) {
  constexpr const char* kKind = "parameters";
  std::vector<std::string> lines;
  if (!read_text_lines(file_name, &lines))
    refuse_input(kKind, file_name, 0, std::string("cannot be opened: ") + std::strerror(errno));
  double fields[4] = {};
  int got = 0;
  // The four numbers form one stream and may be spread over lines in any way. Reading stops at the
  // fourth; what follows it is not looked at.
  for (std::size_t i = 0; i < lines.size() && got < 4; ++i) {
    const int line = static_cast<int>(i) + 1;
    for (const std::string& word : words_of(lines[i])) {
      if (got == 4)
        break;
      static const char* const kNames[] = {"start time", "output interval", "end time",
                                           "number of output steps"};
      if (!parse_number(word, &fields[got]) || !std::isfinite(fields[got]))
        refuse_input(kKind, file_name, line,
                     std::string("the ") + kNames[got] + " " + word + " is not a finite number");
      // Each number is tested as it arrives, so the message can name its line.
      if (got == 1 && !(fields[1] > 0.0))
        refuse_input(kKind, file_name, line, "the output interval " + word + " is not positive");
      // The upper limit and the test for a whole number make the later conversion to int exact.
      if (got == 3 &&
          (fields[3] < 0.0 || fields[3] > INT_MAX || std::floor(fields[3]) != fields[3]))
        refuse_input(kKind, file_name, line,
                     "the number of output steps " + word + " is not a whole number of 0 or more");
      ++got;
    }
  }
  if (got < 4)
    refuse_input(kKind, file_name, 0,
                 "it holds " + std::to_string(got) +
                     " numbers; needed: start time, output interval, end time, output steps");
  // Nothing is stored until all four numbers are there.
  e->start_time = fields[0];
  e->output_interval = fields[1];
  e->point_count = bound_point_count(static_cast<int>(fields[3]), fields[0], fields[2], fields[1]);
}

// Row times: not before the start time, the first after it far enough for the integrator to
// start (rows at the start time itself are compared with the starting state), none before the
// one above it.
void check_times(const std::string& file_name, const MeasuredTable& table, LoadedExperiment* e) {
  // Times may repeat but not fall, and none may lie before the start, so the rows counted in
  // start_rows are the first ones of the table.
  const double start = e->start_time;
  for (std::size_t r = 0; r < table.times.size(); ++r) {
    const double t = table.times[r];
    const int line = table.time_lines[r];
    char text[160];
    if (r > 0 && t < table.times[r - 1]) {
      std::snprintf(text, sizeof text, "time %g comes before the time of line %d", t,
                    table.time_lines[r - 1]);
      refuse_input("observations", file_name, line, text);
    }
    if (t == start) {
      ++e->start_rows;
      continue;
    }
    const double d = t - start;
    // The smallest allowed distance grows with the size of the times, since the spacing of doubles
    // does: near a large start time a step that would do near 0 can vanish in rounding.
    const double larger = std::fabs(start) > std::fabs(t) ? std::fabs(start) : std::fabs(t);
    if (d < 0 || d < 2 * ComputeRoundoff() * larger) {
      // Both failures share this branch; the sign of d picks the message.
      std::snprintf(text, sizeof text,
                    d < 0 ? "time %g lies before the start time %g"
                          : "time %g is too close after the start time %g for the integrator",
                    t, start);
      refuse_input("observations", file_name, line, text);
    }
  }
}

}  // namespace

// Turns the parsed lines into experiment_set. The problem and mechanism_extras must be filled in
// first. The order of the steps matters: fitted starting concentrations take their start values
// from the loaded experiments, parameters are numbered after them, observables and column heads
// need those numbers, and the bounds need the complete list.
void load_experiments() {
  experiment_set = ExperimentSet{};
  if (!experiments_given())
    return;
  const SpeciesNameIndex species(problem.species_list);
  // Fitted quantities share one numbering from 0: the adjustable rate constants, then the extras
  // (starting concentrations, then parameters), then the adjustable constants of the rate
  // expressions. With 3 rate constants and 2 extras, the extras are 3 and 4 and the expression
  // constants begin at 5.
  const int adjustable = problem.adjustable_count;

  for (const ParameterLine& p : experiments_file.parameters) {
    if (species.find(p.name.c_str()) != nullptr)
      refuse_line(p.line, "the parameter name " + p.name + " is also a species of the mechanism");
    // named_constants and constants run in parallel, so one index serves both.
    for (std::size_t c = 0; c < mechanism_extras.named_constants.size(); ++c) {
      if (mechanism_extras.named_constants[c].adjustable &&
          mechanism_extras.constants[c].first == p.name)
        refuse_line(p.line, "the parameter name " + p.name +
                                " is also an adjustable constant of the mechanism's rate "
                                "expressions");
    }
  }

  // Each experiment's starting state and time grid.
  std::vector<double> initial;
  std::vector<double> abstol;
  // The values are appended in list order and later reached by index - 1, so the species list must
  // run in the order of its indices.
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    const auto* s = static_cast<const Species*>(node->element);
    initial.push_back(s->initial_concentration);
    abstol.push_back(problem.abstol->data[s->index - 1]);
  }
  for (const ExperimentLine& line : experiments_file.experiments) {
    LoadedExperiment e;
    e.name = line.name;
    e.initial_file = line.initial_file;
    e.observations_file = line.observations_file;
    e.parameters_file = line.parameters_file;
    e.output_file = experiment_output_name(problem.output_file_name, line.name);
    // Each experiment begins with a copy of the mechanism's values and time grid; its own files
    // then replace what they name.
    e.initial = initial;
    e.abstol = abstol;
    e.start_time = problem.start_time;
    e.output_interval = problem.output_interval;
    e.point_count = problem.point_count;
    e.temperature = line.temperature;
    e.density = line.density;
    // Temperature and density are put to the rate model separately, and the first reason it
    // returns is reported at the experiment's line.
    if (line.temperature > 0.0 || line.density > 0.0) {
      std::string reason =
          line.temperature > 0.0 ? rate_model_condition_problem(true, false) : std::string();
      if (reason.empty() && line.density > 0.0)
        reason = rate_model_condition_problem(false, true);
      if (!reason.empty())
        refuse_line(line.line, reason);
    }
    if (!line.initial_file.empty())
      read_experiment_initial_values(species, line.initial_file, &e);
    if (!line.parameters_file.empty())
      read_experiment_parameters(line.parameters_file, &e);
    experiment_set.experiments.push_back(std::move(e));
  }
  // The position found here also fits experiment_set.experiments, which was filled in the same
  // order. The -1 is not met, because read_fit_initial_line accepted only existing names.
  auto experiment_index = [](const std::string& name) {
    for (std::size_t i = 0; i < experiments_file.experiments.size(); ++i)
      if (experiments_file.experiments[i].name == name)
        return static_cast<int>(i);
    return -1;
  };

  // Fitted starting concentrations, then the parameters: the quantities after the rate constants.
  std::map<std::string, std::vector<int>> initials_of_species;
  for (const FitInitialLine& f : experiments_file.fit_initials) {
    const Species* s = species.find(f.species.c_str());
    if (s == nullptr)
      refuse_line(f.line, f.species + " is not a species of the mechanism");
    const int k = s->index - 1;
    std::vector<int> which;
    if (f.experiments.empty()) {
      for (std::size_t i = 0; i < experiment_set.experiments.size(); ++i)
        which.push_back(static_cast<int>(i));
    } else {
      for (const std::string& name : f.experiments)
        which.push_back(experiment_index(name));
    }
    // An earlier fit-initial line may already fit this species in one of the experiments, and a
    // starting value can follow only one quantity.
    for (const int i : which) {
      for (const auto& [sp, q] :
           experiment_set.experiments[static_cast<std::size_t>(i)].fitted_initial) {
        (void)q;
        if (sp == k)
          refuse_line(f.line, "the starting concentration of " + f.species + " in experiment " +
                                  experiments_file.experiments[static_cast<std::size_t>(i)].name +
                                  " is fitted twice");
      }
    }
    for (std::size_t n = 0; n < which.size(); ++n) {
      LoadedExperiment& e = experiment_set.experiments[static_cast<std::size_t>(which[n])];
      // A shared line makes one quantity, on the first pass; otherwise each experiment gets its
      // own. With 3 rate constants, no extras yet and experiments a and b, "fit-initial X" makes
      // X@a as 3 and X@b as 4, while "fit-initial X shared" makes X@shared as 3 for both.
      if (!f.shared || n == 0) {
        ExtraQuantity q;
        q.name = f.species + "@" + (f.shared ? std::string("shared") : e.name);
        q.label = "starting concentration of " + f.species +
                  (f.shared ? std::string(", shared") : " in experiment " + e.name);
        // A shared quantity starts from the value of the first experiment on its list.
        q.start = e.initial[static_cast<std::size_t>(k)];
        q.line = f.line;
        // Two shared lines for one species with different experiments pass the check above, but
        // both would be called X@shared, and a bound line could not tell them apart.
        for (const ExtraQuantity& other : experiment_set.extras) {
          if (other.name == q.name)
            refuse_line(f.line, "a second fitted quantity named " + q.name);
        }
        experiment_set.extras.push_back(q);
        initials_of_species[f.species].push_back(
            adjustable + static_cast<int>(experiment_set.extras.size()) - 1);
      }
      // The last extra is the right one in both cases: it was either just added or is the shared
      // one from the first pass.
      e.fitted_initial.emplace_back(
          k, adjustable + static_cast<int>(experiment_set.extras.size()) - 1);
    }
  }
  // Taken before the parameters are appended, so parameter i has the number first_parameter + i.
  const int first_parameter = adjustable + static_cast<int>(experiment_set.extras.size());
  for (const ParameterLine& p : experiments_file.parameters) {
    ExtraQuantity q;
    q.name = p.name;
    q.label = "parameter " + p.name;
    q.start = p.start;
    q.line = p.line;
    experiment_set.extras.push_back(q);
  }

  // Tells read_combination what a name in an expression means. Species and parameters cannot share
  // a name, as was checked above. Observables are not looked up, so one observable cannot be built
  // from another.
  const NameLookup lookup = [&](const std::string& name, NameMeaning* meaning) {
    if (const Species* s = species.find(name.c_str()); s != nullptr) {
      meaning->species = s->index - 1;
      return true;
    }
    for (std::size_t i = 0; i < experiments_file.parameters.size(); ++i) {
      if (experiments_file.parameters[i].name == name) {
        meaning->quantity = first_parameter + static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  // Kept in step with experiments_file.observables, so the resolver below finds the terms by the
  // same index.
  std::vector<std::vector<ObservableTerm>> observables;
  for (const ObservableLine& o : experiments_file.observables) {
    if (species.find(o.name.c_str()) != nullptr)
      refuse_line(o.line, "the observable name " + o.name + " is also a species of the mechanism");
    std::vector<ObservableTerm> terms;
    std::string why;
    if (!read_combination(o.words, lookup, &terms, &why))
      refuse_line(o.line, "observable " + o.name + ": " + why);
    observables.push_back(terms);
  }

  // Gives a column head its meaning: a species, then a named observable, then the head itself read
  // as a combination. A species also gets a term of its own, so terms is filled in each case.
  const ColumnResolver resolve = [&](const std::string& name, MeasuredColumn* column,
                                     std::string* why) {
    if (const Species* s = species.find(name.c_str()); s != nullptr) {
      column->species = s->index - 1;
      ObservableTerm t;
      t.species = column->species;
      column->terms.push_back(t);
      return true;
    }
    for (std::size_t i = 0; i < experiments_file.observables.size(); ++i) {
      if (experiments_file.observables[i].name == name) {
        column->terms = observables[i];
        return true;
      }
    }
    std::string reason;
    if (read_combination(words_of(name), lookup, &column->terms, &reason))
      return true;
    *why =
        "names no species of the mechanism, no observable of the experiments file and no "
        "combination of species (" +
        reason + ")";
    return false;
  };
  for (LoadedExperiment& e : experiment_set.experiments) {
    MeasuredTable table;
    read_measured_table(e.observations_file, resolve, &table);
    // Must come before the moves below, which empty the table.
    check_times(e.observations_file, table, &e);
    e.times = std::move(table.times);
    e.columns = std::move(table.columns);
  }

  // Bounds: every quantity unbounded unless a bound line names it. The adjustable constants of
  // the rate expressions are the last quantities, called by their own names.
  std::vector<std::pair<std::string, double>> expression_constants;
  for (std::size_t c = 0; c < mechanism_extras.named_constants.size(); ++c) {
    if (mechanism_extras.named_constants[c].adjustable)
      expression_constants.push_back(mechanism_extras.constants[c]);
  }
  const std::size_t count = static_cast<std::size_t>(adjustable) + experiment_set.extras.size() +
                            expression_constants.size();
  // Infinite limits stand for "no bound", so each quantity has a pair whether or not a line names
  // it.
  experiment_set.low.assign(count, -HUGE_VAL);
  experiment_set.high.assign(count, HUGE_VAL);
  // The line that bounded each quantity; 0 means none yet, as lines count from 1.
  std::vector<int> bound_line(count, 0);
  std::vector<double> starts;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    const auto* r = static_cast<const Reaction*>(node->element);
    // starts must follow the same numbering as low and high, so the rate constants go in first, in
    // the order of the reaction list, and no more than the adjustable count of them.
    if (r->adjustable_index > 0 && static_cast<int>(starts.size()) < adjustable)
      starts.push_back(r->rate_constant);
  }
  for (const ExtraQuantity& q : experiment_set.extras)
    starts.push_back(q.start);
  for (const auto& constant : expression_constants)
    starts.push_back(constant.second);
  for (const BoundLine& b : experiments_file.bounds) {
    std::vector<int> which;
    int number = 0;
    // With 3 adjustable constants "k2" is quantity 1, while "k9" is no rate constant here and goes
    // on to the other kinds of name.
    if (rate_constant_name(b.name, &number) && number >= 1 && number <= adjustable)
      which.push_back(number - 1);
    for (std::size_t i = 0; i < experiment_set.extras.size(); ++i)
      if (experiment_set.extras[i].name == b.name)
        which.push_back(adjustable + static_cast<int>(i));
    // A bare species name stands for all its fitted starting concentrations, so one line can bound
    // several quantities.
    if (which.empty() && initials_of_species.count(b.name) != 0)
      which = initials_of_species[b.name];
    for (std::size_t j = 0; which.empty() && j < expression_constants.size(); ++j) {
      if (expression_constants[j].first == b.name)
        which.push_back(adjustable + static_cast<int>(experiment_set.extras.size() + j));
    }
    if (which.empty())
      refuse_line(b.line, b.name + " names no fitted quantity (k1 to k" +
                              std::to_string(adjustable) +
                              " for the adjustable rate constants, SPECIES@EXPERIMENT or "
                              "SPECIES@shared for a fitted starting concentration, SPECIES for "
                              "all of them, a parameter, or an adjustable constant of the rate "
                              "expressions)");
    for (const int q : which) {
      const std::size_t i = static_cast<std::size_t>(q);
      // Compared by quantity, not by name: after "bound X 0 1", a line for X@a is refused, because
      // the first already covered it.
      if (bound_line[i] != 0)
        refuse_line(b.line, "a second bound for " + b.name + " (the first is on line " +
                                std::to_string(bound_line[i]) + ")");
      // A start value equal to a bound is accepted. Written as a negation, the test would also
      // refuse a NaN.
      if (!(starts[i] >= b.low && starts[i] <= b.high)) {
        char text[200];
        std::snprintf(text, sizeof text, "the start value %g lies outside the bounds [%g, %g]",
                      starts[i], b.low, b.high);
        refuse_line(b.line, b.name + ": " + text);
      }
      bound_line[i] = b.line;
      experiment_set.low[i] = b.low;
      experiment_set.high[i] = b.high;
    }
  }
}
