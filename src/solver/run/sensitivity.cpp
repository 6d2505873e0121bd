// sensitivity.cpp — the kinetics integrator's forward sensitivities to rate constants, and the
// normalised coefficients of --sensitivities=FILE with their ranked summary.
#include "solver/run/sensitivity.h"

#include <cmath>
#include <new>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/output_files.h"
#include "solver/run/simulation.h"
#include "solver/run/whole_file.h"
#include "zarn/sens/zarnsens.h"
#include "zarn/zarn.h"

// Integrates the mechanism together with the derivatives of its concentrations with respect to the
// rate constants, then turns those derivatives into normalised coefficients. write_sensitivities
// drives the path: compute_sensitivity_table fills a table, write_sensitivity_table puts it on
// disk, and the ranked summary is printed from the same table once the file is written. The table,
// species names and reaction texts share index order, since they are all built by walking the
// lists in problem. The last result is kept at file scope and cleared at the start of each call.
// Attaching the sensitivities is a separate step that must come between creating an integrator and
// its first Zarn call.
std::string sensitivities_file_name;

SensitivityVectors::SensitivityVectors(int count, int n) {
  for (int j = 0; j < count; j++) {
    Vector* v = VecCreate(n, nullptr);
    if (v == nullptr)
      throw std::bad_alloc();
    // Sensitivities start at zero because the initial concentrations do not depend on the rate
    // constants.
    VecFill(0.0, v);
    vectors_.push_back(v);
  }
}

SensitivityVectors::~SensitivityVectors() {
  for (Vector* v : vectors_)
    VecDestroy(v);
}

int attach_rate_constant_sensitivities(void* zarn_mem, KineticsSensitivities* sens,
                                       SensitivityVectors* yS, int error_control) {
  std::vector<double> sizes;
  // One scale per sensitivity, in the order of sens->reactions. The species' absolute tolerances
  // are divided by it, so a constant that is zero, infinite or NaN is replaced by 1 to keep those
  // tolerances usable.
  for (int r : sens->reactions) {
    const double k = sens->context->rate_constants[static_cast<std::size_t>(r)];
    sizes.push_back(k != 0.0 && std::isfinite(k) ? k : 1.0);
  }
  kinetics_prepare_sensitivities(sens);
  SensOptions options;
  options.error_control = error_control;
  options.pbar = sizes.data();
  // Only the Krylov solver has a tolerance of its own that the scaling must respect.
  options.scale_solves = problem.linear_solver == LinearSolverKind::kGmres ? 1 : 0;
  // The correctors of a step in lanes, one pass over the reactions for all of them; neither the
  // right-hand sides nor the direct solvers read f at the corrected solution.
  if (kinetics_sensitivities_in_lanes(sens)) {
    options.fS_lanes = kinetics_sensitivity_rhs_lanes;
    options.rhs_uses_ydot = 0;
  }
  return ZarnSensInit(zarn_mem, yS->count(), kinetics_sensitivity_rhs, sens, yS->data(), &options);
}

void check_sensitivities_file() {
  if (!sensitivities_file_name.empty())
    check_whole_file_writable("sensitivities", sensitivities_file_name);
}

void check_sensitivities_name(const char* problem_file_name, const std::string& plot_file_name,
                              const std::string& report_file_name) {
  refuse_run_file_name("sensitivities", sensitivities_file_name, problem_file_name, plot_file_name,
                       report_file_name);
}

namespace {

// The reactions' texts in mechanism order.
std::vector<std::string> reaction_texts() {
  std::vector<std::string> texts;
  // A text's position here is the zero-based reaction index used by the table's columns and by
  // Ranked::reaction.
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    texts.push_back(reaction_text(static_cast<const Reaction*>(node->element)));
  }
  return texts;
}

// The names of a side of a reaction in the order of the text (the lists hold them reversed).
std::string side_text(List names) {
  // Collects the names first and joins them backwards: a list holding B, A gives "A + B". An empty
  // list gives an empty string, so a reaction without reactants reads " --> C".
  std::vector<std::string> words;
  for (ListNode* node = list_next(names, nullptr); node != nullptr; node = list_next(names, node))
    words.emplace_back(static_cast<const char*>(node->element));
  std::string text;
  for (auto word = words.rbegin(); word != words.rend(); ++word)
    text += (text.empty() ? "" : " + ") + *word;
  return text;
}

// Fills row `at` of table from the state y and sensitivities yS (one per reaction).
void record_coefficients(SensitivityTable* table, const std::vector<double>& k, const Vector* y,
                         const SensitivityVectors& yS) {
  const double* atol = problem.abstol->data;
  for (int i = 0; i < table->species; i++) {
    const double c = y->data[i];
    table->concentrations.push_back(c);
    // The negated comparison also catches a NaN concentration, which a plain less-than would let
    // through. The test for 0 is needed when the tolerance itself is 0, as the division by c below
    // would otherwise be by zero.
    const bool below = !(std::fabs(c) >= atol[i]) || c == 0.0;
    for (int r = 0; r < table->reactions; r++) {
      const double s = yS[static_cast<std::size_t>(r)]->data[i];
      // For example, k = 2, s = 0.5 and c = 4 give 2*0.5/4 = 0.25: a 1% rise in k raises the
      // concentration by about 0.25%.
      table->coefficients.push_back(below ? NAN : k[static_cast<std::size_t>(r)] * s / c);
    }
  }
}

}  // namespace

