// fit.cpp — least-squares fit of the adjustable rate constants by Hooke and Jeeves' direct search.
// `fit_rate_constants` reads the observations, searches, lists the new model and simulates with
// it; `sum_of_squares` is the objective, one complete integration per evaluation.
#include "fit.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "kinetics.h"
#include "mechanism.h"
#include "observations.h"
#include "output_files.h"
#include "problem.h"
#include "simulation.h"
#include "zarn/zarn.h"

FitObjectiveFn fit_objective = sum_of_squares;
long fit_evaluation_count = 0;

namespace {

// The progress line on standard error: shown only when standard error is a terminal, redrawn
// in place at most a few times a second, ended with a line end when the search is over.
struct Progress {
  bool shown = false;
  int iteration = 0;
  double best = 0.0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_drawn;
};
Progress progress;

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

void draw_progress() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - progress.start).count();
  std::fprintf(stderr, "\r fit: iteration %d, %ld evaluations, best sum of squares %.6e, %.2f s ",
               progress.iteration, fit_evaluation_count, progress.best, elapsed);
  std::fflush(stderr);
  progress.last_drawn = now;
}

void start_progress() {
  progress = Progress{};
  progress.shown = isatty(fileno(stderr)) != 0;
  progress.start = std::chrono::steady_clock::now();
  progress.last_drawn = progress.start;
  fit_evaluation_count = 0;
}

void update_progress(int iteration, double best) {
  progress.iteration = iteration;
  progress.best = best;
  if (progress.shown && std::chrono::steady_clock::now() - progress.last_drawn >= kRedrawInterval) {
    draw_progress();
  }
}

void finish_progress() {
  if (progress.shown) {
    draw_progress();
    std::fputc('\n', stderr);
    progress.shown = false;
  }
}

double evaluate(const double* k) {
  ++fit_evaluation_count;
  return fit_objective(k);
}

}  // namespace

void get_adjustable_constants(List reactions, double* out) {
  int i = 0;
  for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
       node = list_next(reactions, node)) {
    const auto* reaction = static_cast<const Reaction*>(node->element);
    if (reaction->adjustable_index > 0 && i < problem.adjustable_count) {
      out[i] = reaction->rate_constant;
      ++i;
    }
  }
}

void set_adjustable_constants(List reactions, const double* in) {
  int i = 0;
  for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
       node = list_next(reactions, node)) {
    auto* reaction = static_cast<Reaction*>(node->element);
    if (reaction->adjustable_index > 0 && i < problem.adjustable_count) {
      reaction->rate_constant = in[i];
      ++i;
    }
  }
}

