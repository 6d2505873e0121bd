// experiments_fit.cpp — the global fit's data, its evaluation over the experiments in parallel
// (one integrator each), its bounds, its summary lines and its final simulations.
#include "solver/fit/experiments_fit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "solver/fit/fit_options.h"
#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/simulation.h"

// Lays the experiments end to end in one residual vector: with 6 values in the first and 4 in the
// second, they start at 0 and 6. The entries are appended, so data must come in without
// experiments. They point into experiment_set.experiments, which must not be resized or moved
// while data is in use.
void fit_data_from_experiments(FitData* data) {
  const int adjustable = static_cast<int>(data->adjustable_reactions.size());
  int offset = 0;
  for (const LoadedExperiment& e : experiment_set.experiments) {
    FitExperiment x;
    x.source = &e;
    x.first_residual = offset;
    offset += x.residual_count();
    data->experiments.push_back(x);
  }
  // The order of names is the order of the quantities in k: k1, k2 and so on for the adjustable
  // reactions, then the extras. Labels are added here for the extras alone, yet
  // print_experiments_summary indexes them by quantity, so the reactions' labels must already be
  // in place.
  for (int i = 0; i < adjustable; ++i)
    data->quantity_names.push_back("k" + std::to_string(i + 1));
  for (const ExtraQuantity& q : experiment_set.extras) {
    data->quantity_names.push_back(q.name);
    data->constant_labels.push_back(q.label);
  }
  // The bounds are copied when at least one is finite. Otherwise data's vectors stay as they are,
  // and when they are empty search_map and at_bound treat the quantities as unbounded.
  bool bounded = false;
  for (std::size_t i = 0; i < experiment_set.low.size(); ++i)
    bounded =
        bounded || std::isfinite(experiment_set.low[i]) || std::isfinite(experiment_set.high[i]);
  if (bounded) {
    data->low = experiment_set.low;
    data->high = experiment_set.high;
  }
}

namespace {

// One experiment's model values (its rows x columns) at the quantities k on evaluator part.
int evaluate_experiment(FitEvaluator* part, const FitData& data, const FitExperiment& x,
                        const double* k, double* model) {
  const LoadedExperiment& e = *x.source;
  Vector* state = part->state;
  for (std::size_t i = 0; i < e.initial.size(); ++i)
    state->data[i] = e.initial[i];
  // Fitted starting concentrations overwrite the values just copied, so this loop must come
  // second. The quantity is an index into the whole of k, not into the extras.
  for (const auto& [species, quantity] : e.fitted_initial)
    state->data[species] = k[quantity];
  load_fit_rate_constants(part, data, k, e.temperature, e.density);
  // The integrator only reads the tolerances.
  Vector abstol{static_cast<int>(e.abstol.size()), const_cast<double*>(e.abstol.data())};
  const int columns = x.column_count();
  // The callback stores the observables row by row: with 3 columns, column 1 of row 2 goes to
  // model[7]. Terms may use k as well as the concentrations.
  const int flag = integrate_rows(part, e.start_time, &abstol, e.times, e.start_rows, [&](int r) {
    for (int c = 0; c < columns; ++c) {
      model[r * columns + c] =
          observable_value(e.columns[static_cast<std::size_t>(c)].terms, state->data, k);
    }
  });
  // After a failure the rows not reached become NaN, so no value of an earlier evaluation remains:
  // with 4 rows of 3 columns done, entries 0 to 11 stand and the rest are NaN.
  if (flag != 0) {
    for (int i = part->rows_integrated * columns; i < x.residual_count(); ++i)
      model[i] = NAN;
  }
  return flag;
}

}  // namespace

