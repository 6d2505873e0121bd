// kinetics_bench.cpp — cost of the right-hand side and of the analytic Jacobian on generated
// mass-conserving mechanisms (every reaction keeps the number of molecules: isomerisations
// S_i --> S_j and exchanges S_i + S_j --> S_k + S_l), about three reactions per species.
// Counters report the time per reaction entry (reactant and product names of all reactions).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "linalg/dense.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/run_state.h"

namespace {

// Builds a mechanism of n species and 3n reactions; returns its number of reaction entries.
int build_mechanism(int n) {
  reset_run_state();
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::uniform_int_distribution<int> decade(-3, 6);
  int entries = 0;
  auto name = [](int i) { return "S" + std::to_string(i); };
  // A chain first, so that every species occurs.
  for (int i = 0; i < n; i++) {
    const std::string line =
        "1.0e" + std::to_string(decade(rng)) + " " + name(i) + " --> " + name((i + 1) % n);
    list_append(&problem.reaction_list, parse_reaction(line.c_str()));
    entries += 2;
  }
  for (int r = 0; r < 2 * n; r++) {
    const std::string line = "1.0e" + std::to_string(decade(rng)) + " " + name(pick(rng)) + " + " +
                             name(pick(rng)) + " --> " + name(pick(rng)) + " + " + name(pick(rng));
    list_append(&problem.reaction_list, parse_reaction(line.c_str()));
    entries += 4;
  }
  problem.reaction_count = list_count(problem.reaction_list);
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
  compile_mechanism();
  return entries;
}

// Concentrations 1, 1/2, 1/3, ... for n species.
Vector* benchmark_state(int n) {
  Vector* y = VecCreate(n, nullptr);
  for (int i = 0; i < n; i++)
    y->data[i] = 1.0 / (1.0 + i);
  return y;
}

// The number of reaction entries and the time per entry.
void report_per_entry(benchmark::State& state, int entries) {
  state.counters["entries"] = entries;
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KineticsRhs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int entries = build_mechanism(n);
  Vector* y = benchmark_state(n);
  Vector* ydot = VecCreate(n, nullptr);
  KineticsContext* context = kinetics_program_context();
  for (auto _ : state) {
    kinetics_rhs(n, 0.0, y, ydot, context);
    benchmark::DoNotOptimize(ydot->data);
    benchmark::ClobberMemory();
  }
  report_per_entry(state, entries);
  VecDestroy(y);
  VecDestroy(ydot);
  reset_run_state();
}

void BM_KineticsJacobian(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int entries = build_mechanism(n);
  Vector* y = benchmark_state(n);
  Vector* ydot = VecCreate(n, nullptr);
  KineticsContext* context = kinetics_program_context();
  kinetics_rhs(n, 0.0, y, ydot, context);
  SquareMatrix* J = MatrixCreate(n);
  for (auto _ : state) {
    kinetics_jacobian(n, J, kinetics_rhs, context, 0.0, y, ydot, nullptr, 0.0, 0.0, context,
                      nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(J->cols[0]);
    benchmark::ClobberMemory();
  }
  report_per_entry(state, entries);
  MatrixDestroy(J);
  VecDestroy(y);
  VecDestroy(ydot);
  reset_run_state();
}

}  // namespace

BENCHMARK(BM_KineticsRhs)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_KineticsJacobian)->Arg(10)->Arg(100)->Arg(1000);
