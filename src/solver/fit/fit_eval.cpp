// fit_eval.cpp — the fit's model evaluation on evaluator-owned state, and the thread runner.
#include "solver/fit/fit_eval.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "solver/fit/fit_options.h"
#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/run/output_files.h"
#include "solver/run/sensitivity.h"
#include "solver/run/simulation.h"
#include "zarn/sens/zarnsens.h"
#include "zarn/zarn.h"

int FitData::rows() const {
  if (!global())
    return static_cast<int>(times.size());
  int count = 0;
  for (const FitExperiment& e : experiments)
    count += e.rows();
  return count;
}

// Columns of weight 0 are counted too, so this is the length of the model and residual arrays: 10
// times and 3 columns give 30. Experiments may differ in shape, so a global fit adds up their own
// counts.
int FitData::residual_count() const {
  if (!global())
    return rows() * column_count();
  int count = 0;
  for (const FitExperiment& e : experiments)
    count += e.residual_count();
  return count;
}

// Unlike residual_count(), this leaves out values of weight 0. A global fit has a weight per row,
// so it has to look at single values instead of whole columns.
int FitData::fitted_value_count() const {
  if (!global())
    return rows() * weighted_column_count();
  int count = 0;
  for (const FitExperiment& e : experiments) {
    for (const MeasuredColumn& column : e.source->columns)
      for (const double w : column.row_weights)
        count += w != 0.0 ? 1 : 0;
  }
  return count;
}

// The position counts from 0 and the fallback name from 1, so position 0 without a stored name is
// k1.
std::string FitData::quantity_name(int i) const {
  if (i < static_cast<int>(quantity_names.size()))
    return quantity_names[static_cast<std::size_t>(i)];
  return "k" + std::to_string(i + 1);
}

// The limits themselves are allowed. With no limits stored the loop does not run and no point is
// outside.
bool FitData::outside_bounds(const double* k) const {
  for (std::size_t i = 0; i < low.size(); ++i) {
    if (k[i] < low[i] || k[i] > high[i])
      return true;
  }
  return false;
}

// In a global fit a column counts once if at least one of its rows has a nonzero weight. Columns
// are counted per experiment, so one species measured in two experiments counts twice.
int FitData::weighted_column_count() const {
  if (global()) {
    int weighted = 0;
    for (const FitExperiment& e : experiments) {
      for (const MeasuredColumn& column : e.source->columns) {
        bool any = false;
        for (const double w : column.row_weights)
          any = any || w != 0.0;
        weighted += any ? 1 : 0;
      }
    }
    return weighted;
  }
  int count = 0;
  for (const FitColumn& column : columns)
    count += column.weight != 0.0 ? 1 : 0;
  return count;
}