std::string reaction_text(const Reaction* r) {
  return side_text(r->reactants) + " --> " + side_text(r->products);
}

SensitivityTable compute_sensitivity_table(int n, double dt, double t0) {
  SensitivityTable table;
  table.species = problem.species_count;
  table.reactions = problem.reaction_count;
  KineticsContext context;
  kinetics_context_init(&context, false);
  KineticsSensitivities sens;
  sens.context = &context;
  for (int r = 0; r < table.reactions; r++)
    sens.reactions.push_back(r);
  Vector* y = VecCreate(table.species, nullptr);
  if (y == nullptr)
    throw std::bad_alloc();
  int species = 0;
  // List order fixes the species index for y, the tolerances and the table's rows, so the list
  // must hold exactly species_count entries.
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    y->data[species++] = static_cast<const Species*>(node->element)->initial_concentration;
  }
  // The integrator gets copies of the option arrays, so the counters it writes back, such as the
  // step count read below, leave those of the main run in problem untouched.
  int iopt[kOptionCount];
  double ropt[kOptionCount];
  for (int i = 0; i < kOptionCount; i++) {
    iopt[i] = problem.iopt[i];
    ropt[i] = problem.ropt[i];
  }
  SensitivityVectors yS(table.reactions, table.species);
  // Must be alive when the integrator is created: that is when messages are directed to standard
  // error and the trace is left unattached.
  const QuietKineticsIntegrators quiet;
  void* mem = nullptr;
  // Creation throws FatalExit when the integrator cannot be made. y is a raw Vector without an
  // owner, so it is released here before the exception goes on.
  try {
    mem = create_kinetics_integrator(t0, y, &context,
                                     IntegratorChannel{iopt, ropt, nullptr, nullptr});
  } catch (...) {
    VecDestroy(y);
    throw;
  }
  // With no reactions there is nothing to attach, and the run goes on as a plain integration that
  // records concentrations only.
  if (table.reactions > 0 &&
      attach_rate_constant_sensitivities(mem, &sens, &yS, SENS_ERRCON_FULL) != 0) {
    ZarnRelease(mem);
    VecDestroy(y);
    std::fprintf(stderr, "tarvo: the sensitivities could not be set up\n");
    throw FatalExit{1};
  }
  table.times.push_back(t0);
  // The row at t0 comes before any step, while the sensitivities are still zero.
  record_coefficients(&table, context.rate_constants, y, yS);
  double t = t0;
  double tout = t0 + dt;
  for (int step = 1; step <= n; step++) {
    // Each pass integrates to the next grid time and then fetches the sensitivities at the time
    // reached; they are fetched only if the integration succeeded. On failure no row is added, so
    // the table ends at the last good time and is marked incomplete.
    const int flag = Zarn(mem, tout, y, &t, NORMAL);
    if (flag != 0 || (table.reactions > 0 && ZarnSensGet(mem, t, yS.data()) != 0)) {
      table.complete = false;
      break;
    }
    table.times.push_back(t);
    record_coefficients(&table, context.rate_constants, y, yS);
    // Adding dt repeatedly can round differently from t0 + step*dt; the sum is used so that the
    // times agree with the simulation's grid.
    tout = tout + dt;
  }
  table.steps = iopt[STEPS];
  SensCounters counters;
  // When the module reports no counters, the table's fields keep their initial 0.
  if (ZarnSensGetCounters(mem, &counters) == SENS_OK) {
    table.sensitivity_rhs = counters.rhs_evals;
    table.corrector_failures = counters.conv_failures;
    table.error_failures = counters.error_failures;
  }
  // The integrator goes first, because it works with y, yS, sens and context; the last three are
  // locals that live until the return.
  ZarnRelease(mem);
  VecDestroy(y);
  return table;
}

bool write_sensitivity_table(const std::string& file_name, const SensitivityTable& table) {
  WholeFile file("sensitivities", file_name);
  std::FILE* out = file.stream();
  if (out != nullptr) {
    const std::vector<std::string> names = species_names(problem.species_list);
    std::fprintf(out, "time,species,reaction,coefficient\n");
    for (std::size_t t = 0; t < table.times.size(); t++) {
      for (int i = 0; i < table.species; i++) {
        const char* name = names[static_cast<std::size_t>(i)].c_str();
        for (int r = 0; r < table.reactions; r++) {
          const double c = table.at(t, i, r);
          // A NaN becomes an empty last field, as in "0.1,A,1,", so the row count stays times x
          // species x reactions.
          if (std::isnan(c))
            std::fprintf(out, "%.10g,%s,%d,\n", table.times[t], name, r + 1);
          else
            std::fprintf(out, "%.10g,%s,%d,%.6e\n", table.times[t], name, r + 1, c);
        }
      }
    }
  }
  return file.commit();
}

