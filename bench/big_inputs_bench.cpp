// big_inputs_bench.cpp — cost of reading large inputs: a mechanism file of 100,000 reactions over
// 20,000 species read, its species list built, listed and compiled into the kinetics tables, and
// an observations file of 40,000 columns read. The files are generated once into a scratch
// folder (every species occurs in a chain of isomerisations, the rest are random exchanges, one
// name in 50 carries '@'); each phase is timed on its own and the whole sequence together.
// Run: build/bench/big_inputs_bench   (after `make bench`)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "silenced_stdout.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/run_state.h"

namespace {

constexpr int kSpecies = 20000;
constexpr int kReactions = 100000;
constexpr int kObservationColumns = 40000;
constexpr int kObservationRows = 3;

std::string species_name(int i) {
  return (i % 50 == 49 ? "M" : "S") + std::to_string(i) + (i % 50 == 49 ? "@" : "");
}

// A scratch folder made on first use and removed, with the generated files, when the program
// ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/tarvo_big_inputs_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      std::abort();
    folder_ = pattern;
  }
  ~ScratchFolder() {
    for (const char* name : {"mech.txt", "obs.txt"})
      std::remove((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }
  std::string path(const char* name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
};

std::string scratch_path(const char* name) {
  static const ScratchFolder folder;
  return folder.path(name);
}

void write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size())
    std::abort();
  std::fclose(file);
}

// The mechanism file: a chain S0 --> S1 --> ... covering every species, then random exchanges
// A + B --> C + D with rate constants over nine decades.
const std::string& mechanism_path() {
  static const std::string path = [] {
    std::mt19937 rng(4711);
    std::uniform_int_distribution<int> pick(0, kSpecies - 1);
    std::uniform_int_distribution<int> decade(-3, 6);
    std::string text = "generated mechanism: " + std::to_string(kReactions) + " reactions over " +
                       std::to_string(kSpecies) + " species\n";
    for (int i = 0; i < kSpecies; i++) {
      text += "1.0e" + std::to_string(decade(rng)) + " " + species_name(i) + " --> " +
              species_name((i + 1) % kSpecies) + "\n";
    }
    for (int r = kSpecies; r < kReactions; r++) {
      text += "1.0e" + std::to_string(decade(rng)) + " " + species_name(pick(rng)) + " + " +
              species_name(pick(rng)) + " --> " + species_name(pick(rng)) + " + " +
              species_name(pick(rng)) + "\n";
    }
    const std::string file = scratch_path("mech.txt");
    write_file(file, text);
    return file;
  }();
  return path;
}

// The observations file: a time column, then each species twice, a weights line and a few rows.
const std::string& observations_path() {
  static const std::string path = [] {
    std::string header = "TIME";
    std::string weights = "1";
    for (int c = 1; c < kObservationColumns; c++) {
      header += "\t" + species_name(c % kSpecies);
      weights += " 1";
    }
    std::string text = header + "\n" + weights + "\n";
    for (int row = 1; row <= kObservationRows; row++) {
      text += std::to_string(row);
      for (int c = 1; c < kObservationColumns; c++)
        text += " 0.5";
      text += "\n";
    }
    const std::string file = scratch_path("obs.txt");
    write_file(file, text);
    return file;
  }();
  return path;
}

void read_mechanism_file() {
  problem.mechanism_file_name = mechanism_path();
  problem.reaction_list = read_mechanism();
  problem.reaction_count = list_count(problem.reaction_list);
}

void build_species() {
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
}

// The set-up of the benchmarks that time a later phase: a fresh run state holding the generated
// mechanism, read quietly, and its species list when with_species.
void load_mechanism(bool with_species) {
  reset_run_state();
  {
    SilencedStdout quiet;
    read_mechanism_file();
  }
  if (with_species)
    build_species();
}

void set_counters(benchmark::State& state) {
  state.counters["reactions"] = problem.reaction_count;
  state.counters["species"] = problem.species_count;
}

void BM_ReadMechanism(benchmark::State& state) {
  mechanism_path();
  for (auto _ : state) {
    reset_run_state();
    SilencedStdout quiet;
    read_mechanism_file();
  }
  set_counters(state);
  reset_run_state();
}
BENCHMARK(BM_ReadMechanism)->Unit(benchmark::kMillisecond);

void BM_BuildSpeciesList(benchmark::State& state) {
  load_mechanism(false);
  for (auto _ : state) {
    list_destroy(&problem.species_list, species_release);
    build_species();
  }
  set_counters(state);
  reset_run_state();
}
BENCHMARK(BM_BuildSpeciesList)->Unit(benchmark::kMillisecond);

void BM_PrintModel(benchmark::State& state) {
  load_mechanism(true);
  SilencedStdout quiet;
  for (auto _ : state) {
    print_model();
    std::fflush(stdout);
  }
  set_counters(state);
  reset_run_state();
}
BENCHMARK(BM_PrintModel)->Unit(benchmark::kMillisecond);

void BM_CompileMechanism(benchmark::State& state) {
  load_mechanism(true);
  for (auto _ : state)
    compile_mechanism();
  set_counters(state);
  reset_run_state();
}
BENCHMARK(BM_CompileMechanism)->Unit(benchmark::kMillisecond);

// The whole sequence the program runs before it integrates: read, species list, listing, tables.
void BM_ReadListAndCompile(benchmark::State& state) {
  mechanism_path();
  for (auto _ : state) {
    reset_run_state();
    SilencedStdout quiet;
    read_mechanism_file();
    build_species();
    print_model();
    compile_mechanism();
  }
  set_counters(state);
  reset_run_state();
}
BENCHMARK(BM_ReadListAndCompile)->Unit(benchmark::kMillisecond);

void BM_ReadObservations(benchmark::State& state) {
  load_mechanism(true);
  observations_path();
  for (auto _ : state) {
    if (read_observations(observations_path().c_str()) != 0)
      state.SkipWithError("observations file not read");
  }
  state.counters["columns"] = list_count(observation_columns);
  state.counters["rows"] = problem.observation_count;
  reset_run_state();
}
BENCHMARK(BM_ReadObservations)->Unit(benchmark::kMillisecond);

}  // namespace