// Fills the whole model vector and returns 0, or the first nonzero flag in experiment order. The
// tasks can run at the same time because each has its own evaluator part, its own flag and its own
// slice of model starting at first_residual.
int evaluate_experiments(FitEvaluator* evaluator, const FitData& data, const double* k,
                         double* model) {
  const int count = static_cast<int>(data.experiments.size());
  // The parts are kept from one evaluation to the next and rebuilt when the number of experiments
  // changes. They capture their messages whatever the mode of the outer evaluator, so that text
  // from different threads cannot mix.
  if (static_cast<int>(evaluator->parts.size()) != count) {
    evaluator->parts.clear();
    for (int e = 0; e < count; ++e) {
      evaluator->parts.push_back(std::make_unique<FitEvaluator>());
      fit_evaluator_init(evaluator->parts.back().get(), ProbeMessages::kCapture, evaluator->trace);
    }
  }
  // With a step trace the experiments take turns, so that the trace reads in order.
  int threads = evaluator->trace != nullptr ? 1 : nested_thread_count();
  // Threads beyond the number of experiments would have no task: 8 threads for 3 experiments
  // become 3.
  if (threads > count)
    threads = count;
  std::vector<int> flags(static_cast<std::size_t>(count), 0);
  const auto task = [&](int e, int /*worker*/) {
    const FitExperiment& x = data.experiments[static_cast<std::size_t>(e)];
    flags[static_cast<std::size_t>(e)] = evaluate_experiment(
        evaluator->parts[static_cast<std::size_t>(e)].get(), data, x, k, model + x.first_residual);
  };
  if (threads > 1) {
    // The pool is reused across evaluations, which a search makes in large numbers, and replaced
    // when the thread count differs.
    if (evaluator->pool == nullptr || evaluator->pool->threads() != threads)
      evaluator->pool = std::make_unique<WorkerPool>(threads);
    // The flags and messages are read right after this call, so it must not return before the last
    // task has finished.
    evaluator->pool->run(count, task);
  } else {
    for (int e = 0; e < count; ++e)
      task(e, 0);
  }
  // What the integrators said, experiment by experiment, whatever thread ran which.
  int flag = 0;
  evaluator->messages.clear();
  evaluator->rows_integrated = 0;
  for (int e = 0; e < count; ++e) {
    const FitEvaluator& part = *evaluator->parts[static_cast<std::size_t>(e)];
    if (evaluator->message_mode == ProbeMessages::kPrint)
      std::fputs(part.messages.c_str(), stdout);
    else
      evaluator->messages += part.messages;
    evaluator->rows_integrated += part.rows_integrated;
    // Taking the first failure in experiment order, not in order of completion, keeps the result
    // independent of thread timing.
    if (flag == 0)
      flag = flags[static_cast<std::size_t>(e)];
  }
  return flag;
}

// Reads model and writes residuals in the layout set by fit_data_from_experiments, and returns the
// sum of squares. A NaN model value in a cell of nonzero weight makes the sum NaN, so a failed
// integration cannot pass for a good fit.
double experiments_weighted_residuals(const FitData& data, const double* model, double* residuals) {
  double sum = 0.0;
  for (const FitExperiment& x : data.experiments) {
    const LoadedExperiment& e = *x.source;
    const int columns = x.column_count();
    for (int r = 0; r < x.rows(); ++r) {
      const std::size_t row = static_cast<std::size_t>(r);
      for (int c = 0; c < columns; ++c) {
        const MeasuredColumn& column = e.columns[static_cast<std::size_t>(c)];
        const int i = x.first_residual + r * columns + c;
        // The weight is tested instead of simply multiplied in, because NaN times 0 is still NaN
        // and the rows after a failed step hold NaN.
        const double w = column.row_weights[row];
        // A missing cell has weight 0 and adds nothing, whatever the model.
        const double d = w == 0.0 ? 0.0 : (model[i] - column.values[row]) * w;
        residuals[i] = d;
        sum = sum + d * d;
      }
    }
  }
  return sum;
}

// The sum of the squared weighted observations, which is what the sum of squares would be for a
// model that is zero everywhere. Values 3 and 4 with weight 1 give 25.
double experiments_weighted_data_size(const FitData& data) {
  double size = 0.0;
  for (const FitExperiment& x : data.experiments) {
    for (const MeasuredColumn& column : x.source->columns) {
      for (std::size_t r = 0; r < column.values.size(); ++r) {
        const double v = column.values[r] * column.row_weights[r];
        size += v * v;
      }
    }
  }
  return size;
}

// ---- Bounds and lm's search variables ----

