// rate_model.cpp — the compiled rate constants of an extended mechanism and their evaluation for
// the fit.
#include "solver/input/rate_model.h"

#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/rate_expression.h"

// Gathers the compiled rate programs of an extended mechanism into a model and reruns them for
// given parameters, temperature and density. build_rate_model copies the programs from the
// mechanism's records, and evaluate_rate_model fills a slot array with the conditions and the
// named constants before it computes the reactions that use them. set_rate_model_records writes
// such results back into the shared reaction list and constants. A mechanism that is not extended
// gives an empty model.
RateModel build_rate_model() {
  RateModel model;
  if (!mechanism_extras.extended)
    return model;
  for (std::size_t c = 0; c < mechanism_extras.named_constants.size(); ++c) {
    const NamedConstant& named = mechanism_extras.named_constants[c];
    RateModel::Item item{named.program, named.temperature, named.density, -1};
    if (named.adjustable) {
      // The target is taken before the three lists grow, so it is the index of this constant's
      // entry in each of them.
      item.target = model.parameter_count();
      model.parameter_names.push_back(mechanism_extras.constants[c].first);
      model.parameter_starts.push_back(mechanism_extras.constants[c].second);
      model.parameter_lines.push_back(named.line);
    }
    model.constants.push_back(std::move(item));
  }
  int index = 0;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node), ++index) {
    const auto* r = static_cast<const Reaction*>(node->element);
    // Reactions whose rate depends on nothing that can change, and those that are fitted directly,
    // stay out of the model; evaluate_rate_model leaves their entries as they were.
    if (r->terms == nullptr || r->terms->rate_depends == 0 || r->adjustable_index > 0)
      continue;
    model.reactions.push_back(RateModel::Item{r->terms->rate_program, r->terms->rate_temperature,
                                              r->terms->rate_density, index});
  }
  return model;
}

namespace {

void set_conditions(const RateModel::Item& item, double temperature, double density,
                    double* slots) {
  // A value that is not positive, NaN included, means that the item keeps its own condition.
  slots[kTemperatureSlot] = temperature > 0.0 ? temperature : item.temperature;
  slots[kDensitySlot] = density > 0.0 ? density : item.density;
}

}  // namespace

void evaluate_rate_model(const RateModel& model, const double* parameters, double temperature,
                         double density, std::vector<double>* slots, std::vector<double>* stack,
                         double* rate_constants) {
  slots->assign(kFirstConstantSlot + model.constants.size(), 0.0);
  double* s = slots->data();
  // Constants are computed in file order, each into its slot before the next one runs. A program
  // reading a constant further down would see the 0.0 set above.
  for (std::size_t c = 0; c < model.constants.size(); ++c) {
    const RateModel::Item& item = model.constants[c];
    if (item.target >= 0) {
      // An adjustable constant takes the fit's value, and its own program is not run.
      s[kFirstConstantSlot + c] = parameters[item.target];
      continue;
    }
    set_conditions(item, temperature, density, s);
    s[kFirstConstantSlot + c] = run_rate_program(item.program, s, stack);
  }
  for (const RateModel::Item& item : model.reactions) {
    set_conditions(item, temperature, density, s);
    rate_constants[item.target] = run_rate_program(item.program, s, stack);
  }
}

void set_rate_model_records(const RateModel& model, const double* parameters, double temperature,
                            double density) {
  std::vector<double> constants(static_cast<std::size_t>(problem.reaction_count), 0.0);
  std::vector<double> slots;
  std::vector<double> stack;
  evaluate_rate_model(model, parameters, temperature, density, &slots, &stack, constants.data());
  std::size_t next = 0;
  int index = 0;
  for (ListNode* node = list_next(problem.reaction_list, nullptr);
       node != nullptr && next < model.reactions.size();
       node = list_next(problem.reaction_list, node), ++index) {
    // Both sequences ascend by reaction index, so one pass pairs them. With targets 1 and 4,
    // reactions 0, 2 and 3 are passed over, and the loop ends once 4 is written.
    if (model.reactions[next].target != index)
      continue;
    static_cast<Reaction*>(node->element)->rate_constant =
        constants[static_cast<std::size_t>(index)];
    ++next;
  }
  // The fitted values replace the stored ones, so a model built after this starts from them.
  for (std::size_t c = 0; c < model.constants.size(); ++c) {
    if (model.constants[c].target >= 0)
      mechanism_extras.constants[c].second = parameters[model.constants[c].target];
  }
}

std::string rate_model_condition_problem(bool temperature, bool density) {
  const char* what = temperature ? "temperature" : "density";
  const char* symbol = temperature ? "T" : "M";
  if (!mechanism_extras.extended)
    return std::string("an experiment's own ") + what +
           " needs a mechanism in the extended language, whose rate expressions use " + symbol;
  const unsigned bits =
      (temperature ? kDependsOnTemperature : 0u) | (density ? kDependsOnDensity : 0u);
  for (const FixedSpecies& fixed : mechanism_extras.fixed) {
    if ((fixed.depends & bits) != 0)
      return "the concentration of the fixed species " + fixed.name + " (mechanism line " +
             std::to_string(fixed.line) + ") depends on " + symbol +
             ", and a fixed concentration is not computed again for each experiment";
  }
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    const auto* r = static_cast<const Reaction*>(node->element);
    // build_rate_model leaves a directly fitted reaction out of the model, so its constant would
    // not follow an experiment's conditions.
    if (r->terms != nullptr && r->adjustable_index > 0 && (r->terms->rate_depends & bits) != 0)
      return "the rate constant of the reaction on mechanism line " +
             std::to_string(r->terms->line) + " is marked adjustable and depends on " + symbol +
             ": one fitted value cannot stand for every " + what +
             "; mark named constants adjustable instead (const NAME = VALUE *)";
  }
  // An empty text tells the caller that nothing stands in the way.
  return std::string();
}