double explore_neighbourhood(double* s, double* point, double f_ref, int n) {
  double f_min = f_ref;
  std::vector<double> z(point, point + n);
  for (int i = 0; i < n; ++i) {
    z[static_cast<std::size_t>(i)] = point[i] + s[i];
    double f = evaluate(z.data());
    if (f < f_min) {
      f_min = f;
    } else {
      s[i] = 0.0 - s[i];
      z[static_cast<std::size_t>(i)] = point[i] + s[i];
      f = evaluate(z.data());
      if (f < f_min) {
        f_min = f;
      } else {
        z[static_cast<std::size_t>(i)] = point[i];
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    point[i] = z[static_cast<std::size_t>(i)];
  }
  return f_min;
}

int pattern_search(int n, const double* p, double* q, double rho, double eps, int max_iterations) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> x(size), y(size), s(size);
  for (std::size_t i = 0; i < size; ++i) {
    x[i] = p[i];
    y[i] = x[i];
    s[i] = std::fabs(p[i] * rho);
    if (s[i] == 0.0) {
      s[i] = rho;
    }
  }
  double h = rho;
  int iterations = 0;
  double f_base = evaluate(y.data());
  double f_new = f_base;
  update_progress(iterations, f_base);

  if (!(max_iterations <= 0 || !(rho > eps))) {
    do {
      ++iterations;
      y = x;
      f_new = explore_neighbourhood(s.data(), y.data(), f_base, n);
      // Pattern moves: step from the new base point along the direction of the last gain.
      while (f_new < f_base) {
        for (std::size_t i = 0; i < size; ++i) {
          s[i] = y[i] > x[i] ? std::fabs(s[i]) : -std::fabs(s[i]);
          const double t = x[i];
          x[i] = y[i];
          y[i] = 2.0 * y[i] - t;
        }
        f_base = f_new;
        update_progress(iterations, f_base);
        f_new = explore_neighbourhood(s.data(), y.data(), f_base, n);
        if (f_new >= f_base) {
          break;
        }
        bool moved = false;
        for (std::size_t i = 0; i < size; ++i) {
          if (std::fabs(y[i] - x[i]) > 0.5 * std::fabs(s[i])) {
            moved = true;
            break;
          }
        }
        if (!moved) {
          break;
        }
      }
      if (h >= eps && f_new >= f_base) {
        h = h * rho;
        for (std::size_t i = 0; i < size; ++i) {
          s[i] = rho * s[i];
        }
      }
      update_progress(iterations, f_base);
    } while (iterations < max_iterations && h > eps);
  }
  for (std::size_t i = 0; i < size; ++i) {
    q[i] = x[i];
  }
  return iterations;
}

namespace {

// Integrates the mechanism with the adjustable constants k from `start_time` through every
// observation time (one integrator, never restarted) and calls visit(time, column, model, d) for
// every species column of every row, rows outer and columns in header order, with d = (model -
// observed) * weight. Returns false when an integration step fails (the integrator has printed
// its message); the rows visited until then stay visited. Leaves k in the adjustable reactions.
template <typename Visit>
bool visit_weighted_residuals(const double* k, Visit visit) {
  reset_concentrations(problem.species_list, problem.initial_state);
  set_adjustable_constants(problem.reaction_list, k);
  // Ends the run with "ZarnMalloc failed." when the integrator cannot be created.
  void* mem = create_kinetics_integrator(problem.start_time, problem.initial_state);

  const ObservationColumn* time_column = nullptr;
  for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node)) {
    const auto* column = static_cast<const ObservationColumn*>(node->element);
    if (column->name == "TIME") {
      time_column = column;
      break;
    }
  }

  for (int r = 0; r < problem.observation_count && time_column != nullptr; ++r) {
    const std::size_t row = static_cast<std::size_t>(r);
    double t = 0.0;
    const int flag = Zarn(mem, time_column->values[row], problem.initial_state, &t, NORMAL);
    check_written(problem.trace_stream);
    if (flag != 0) {
      ZarnRelease(mem);
      return false;
    }
    set_concentrations(problem.species_list, problem.initial_state);
    for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
         node = list_next(observation_columns, node)) {
      const auto* column = static_cast<const ObservationColumn*>(node->element);
      if (column->name == "TIME") {
        continue;
      }
      const double model = species_concentration(problem.species_list, column->name.c_str());
      const double d = (model - column->values[row]) * column->weight;
      visit(time_column->values[row], *column, model, d);
    }
  }
  ZarnRelease(mem);
  return true;
}

}  // namespace

double sum_of_squares(const double* k) {
  ++problem.objective_calls;
  std::fflush(stdout);  // a run that is stopped keeps what it printed
  double sum = 0.0;
  const bool integrated = visit_weighted_residuals(
      k, [&sum](double, const ObservationColumn&, double, double d) { sum = sum + d * d; });
  if (!integrated) {
    ++problem.objective_failures;
    // The integrator has printed its message; this point can never be an improvement.
    return HUGE_VAL;
  }
  return sum;
}

bool fit_residuals(const double* k, std::vector<FitResidual>* out) {
  out->clear();
  return visit_weighted_residuals(
      k, [out](double time, const ObservationColumn& column, double model, double d) {
        out->push_back(FitResidual{time, &column, model, d});
      });
}

void fit_rate_constants(int n, double dt, double t0, Vector* state) {
  const std::size_t size = static_cast<std::size_t>(problem.adjustable_count);
  std::vector<double> p(size), q(size);
  if (read_observations(problem.observations_file_name.c_str()) != 0) {
    throw FatalExit{1};
  }
  std::printf(" Least-squares fitting of the mechanism to %d observations\n",
              problem.observation_count);
  get_adjustable_constants(problem.reaction_list, p.data());
  start_progress();
  problem.objective_calls = 0;
  problem.objective_failures = 0;
  int iterations = 0;
  try {
    iterations = pattern_search(problem.adjustable_count, p.data(), q.data(), problem.fit_step,
                                problem.fit_tolerance, problem.fit_max_iterations);
  } catch (...) {
    finish_progress();
    throw;
  }
  finish_progress();
  if (problem.objective_calls > 0 && problem.objective_failures == problem.objective_calls) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: no evaluation of the fit could be integrated\n");
    problem.integration_failed = true;
  }
  set_adjustable_constants(problem.reaction_list, q.data());
  std::printf("Least-squares fit used %d iterations\n", iterations);
  std::printf("\n The new model is:\n\n");
  print_model();
  reset_concentrations(problem.species_list, state);
  run_simulation(n, dt, t0, state);
}