namespace {

// The ways to map a quantity to a search variable that may take any real value, so that a step of
// the search cannot carry the quantity outside its bounds.
enum class SearchMap {
  kLog,
  kLinear,
  kAboveLow,
  kBelowHigh,
  kInterval,
  kLogInterval,
  kBelowHighPositive
};

// Picks the map from the kind of quantity and its finite bounds, and hands the bounds back in lo
// and hi. A quantity beyond the end of the bound vectors gets infinite bounds, meaning none. Both
// conversions call this, so they agree on the map as long as the bounds and parameter starts stay
// unchanged during a search.
SearchMap search_map(const FitData& data, int i, double* lo, double* hi) {
  const std::size_t q = static_cast<std::size_t>(i);
  *lo = q < data.low.size() ? data.low[q] : -HUGE_VAL;
  *hi = q < data.high.size() ? data.high[q] : HUGE_VAL;
  // An adjustable constant of the rate expressions that starts above 0 is searched on a log
  // scale, as a rate constant is.
  const bool rate =
      i < static_cast<int>(data.adjustable_reactions.size()) ||
      (data.is_parameter(i) &&
       data.rate_model.parameter_starts[static_cast<std::size_t>(i - data.parameter_first)] > 0.0);
  const bool has_lo = std::isfinite(*lo);
  const bool has_hi = std::isfinite(*hi);
  // A log scale already keeps a rate above 0, so a lower bound of 0 or less adds nothing. Bounds 1
  // to 10 give kLogInterval, 0 to 10 kBelowHighPositive, 1 without an upper bound kAboveLow, and 0
  // without one kLog.
  if (rate) {
    if (has_hi)
      return *lo > 0.0 ? SearchMap::kLogInterval : SearchMap::kBelowHighPositive;
    return *lo > 0.0 ? SearchMap::kAboveLow : SearchMap::kLog;
  }
  if (has_lo && has_hi)
    return SearchMap::kInterval;
  if (has_lo)
    return SearchMap::kAboveLow;
  return has_hi ? SearchMap::kBelowHigh : SearchMap::kLinear;
}

// Maps the real line to 0..1, with 0 going to 0.5. For large arguments of either sign the result
// rounds to exactly 1 or 0, so a quantity can land on its bound.
double logistic(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// v, or the bound it passed by rounding.
double within(double v, double lo, double hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Inverse of logistic. It is infinite at 0 and 1 and NaN outside them, which is how
// check_lm_bounds recognises a start on or beyond a bound.
double logit(double u) {
  return std::log(u / (1.0 - u));
}

}  // namespace

// Inverse of quantity_value. For a non-rate quantity bounded by 0 and 10, the value 2.5 is the
// fraction 0.25 and gives log(1/3), about -1.10.
double FitData::search_variable(int i, double v) const {
  double lo = 0.0, hi = 0.0;
  switch (search_map(*this, i, &lo, &hi)) {
    case SearchMap::kLog:
      return std::log(v);
    case SearchMap::kLinear:
      return v;
    case SearchMap::kAboveLow:
      return std::log(v - lo);
    case SearchMap::kBelowHigh:
      // This map reverses direction: a larger search variable means a smaller quantity, further
      // below the upper bound.
      return std::log(hi - v);
    case SearchMap::kInterval:
      return logit((v - lo) / (hi - lo));
    case SearchMap::kLogInterval:
      // The fraction is taken between the logarithms of the bounds: with bounds 1 and 100, the
      // value 10 lies halfway and gives 0.
      return logit((std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo)));
    case SearchMap::kBelowHighPositive:
      return logit(v / hi);
  }
  return v;
}

double FitData::quantity_value(int i, double x) const {
  double lo = 0.0, hi = 0.0;
  switch (search_map(*this, i, &lo, &hi)) {
    case SearchMap::kLog:
      return std::exp(x);
    case SearchMap::kLinear:
      return x;
    case SearchMap::kAboveLow:
      return lo + std::exp(x);
    case SearchMap::kBelowHigh:
      return hi - std::exp(x);
    case SearchMap::kInterval:
      return within(lo + (hi - lo) * logistic(x), lo, hi);
    case SearchMap::kLogInterval:
      // Going through log and exp can end slightly outside the bounds, hence the clamp. With
      // bounds 1 and 100, x = 0 gives 10 again.
      return within(std::exp(std::log(lo) + (std::log(hi) - std::log(lo)) * logistic(x)), lo, hi);
    case SearchMap::kBelowHighPositive:
      return within(hi * logistic(x), 0.0, hi);
  }
  return x;
}

// Tells whether value lies on a bound to within a millionth of a scale. upper is written only when
// the result is true.
bool FitData::at_bound(int i, double value, double start, bool* upper) const {
  const std::size_t q = static_cast<std::size_t>(i);
  if (q >= low.size())
    return false;
  const double lo = low[q];
  const double hi = high[q];
  // The scale is the width of the interval, or with one bound the larger of the bound's and the
  // start's magnitudes. Bounds 0 and 10 give a tolerance of 1e-5; a lone lower bound 0 with start
  // 5 gives 5e-6.
  double scale = std::isfinite(lo) && std::isfinite(hi) ? hi - lo
                 : std::isfinite(lo)                    ? std::fmax(std::fabs(lo), std::fabs(start))
                                     : std::fmax(std::fabs(hi), std::fabs(start));
  // A lone bound of 0 with a start of 0, or two equal bounds, would leave a scale of 0 and no
  // tolerance.
  if (!(scale > 0.0))
    scale = 1.0;
  if (std::isfinite(lo) && value - lo <= 1e-6 * scale) {
    *upper = false;
    return true;
  }
  if (std::isfinite(hi) && hi - value <= 1e-6 * scale) {
    *upper = true;
    return true;
  }
  return false;
}

// Ends the run when a start has no finite search variable: on a bound, beyond it, or not above 0
// for a quantity searched on a log scale.
void check_lm_bounds(const FitData& data, const std::vector<double>& start) {
  for (std::size_t i = 0; i < start.size(); ++i) {
    const int q = static_cast<int>(i);
    if (std::isfinite(data.search_variable(q, start[i])))
      continue;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tarvo: --fit-method=lm cannot start %s at %g: lm searches a bounded quantity "
                 "inside its bounds; start it inside them or use --fit-method=hooke-jeeves\n",
                 data.quantity_name(q).c_str(), start[i]);
    throw FatalExit{1};
  }
}