// Fills the description of the fit in a fixed order: measurements, reactions, initial
// concentrations, experiments, then the constants of the rate expressions. The order in which
// quantities are appended is their order in the vector k that the evaluations read.
void fit_data_from_problem(FitData* data) {
  *data = FitData{};
  data->start_time = problem.start_time;
  const ObservationColumn* time_column = nullptr;
  const bool global = experiments_given();
  const SpeciesNameIndex species_by_name(problem.species_list);
  // A global fit starts from a null node and skips this loop.
  for (ListNode* node = global ? nullptr : list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node)) {
    const auto* column = static_cast<const ObservationColumn*>(node->element);
    // The first TIME column gives the times; a further one is skipped and is not taken for a
    // species.
    if (column->name == "TIME") {
      if (time_column == nullptr)
        time_column = column;
      continue;
    }
    FitColumn fit_column;
    fit_column.name = column->name;
    const Species* species = species_by_name.find(column->name.c_str());
    // A name outside the species list ends the run with its message, as species_index_of does.
    fit_column.species = species != nullptr
                             ? species->index - 1
                             : species_index_of(problem.species_list, column->name.c_str()) - 1;
    fit_column.weight = column->weight;
    // Only a pointer is kept, so the observation column must outlive the fit data.
    fit_column.values = &column->values;
    fit_column.source = column;
    data->columns.push_back(fit_column);
  }
  // Only the first observation_count times are copied, so the column must hold at least that many.
  if (time_column != nullptr) {
    data->times.assign(time_column->values.begin(),
                       time_column->values.begin() + problem.observation_count);
  }
  // reaction counts all reactions from 0 while adjustable counts only the fitted ones, so
  // adjustable_reactions maps a position in k to a reaction.
  int reaction = 0;
  int adjustable = 0;
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node), ++reaction) {
    const auto* r = static_cast<const Reaction*>(node->element);
    // Constants that are not fitted are stored too, because each evaluation starts from this full
    // list.
    data->rate_constants.push_back(r->rate_constant);
    if (r->adjustable_index > 0 && adjustable < problem.adjustable_count) {
      data->adjustable_reactions.push_back(reaction);
      data->constant_labels.push_back("reaction " + std::to_string(reaction + 1) + ": " +
                                      reaction_text(r));
      ++adjustable;
    }
  }
  // The list order is kept, since evaluate_model copies these values into the state by position.
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    data->initial_concentrations.push_back(
        static_cast<const Species*>(node->element)->initial_concentration);
  }
  if (global)
    fit_data_from_experiments(data);
  // The adjustable constants of the rate expressions, after every other fitted quantity.
  RateModel model = build_rate_model();
  // An experiment with a temperature or density needs the rate model even when it has no constants
  // to fit.
  bool conditions = false;
  for (const FitExperiment& x : data->experiments)
    conditions = conditions || x.source->temperature > 0.0 || x.source->density > 0.0;
  if (model.parameter_count() == 0 && !conditions)
    return;
  // A plain fit has no stored names so far. The k names must be filled in before the parameters
  // are appended, or the first parameter's name would land at position 0 and be taken for k1.
  if (data->quantity_names.empty()) {
    for (int i = 0; i < adjustable; ++i)
      data->quantity_names.push_back("k" + std::to_string(i + 1));
  }
  // With three quantities before them, the parameters start at k[3].
  data->parameter_first = static_cast<int>(data->quantity_names.size());
  for (int j = 0; j < model.parameter_count(); ++j) {
    const std::size_t q = static_cast<std::size_t>(j);
    data->quantity_names.push_back(model.parameter_names[q]);
    data->constant_labels.push_back("constant " + model.parameter_names[q] +
                                    " of the rate expressions (mechanism line " +
                                    std::to_string(model.parameter_lines[q]) + ")");
  }
  data->rate_model = std::move(model);
  data->rate_model_active = true;
}

// Builds the constants in layers: the stored values, then what the rate model computes, then the
// fitted constants, which must come last to override both. The slots and stack belong to the
// evaluator, so evaluators in different threads do not share them.
void load_fit_rate_constants(FitEvaluator* evaluator, const FitData& data, const double* k,
                             double temperature, double density) {
  std::vector<double>& constants = evaluator->context.rate_constants;
  // The full copy also removes what an earlier evaluation left behind.
  constants = data.rate_constants;
  if (data.rate_model_active)
    evaluate_rate_model(data.rate_model, k + data.parameter_first, temperature, density,
                        &evaluator->rate_slots, &evaluator->rate_stack, constants.data());
  // With adjustable reactions 1 and 4, k[0] goes to constant 1 and k[1] to constant 4.
  for (std::size_t i = 0; i < data.adjustable_reactions.size(); ++i)
    constants[static_cast<std::size_t>(data.adjustable_reactions[i])] = k[i];
}

FitEvaluator::~FitEvaluator() {
  if (state != nullptr)  // its creation may have failed
    VecDestroy(state);
}

// May be called again on the same evaluator: the state vector is created only once, while the
// options, message mode and trace are set anew.
void fit_evaluator_init(FitEvaluator* evaluator, ProbeMessages mode, std::FILE* trace) {
  kinetics_context_init(&evaluator->context, false);
  if (evaluator->state == nullptr) {
    evaluator->state = VecCreate(problem.species_count, nullptr);
    if (evaluator->state == nullptr)
      fail_silently("out of memory for the state of %d species", problem.species_count);
  }
  // Each evaluator gets its own copy of the option arrays, because the integrator is handed
  // pointers to them and several evaluators can run at once.
  for (int i = 0; i < kOptionCount; ++i) {
    evaluator->iopt[i] = problem.iopt[i];
    evaluator->ropt[i] = problem.ropt[i];
  }
  evaluator->message_mode = mode;
  evaluator->trace = trace;
}

namespace {

// A memory stream that collects one evaluation's integrator messages.
class MessageCatcher {
 public:
  // When inactive, no stream is opened, stream() is null and take() returns an empty text.
  explicit MessageCatcher(bool active) {
    if (active) {
      stream_ = open_memstream(&buffer_, &size_);
      if (stream_ == nullptr)
        throw std::bad_alloc();
    }
  }
  // A copy would close the same stream and free the same buffer a second time.
  MessageCatcher(const MessageCatcher&) = delete;
  MessageCatcher& operator=(const MessageCatcher&) = delete;
  // Releases the stream and buffer when an exception leaves before take() was called.
  ~MessageCatcher() { take(); }
  std::FILE* stream() const { return stream_; }
  // Closes the stream and returns what it caught.
  std::string take() {
    std::string text;
    if (stream_ != nullptr) {
      // The buffer pointer and size are only certain to be up to date after a flush or close, so
      // the stream is closed before the text is read. The buffer then belongs to the caller and is
      // freed here.
      std::fclose(stream_);
      stream_ = nullptr;
      text.assign(buffer_, size_);
      std::free(buffer_);
      buffer_ = nullptr;
    }
    return text;
  }

