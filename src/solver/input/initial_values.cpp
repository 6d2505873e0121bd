// initial_values.cpp — the reader of the initial values file (starting concentration and absolute
// tolerance of each species named) and the lookups of species by name that it reports through.
#include "solver/input/initial_values.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/text_input.h"
#include "solver/input/warnings.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int set_species_concentration(List species, const char* name, double value) {
  ListNode* found = nullptr;
  if (list_find(species, name, species_name_compare, &found) != 0) {
    std::printf("%s is not a valid species name!\n", name);
    return 1;
  }
  static_cast<Species*>(found->element)->concentration = value;
  return 0;
}

int species_index_of(List species, const char* name) {
  ListNode* found = nullptr;
  if (list_find(species, name, species_name_compare, &found) != 0) {
    std::printf("%s is not a valid species name!\n", name);
    throw FatalExit{1};
  }
  return static_cast<Species*>(found->element)->index;
}

void read_initial_values(List species, Vector* abstol) {
  const char* file_name = problem.initial_values_file_name.c_str();
  File file(std::fopen(file_name, "r"));
  if (!file)
    fail_silently("could not open initial values file %s", file_name);
  std::FILE* f = file.get();
  skip_byte_order_mark(f);
  std::unordered_map<std::string, long> first_offsets;  // where each name was first given
  FileLines lines(file_name);
  const SpeciesNameIndex species_by_name(species);
  // Records of a name, a starting concentration and an absolute tolerance, up to the end of
  // the file; white space after a record is skipped so that the end is seen right after it.
  for (;;) {
    skip_space(f);
    const long name_offset = std::ftell(f);
    std::optional<std::string> name = read_word(f);
    if (!name)
      break;
    double concentration = 0.0;
    double tolerance = 0.0;
    if (std::fscanf(f, "%le %le", &concentration, &tolerance) != 2) {
      std::printf(" could not read initial values file %s: %s is not followed by two numbers\n",
                  file_name, name->c_str());
      throw FatalExit{1};
    }
    for (const double value : {concentration, tolerance}) {
      if (!std::isfinite(value)) {
        std::printf(" could not use initial values file %s: %g for %s is not a finite number\n",
                    file_name, value, name->c_str());
        throw FatalExit{1};
      }
    }
    skip_space(f);
    const auto [first, inserted] = first_offsets.emplace(*name, name_offset);
    if (!inserted && warnings_enabled) {
      warn(file_name, lines.line_of(name_offset),
           "%s is named again (first on line %d); the values of its last record are used; give "
           "each species one record",
           name->c_str(), lines.line_of(first->second));
    }
    // The species is found through the index; a name outside the list goes to the two lookups
    // by walking, which report it once each and end the run.
    Species* found = species_by_name.find(name->c_str());
    if (found == nullptr) {
      set_species_concentration(species, name->c_str(), concentration);
      species_index_of(species, name->c_str());
      throw FatalExit{1};
    }
    found->concentration = concentration;
    abstol->data[found->index - 1] = tolerance;
    if (inserted)
      problem.initial_values_order.push_back(found->index);
  }
}