// Lists the starts of the extras alone, in the order in which their names follow those of the rate
// constants.
std::vector<double> experiment_quantity_starts() {
  std::vector<double> starts;
  for (const ExtraQuantity& q : experiment_set.extras)
    starts.push_back(q.start);
  return starts;
}

std::vector<AtBound> quantities_at_bound(const FitData& data, const std::vector<double>& start,
                                         const std::vector<double>& k) {
  std::vector<AtBound> found;
  for (std::size_t i = 0; i < k.size(); ++i) {
    bool upper = false;
    if (data.at_bound(static_cast<int>(i), k[i], start[i], &upper))
      found.push_back(AtBound{static_cast<int>(i), upper});
  }
  return found;
}

// Takes the residuals of the whole fit, not a slice, and picks out this experiment's by
// first_residual. Cells of weight 0 are left out of the count of values.
ExperimentFit experiment_sums(const FitExperiment& x, const std::vector<double>& residuals) {
  ExperimentFit fit;
  const int columns = x.column_count();
  for (int r = 0; r < x.rows(); ++r) {
    for (int c = 0; c < columns; ++c) {
      const double d = residuals[static_cast<std::size_t>(x.first_residual + r * columns + c)];
      fit.sum_of_squares = fit.sum_of_squares + d * d;
      const MeasuredColumn& column = x.source->columns[static_cast<std::size_t>(c)];
      fit.values += column.row_weights[static_cast<std::size_t>(r)] != 0.0 ? 1 : 0;
    }
  }
  return fit;
}

// Evaluates the model once more at k with an evaluator of its own, so the search's evaluator and
// its messages are untouched. What the integrators say here is captured and dropped.
std::vector<ExperimentFit> fit_per_experiment(const FitData& data, const std::vector<double>& k) {
  std::vector<double> model(static_cast<std::size_t>(data.residual_count()));
  std::vector<double> residuals(model.size());
  FitEvaluator evaluator;
  fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
  const int flag = evaluate_model(&evaluator, data, k.data(), model.data());
  experiments_weighted_residuals(data, model.data(), residuals.data());
  std::vector<ExperimentFit> fits;
  for (const FitExperiment& x : data.experiments) {
    ExperimentFit fit = experiment_sums(x, residuals);
    // There is one flag for the whole evaluation, so a failure in one experiment marks them all as
    // not integrated and turns their sums into NaN. The counts of values remain valid.
    fit.integrated = flag == 0;
    if (flag != 0)
      fit.sum_of_squares = NAN;
    fits.push_back(fit);
  }
  return fits;
}