 private:
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Adapts a row callback without a result to the full form: there is no preparation step and the
// callback cannot stop the integration.
int integrate_rows(FitEvaluator* evaluator, double t0, Vector* abstol,
                   const std::vector<double>& times, int first,
                   const std::function<void(int row)>& take_row) {
  return integrate_rows(evaluator, t0, abstol, times, first, nullptr, [&](int row, void*) {
    take_row(row);
    return 0;
  });
}

// The caller must have put the initial values into the evaluator's state. Rows before first are
// taken from the state without integrating: with first = 1, row 0 sees the initial values. A
// nonzero flag from the integrator or from take_row ends the loop and is returned.
int integrate_rows(FitEvaluator* evaluator, double t0, Vector* abstol,
                   const std::vector<double>& times, int first,
                   const std::function<int(void* zarn_mem)>& prepare,
                   const std::function<int(int row, void* zarn_mem)>& take_row) {
  Vector* state = evaluator->state;
  MessageCatcher catcher(evaluator->message_mode == ProbeMessages::kCapture);
  evaluator->messages.clear();
  IntegratorChannel channel{evaluator->iopt, evaluator->ropt, catcher.stream(), evaluator->trace};
  channel.abstol = abstol;
  void* mem = nullptr;
  try {
    mem = create_kinetics_integrator(t0, state, &evaluator->context, channel);
  } catch (...) {
    // The run ends here: what the integrator said is shown whatever --quiet-probes asks.
    evaluator->messages = catcher.take();
    // The lock is shared by the whole process, so messages of integrations that fail in different
    // threads are not mixed.
    static std::mutex print_lock;
    const std::lock_guard<std::mutex> guard(print_lock);
    std::fputs(evaluator->messages.c_str(), stdout);
    throw;
  }
  // Runs between creation and the first step, which is where sensitivities have to be attached.
  if (prepare != nullptr && prepare(mem) != 0) {
    ZarnRelease(mem);
    evaluator->messages = catcher.take();
    return RESULT_ILLEGAL_INPUT;
  }

  const int rows = static_cast<int>(times.size());
  int flag = 0;
  evaluator->rows_integrated = 0;
  for (int r = 0; r < rows; ++r) {
    if (r >= first) {
      double t = 0.0;
      flag = Zarn(mem, times[static_cast<std::size_t>(r)], state, &t, NORMAL);
      if (evaluator->trace != nullptr)
        check_written(evaluator->trace);
      if (flag != 0)
        break;
    }
    flag = take_row(r, mem);
    if (flag != 0)
      break;
    // Counted only after the row has been taken: a failure at row 3, counting from 0, leaves 3.
    evaluator->rows_integrated = r + 1;
  }
  // The integrator was given the catcher's stream, so it is released before take() closes that
  // stream.
  ZarnRelease(mem);
  evaluator->messages = catcher.take();
  return flag;
}

int evaluate_model(FitEvaluator* evaluator, const FitData& data, const double* k, double* model) {
  return evaluate_model(evaluator, data, k, model, nullptr);
}

// Writes the model row by row and returns the integration flag, 0 for success. A global fit is
// passed on without the sensitivities argument, so that array is left untouched there.
int evaluate_model(FitEvaluator* evaluator, const FitData& data, const double* k, double* model,
                   double* sensitivities) {
  if (data.global())
    return evaluate_experiments(evaluator, data, k, model);
  Vector* state = evaluator->state;
  const std::size_t species = data.initial_concentrations.size();
  // The last integration left its final state in this vector, so it is reset for each evaluation.
  for (std::size_t i = 0; i < species; ++i)
    state->data[i] = data.initial_concentrations[i];
  load_fit_rate_constants(evaluator, data, k, 0.0, 0.0);

  const int rows = data.rows();
  const int columns = data.column_count();
  // The sensitivities to the adjustable constants, under state error control: the steps, and so
  // the model values, are bit for bit those of the evaluation without them.
  const int p = static_cast<int>(data.adjustable_reactions.size());
  KineticsSensitivities sens;
  std::unique_ptr<SensitivityVectors> yS;
  std::function<int(void*)> attach = nullptr;
  if (sensitivities != nullptr && p > 0) {
    sens.context = &evaluator->context;
    sens.reactions = data.adjustable_reactions;
    yS = std::make_unique<SensitivityVectors>(p, state->length);
    // The callback captures sens and yS by reference; both are locals that outlive the call to
    // integrate_rows.
    attach = [&](void* mem) {
      return attach_rate_constant_sensitivities(mem, &sens, yS.get(), SENS_ERRCON_STATE);
    };
  }
  const int flag = integrate_rows(
      evaluator, data.start_time, nullptr, data.times, 0, attach, [&](int r, void* mem) {
        if (yS != nullptr &&
            ZarnSensGet(mem, data.times[static_cast<std::size_t>(r)], yS->data()) != SENS_OK) {
          // The nonzero result stops the integration, and this row is not counted as integrated.
          return RESULT_ILLEGAL_INPUT;
        }
        for (int c = 0; c < columns; ++c) {
          const int observed = data.columns[static_cast<std::size_t>(c)].species;
          // With 3 columns, row 2 and column 1 is entry 7.
          model[r * columns + c] = state->data[observed];
          for (int j = 0; yS != nullptr && j < p; ++j) {
            // Each model value has p sensitivities side by side: for entry 7 with p = 2, constant
            // 1 is at 15.
            sensitivities[(r * columns + c) * p + j] =
                (*yS)[static_cast<std::size_t>(j)]->data[observed];
          }
        }
        return 0;
      });
  // Fills the rows not reached so that no values of an earlier evaluation remain: 4 finished rows
  // of 3 columns mean NAN from entry 12 on.
  if (flag != 0) {
    for (int i = evaluator->rows_integrated * columns; i < rows * columns; ++i)
      model[i] = NAN;
  }
  return flag;
}

// Fills the residuals in the same row and column order as the model and returns their sum of
// squares.
double weighted_residuals(const FitData& data, const double* model, double* residuals) {
  if (data.global())
    return experiments_weighted_residuals(data, model, residuals);
  const int rows = data.rows();
  const int columns = data.column_count();
  double sum = 0.0;
  for (int r = 0; r < rows; ++r) {
    const std::size_t row = static_cast<std::size_t>(r);
    for (int c = 0; c < columns; ++c) {
      const FitColumn& column = data.columns[static_cast<std::size_t>(c)];
      // Model minus measurement, so a residual grows with the model, which gives the gradients in
      // check_first_order their sign. A model value of 1.5, a measured 1.0 and a weight of 2 give
      // 1.0.
      const double d = (model[r * columns + c] - (*column.values)[row]) * column.weight;
      residuals[r * columns + c] = d;
      sum = sum + d * d;
    }
  }
  return sum;
}

// Counts blank-line separators. The search resumes after both characters, so three newlines in a
// row count once, not twice.
long count_messages(const std::string& text) {
  long count = 0;
  for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2))
    ++count;
  return count;
}