namespace {

// A candidate for the ranking. A reaction of -1 marks an entry with no usable coefficient, or one
// already picked.
struct Ranked {
  int reaction;
  double size;
  double time;
};

// The three largest |coefficient| of one species, the first of equal ones kept in front.
std::vector<Ranked> top_three(std::vector<Ranked> all) {
  std::vector<Ranked> top;
  for (int pick = 0; pick < 3; pick++) {
    int best = -1;
    for (std::size_t c = 0; c < all.size(); c++) {
      if (all[c].reaction >= 0 &&
          (best < 0 || all[c].size > all[static_cast<std::size_t>(best)].size))
        best = static_cast<int>(c);
    }
    if (best < 0)
      break;
    top.push_back(all[static_cast<std::size_t>(best)]);
    all[static_cast<std::size_t>(best)].reaction = -1;
  }
  return top;
}

// Each item starts with its own space or comma, so the caller's text ends at the colon. Reactions
// are printed from 1, but index texts from 0.
void print_ranked(std::FILE* stream, const std::vector<Ranked>& ranked,
                  const std::vector<std::string>& texts, bool with_time) {
  for (std::size_t n = 0; n < ranked.size(); n++) {
    const Ranked& x = ranked[n];
    std::fprintf(stream, "%s reaction %d (%s) %.3g", n == 0 ? "" : ",", x.reaction + 1,
                 texts[static_cast<std::size_t>(x.reaction)].c_str(), x.size);
    if (with_time)
      std::fprintf(stream, " at t=%g", x.time);
  }
}

}  // namespace

void print_sensitivity_summary(std::FILE* stream, const SensitivityTable& table) {
  const std::vector<std::string> names = species_names(problem.species_list);
  const std::vector<std::string> texts = reaction_texts();
  const std::size_t last = table.times.empty() ? 0 : table.times.size() - 1;
  std::fprintf(
      stream, "Sensitivities |d ln y / d ln k|, the three largest per species (end time t=%g%s):\n",
      table.times.empty() ? 0.0 : table.times[last],
      table.complete ? "" : ", where the integration stopped");
  for (int i = 0; i < table.species; i++) {
    std::vector<Ranked> at_end, over_run;
    bool any = false;
    for (int r = 0; r < table.reactions; r++) {
      const double end = table.at(last, i, r);
      at_end.push_back({std::isnan(end) ? -1 : r, std::fabs(end), table.times[last]});
      Ranked best{-1, 0.0, 0.0};
      for (std::size_t t = 0; t < table.times.size(); t++) {
        const double c = table.at(t, i, r);
        // The strict comparison keeps the earliest time at which the largest size is reached. A
        // reaction with no usable value stays at -1, which top_three skips.
        if (!std::isnan(c) && (best.reaction < 0 || std::fabs(c) > best.size))
          best = {r, std::fabs(c), table.times[t]};
      }
      any = any || best.reaction >= 0;
      over_run.push_back(best);
    }
    std::fprintf(stream, "  %s\n    at the end:", names[static_cast<std::size_t>(i)].c_str());
    // The empty case is tested first because the next test reads reaction 0. That one reaction can
    // stand for the species, since the tolerance test in record_coefficients applies to all its
    // reactions at once.
    if (table.reactions == 0)
      std::fprintf(stream, " no reactions");
    else if (std::isnan(table.at(last, i, 0)))
      std::fprintf(stream, " below its absolute tolerance: no normalised coefficient");
    else
      print_ranked(stream, top_three(at_end), texts, false);
    std::fprintf(stream, "\n    over the run:");
    if (!any)
      std::fprintf(stream, " below its absolute tolerance throughout: no normalised coefficient");
    else
      print_ranked(stream, top_three(over_run), texts, true);
    std::fprintf(stream, "\n");
  }
  std::fprintf(stream,
               "  (%ld steps, %ld sensitivity right-hand sides, %ld sensitivity corrector "
               "failures, %ld error-test failures caused by the sensitivities)\n",
               table.steps, table.sensitivity_rhs, table.corrector_failures, table.error_failures);
}

namespace {
// Callers of last_sensitivities hold a reference to this object, so what they see changes with the
// next write_sensitivities call.
SensitivityResult last_result;
}  // namespace

const SensitivityResult& last_sensitivities() {
  return last_result;
}

bool write_sensitivities(int n, double dt, double t0) {
  // Cleared before the file name is tested, so a run without a sensitivities file does not show
  // the table of an earlier one.
  last_result = SensitivityResult{};
  if (sensitivities_file_name.empty())
    return true;
  std::fflush(stdout);
  last_result.table = compute_sensitivity_table(n, dt, t0);
  last_result.species = species_names(problem.species_list);
  last_result.reactions = reaction_texts();
  const SensitivityTable& table = last_result.table;
  // A partial table is still written and summarised; the failure is passed on through problem, not
  // through the return value, which tells only whether the file was written.
  if (!table.complete)
    problem.integration_failed = true;
  const bool written = write_sensitivity_table(sensitivities_file_name, table);
  if (written)
    print_sensitivity_summary(stderr, table);
  return written;
}