void print_experiments_summary(std::FILE* stream, const FitData& data,
                               const std::vector<double>& start, const std::vector<double>& k) {
  const std::vector<ExperimentFit> fits = fit_per_experiment(data, k);
  for (std::size_t e = 0; e < fits.size(); ++e) {
    const LoadedExperiment& x = *data.experiments[e].source;
    std::fprintf(stream, "   experiment %-13s sum of squares %.6e (%d values), output %s\n",
                 x.name.c_str(), fits[e].sum_of_squares, fits[e].values, x.output_file.c_str());
  }
  // The fitted quantities the new model does not list: starting concentrations, parameters.
  for (std::size_t i = data.adjustable_reactions.size(); i < k.size(); ++i) {
    std::fprintf(stream, "   fitted %-17s %.6e (%s)\n",
                 data.quantity_name(static_cast<int>(i)).c_str(), k[i],
                 data.constant_labels[i].c_str());
  }
  for (const AtBound& b : quantities_at_bound(data, start, k)) {
    const std::size_t i = static_cast<std::size_t>(b.quantity);
    std::fprintf(stream, "   at a bound               %s = %.6e (its %s bound)\n",
                 data.quantity_name(b.quantity).c_str(), k[i], b.upper ? "upper" : "lower");
  }
  std::fflush(stream);
}

// Runs the experiments one after another through the shared problem record, since run_simulation
// takes neither tolerances nor a file name. The tolerances and the output file name are saved
// first and set again at the end.
void run_experiment_simulations(const std::vector<double>& k) {
  experiment_set.fitted = k;
  const std::string output_file_name = problem.output_file_name;
  const std::vector<double> abstol(problem.abstol->data,
                                   problem.abstol->data + problem.abstol->length);
  std::string failed_file;
  Vector* y = problem.initial_state;
  // An experiment at its own temperature or density runs with the rate constants computed there
  // (the adjustable constants of the expressions are the last fitted quantities).
  const RateModel model = build_rate_model();
  // The parameters are the tail of k: with 7 quantities and 2 parameters they start at k[5]. k
  // must hold at least as many values as there are parameters.
  const double* parameters = k.data() + (k.size() - model.parameter_starts.size());
  for (const LoadedExperiment& e : experiment_set.experiments) {
    const bool own_conditions = e.temperature > 0.0 || e.density > 0.0;
    if (own_conditions)
      set_rate_model_records(model, parameters, e.temperature, e.density);
    for (std::size_t i = 0; i < e.initial.size(); ++i) {
      y->data[i] = e.initial[i];
      problem.abstol->data[i] = e.abstol[i];
    }
    for (const auto& [species, quantity] : e.fitted_initial)
      y->data[species] = k[static_cast<std::size_t>(quantity)];
    // Must follow both loops above, so that the species list gets the fitted starting
    // concentrations too.
    set_concentrations(problem.species_list, y);
    std::printf(" Simulation of experiment %s into %s\n", e.name.c_str(), e.output_file.c_str());
    problem.output_file_name = e.output_file;
    // These two flags are set again for each experiment because each run writes an output file of
    // its own.
    problem.results_header_pending = true;
    problem.results_finished = false;
    run_simulation(e.point_count, e.output_interval, e.start_time, y);
    // The first file that fails is remembered and the remaining experiments still run.
    if (problem.results_write_error != 0 && failed_file.empty())
      failed_file = e.output_file;
    // An experiment without conditions of its own loads no rate constants, so they are set back
    // here; otherwise it would run with those of the experiment before it.
    if (own_conditions)
      set_rate_model_records(model, parameters, 0.0, 0.0);
  }
  // The run's end names the first output file that could not be written.
  problem.output_file_name = failed_file.empty() ? output_file_name : failed_file;
  for (std::size_t i = 0; i < abstol.size(); ++i)
    problem.abstol->data[i] = abstol[i];
}