namespace {

// The product of the thread counts of the batches the calling thread is working in: a task run
// by one of T threads leaves 1/T of the threads to what it runs in parallel itself.
thread_local int enclosing_threads = 1;

// Multiplies the calling thread's count for the life of the object and restores it on leaving,
// also when an exception ends the scope. With 8 threads in total, a task in a batch of 4 gets 2
// from nested_thread_count().
class BatchShare {
 public:
  explicit BatchShare(int threads) : saved_(enclosing_threads) { enclosing_threads *= threads; }
  BatchShare(const BatchShare&) = delete;
  BatchShare& operator=(const BatchShare&) = delete;
  ~BatchShare() { enclosing_threads = saved_; }

 private:
  int saved_;
};

}  // namespace

// Integer division rounds down, so 8 threads shared by 3 leave 2, and the result is at least 1.
int nested_thread_count() {
  const int share = fit_thread_count() / enclosing_threads;
  return share > 1 ? share : 1;
}

// The calling thread works as worker 0 beside threads - 1 new ones, and they take task numbers
// from a shared counter. After a failure no further task is handed out; tasks already running
// finish, and the first exception is thrown again in the caller.
void run_parallel(int count, int threads, const std::function<void(int task, int worker)>& task) {
  if (threads > count)
    threads = count;
  // Without extra threads the tasks run in order on the caller, an exception passes straight
  // through, and the thread share is unchanged.
  if (threads <= 1) {
    for (int i = 0; i < count; ++i)
      task(i, 0);
    return;
  }
  std::mutex lock;
  int next = 0;
  std::exception_ptr failure;
  auto work = [&](int worker) {
    // The share is a per-thread value, so it is set inside the worker and not once by the caller.
    const BatchShare share(threads);
    for (;;) {
      int i = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (next >= count || failure)
          return;
        i = next++;
      }
      // An exception that left a thread's function would terminate the program, so it is kept for
      // the caller.
      try {
        task(i, worker);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        if (!failure)
          failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < threads; ++w)
    pool.emplace_back(work, w);
  work(0);
  // The workers refer to locals of this function, so they must be joined before it returns or
  // throws.
  for (std::thread& thread : pool)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
}

// Starts one thread fewer than asked for, since the thread that calls run() is worker 0. A count
// of 1 or less leaves the pool empty.
WorkerPool::WorkerPool(int threads) {
  for (int w = 1; w < threads; ++w)
    pool_.emplace_back([this, w] { serve(w); });
}

// The flag is set under the lock so that a worker between its test and its wait cannot miss it.
WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : pool_)
    thread.join();
}

