// rate_model.h — the rate constants of an extended mechanism kept as compiled data, so that a fit
// can compute them again from new values of its adjustable constants ("const NAME = VALUE *")
// and, in a global fit, at each experiment's own temperature and density. The programs run once
// per fit evaluation, before the integration; nothing here runs while integrating.
#ifndef TARVO_RATE_MODEL_H
#define TARVO_RATE_MODEL_H

#include <string>
#include <vector>

#include "solver/input/rate_program.h"

struct RateModel {
  struct Item {
    RateProgram program;
    double temperature = 0.0;  // the conditions it was read at
    double density = 0.0;
    int target = -1;  // a constant: its place among the adjustable ones (-1: none); a reaction:
                      // its index in the reaction list
  };
  std::vector<Item> constants;  // every named constant, file order (slot kFirstConstantSlot + i)
  // The reactions whose rate constant depends on T, M or an adjustable constant, and whose own
  // constant is not marked adjustable (the fit sets that one itself).
  std::vector<Item> reactions;
  std::vector<std::string> parameter_names;  // the adjustable constants, file order
  std::vector<double> parameter_starts;      // their values as read
  std::vector<int> parameter_lines;          // their lines in the mechanism file
  int parameter_count() const { return static_cast<int>(parameter_names.size()); }
};

// The model of the program's mechanism (mechanism_extras and reaction_list); empty for a
// mechanism of the plain language.
RateModel build_rate_model();

// Computes the rate constants of model.reactions into rate_constants (indexed by reaction) from
// parameters (parameter_count values), at the temperature and density given, or, where one is 0,
// at the conditions each expression was read at. With the values as read this reproduces the
// constants of the reader bit for bit. slots and stack are scratch space.
void evaluate_rate_model(const RateModel& model, const double* parameters, double temperature,
                         double density, std::vector<double>* slots, std::vector<double>* stack,
                         double* rate_constants);

// The same into the Reaction records, and the parameters' values into mechanism_extras.constants
// (so that what is listed and simulated after a fit follows the fitted values).
void set_rate_model_records(const RateModel& model, const double* parameters, double temperature,
                            double density);

// Why the mechanism cannot be run at an experiment's own temperature (temperature true) or
// density: a plain-language mechanism, a fixed concentration or an adjustable reaction's rate
// constant that depends on it. Empty when it can.
std::string rate_model_condition_problem(bool temperature, bool density);

#endif
