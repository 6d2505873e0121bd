// initial_values.cpp — the reader of the initial values file (starting concentration and absolute
// tolerance of each species named) and the lookups of species by name that it reports through.
#include "solver/input/initial_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

namespace {

// The edit distance of a and b (insertions, deletions, substitutions), with letter case
// counting as a difference of 1/4 so that a name differing only in case is the nearest of all.
double name_distance(const std::string& a, const std::string& b) {
  std::vector<double> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = static_cast<double>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    double diagonal = row[0];
    row[0] = static_cast<double>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const unsigned char x = static_cast<unsigned char>(a[i - 1]);
      const unsigned char y = static_cast<unsigned char>(b[j - 1]);
      const double change = x == y ? 0.0 : std::tolower(x) == std::tolower(y) ? 0.25 : 1.0;
      const double best = std::min({row[j] + 1.0, row[j - 1] + 1.0, diagonal + change});
      diagonal = row[j];
      row[j] = best;
    }
  }
  return row[b.size()];
}

// Warns that name (on the given line) is no species of the mechanism, suggesting the nearest
// species name when one is near enough to be a slip (at most a third of the name's letters
// changed, at least one).
void warn_unknown_species(const char* file, int line, const std::string& name, List species) {
  if (!warnings_enabled)
    return;
  const Species* nearest = nullptr;
  double nearest_distance = 0.0;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    const auto* s = static_cast<const Species*>(node->element);
    const double d = name_distance(name, s->name);
    if (nearest == nullptr || d < nearest_distance) {
      nearest = s;
      nearest_distance = d;
    }
  }
  const double allowed = std::max(1.0, static_cast<double>(name.size()) / 3.0);
  if (nearest != nullptr && nearest_distance <= allowed) {
    warn(file, line,
         "%s is not a species of the mechanism %s; did you mean %s? Names are compared exactly, "
         "letter case included",
         name.c_str(), problem.mechanism_file_name.c_str(), nearest->name);
  } else {
    warn(file, line,
         "%s is not a species of the mechanism %s; write the names as the mechanism does, letter "
         "case included",
         name.c_str(), problem.mechanism_file_name.c_str());
  }
}

}  // namespace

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
      warn_unknown_species(file_name, lines.line_of(name_offset), *name, species);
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