// Takes tasks of the current batch until none is left (or one has failed).
void WorkerPool::work(int worker) {
  // Applies to this batch only; the share ends when the worker returns to waiting.
  const BatchShare share(threads());
  for (;;) {
    int i = 0;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (next_ >= count_ || failure_)
        return;
      i = next_++;
    }
    try {
      (*task_)(i, worker);
    } catch (...) {
      const std::lock_guard<std::mutex> guard(lock_);
      if (!failure_)
        failure_ = std::current_exception();
    }
  }
}

// Takes part once in each batch: seen remembers the last generation handled, so a worker that
// finishes early does not join the same batch again.
void WorkerPool::serve(int worker) {
  long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      // The condition covers false wakeups and a batch announced before this thread began to wait.
      wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
      if (stopping_)
        return;
      seen = generation_;
    }
    work(worker);
    {
      const std::lock_guard<std::mutex> guard(lock_);
      // Done even when the worker found no task left, because run() waits for every pool thread.
      --busy_;
    }
    done_.notify_one();
  }
}

// The fields describe a single batch, so run() must not be entered again, from a task or another
// thread, before it returns. Empty pools and batches of at most one task run directly on the
// caller.
void WorkerPool::run(int count, const std::function<void(int task, int worker)>& task) {
  if (pool_.empty() || count <= 1) {
    for (int i = 0; i < count; ++i)
      task(i, 0);
    return;
  }
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Only the address is stored; it stays valid because run() does not return before the workers
    // are done.
    task_ = &task;
    count_ = count;
    next_ = 0;
    failure_ = nullptr;
    // Counts pool threads, not tasks: three pool threads and two tasks give 3.
    busy_ = static_cast<int>(pool_.size());
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Waiting for all workers also ensures that none is still reading these fields when the next
    // batch overwrites them.
    done_.wait(guard, [&] { return busy_ == 0; });
    task_ = nullptr;
    failure = failure_;
  }
  if (failure)
    std::rethrow_exception(failure);
}

// A positive option wins. The hardware count may be 0 when it is unknown, and then one thread is
// used.
int fit_thread_count() {
  if (fit_options.threads > 0)
    return fit_options.threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Uses an evaluator of its own for a single evaluation. Integrator messages are captured and
// dropped with it, so the caller learns of a failure from the returned flag.
int fit_model_at_observations(const FitData& data, const double* k, std::vector<double>* model) {
  FitEvaluator evaluator;
  fit_evaluator_init(&evaluator, ProbeMessages::kCapture, nullptr);
  model->assign(static_cast<std::size_t>(data.residual_count()), 0.0);
  return evaluate_model(&evaluator, data, k, model->data());
}

// Limits the threads to the number of tasks, but to no fewer than one, and returns the number
// made. Both lists are appended to, so they should be empty on entry for worker w to match entry
// w.
int make_probe_workers(int threads, int tasks, std::size_t m,
                       std::vector<std::unique_ptr<FitEvaluator>>* evaluators,
                       std::vector<std::vector<double>>* models) {
  if (threads > tasks)
    threads = tasks;
  if (threads < 1)
    threads = 1;
  for (int w = 0; w < threads; ++w) {
    // Held by pointer, so an evaluator keeps its address when the list grows.
    evaluators->push_back(std::make_unique<FitEvaluator>());
    fit_evaluator_init(evaluators->back().get(), ProbeMessages::kCapture, nullptr);
    // m must be the residual count, since evaluate_model writes that many values.
    models->emplace_back(m);
  }
  return threads;
}
