// kinetics.cpp — rate evaluation and analytic Jacobian over the program's mechanism.
//
// The name lists of the reactions are resolved once into species indices (compile_mechanism):
//   - each reaction's reactant entries, in stored list order;
//   - for each species, its contributions (reaction, +1 or -1) in the order the rate of change
//     accumulates them: reactions in list order, reactant entries before product entries;
//   - for each species, the reactions that have it among their reactants (each once, list order);
//   - for each reaction, the species whose net entry count (products minus reactants) is not 0.
// Reactions of the extended mechanism language add, beside these:
//   - a factor per reaction, the fixed species' concentrations multiplied up (1.0 otherwise);
//   - product coefficients in place of the +1 of each product entry;
//   - sums of species (offset from fixed members plus the members' concentrations) that multiply
//     the rates of the reactions naming them, and for each such reaction the members as
//     (species, factor, weight) triples for the derivatives.
// So rate_r = k_r * factor_r * (product of its reactant entries) * (product of its sums), and
// d rate_r / d k_r is that with k_r left out. With the factor 1.0 and no sums the operations are
// exactly those of the plain rate (k * 1.0 is k), so plain mechanisms keep their bits.
// The right-hand side and the Jacobian then run over these flat arrays. They perform the same
// floating-point operations in the same order as the walk over the lists (s - r is s + (-1)*r
// exactly in IEEE arithmetic), so their results are bit for bit those of the name-matching code.
#include "solver/kinetics/kinetics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/fatal.h"

namespace {

struct MechanismTables {
  std::vector<Species*> species;     // species order
  std::vector<Reaction*> reactions;  // reaction-list order
  // Reactant entries of reaction r: reactant_index[reactant_start[r] .. reactant_start[r+1]).
  std::vector<int> reactant_start;
  std::vector<int> reactant_index;
  // Contributions to the rate of change of species k: change_start[k] .. change_start[k+1).
  std::vector<int> change_start;
  std::vector<int> change_reaction;
  std::vector<double> change_sign;
  // Reactions with species j among their reactants: consumer_start[j] .. consumer_start[j+1).
  std::vector<int> consumer_start;
  std::vector<int> consumer_reaction;
  // Nonzero net entry counts of reaction r: net_start[r] .. net_start[r+1).
  std::vector<int> net_start;
  std::vector<int> net_species;
  std::vector<double> net_count;
  // Fixed-species factor of every reaction (1.0 for a plain reaction).
  std::vector<double> rate_factor;
  // Sums: members sum_member[sum_start[s] .. sum_start[s+1]) (species indices), and the constant
  // part sum_offset[s] from fixed members.
  std::vector<int> sum_start;
  std::vector<int> sum_member;
  std::vector<double> sum_offset;
  // Sum factors of reaction r: factor_sum[factor_start[r] .. factor_start[r+1]).
  std::vector<int> factor_start;
  std::vector<int> factor_sum;
  // For each reaction with sums, its members' weights by species, sorted by species then factor:
  // member_species/member_factor/member_weight[member_start[r] .. member_start[r+1]).
  std::vector<int> member_start;
  std::vector<int> member_species;
  std::vector<int> member_factor;  // position among the reaction's sum factors
  std::vector<double> member_weight;
  // Bandwidths of the Jacobian's pattern.
  int jacobian_mupper = 0;
  int jacobian_mlower = 0;
  // The Jacobian's compressed-column pattern, and for every (consumer c of species j, net entry e
  // of its reaction) in loop order the position of entry (net_species[e], j) in it.
  std::vector<int> jac_col_start;
  std::vector<int> jac_row_index;
  std::vector<int> jac_slot;
  SparsePattern jac_pattern{};
};

MechanismTables tables;
KineticsContext program_context;
SparseSymbolic* shared_symbolic = nullptr;  // analysis of tables.jac_pattern, made on demand
bool shared_symbolic_tried = false;

const char* entry_name(const ListNode* node) {
  return static_cast<const char*>(node->element);
}

// The 0-based species index of name, found through the index over the species list; a name
// outside the species list ends the run.
int species_slot(const SpeciesNameIndex& species, const char* name) {
  const Species* found = species.find(name);
  if (found == nullptr) {
    std::printf("%s is not a valid species name!\n", name);
    throw FatalExit{1};
  }
  return found->index - 1;
}

// The context a callback was given; null stands for the program's context with its rate
// constants taken afresh from the reactions.
KineticsContext* context_of(void* data) {
  if (data != nullptr)
    return static_cast<KineticsContext*>(data);
  kinetics_context_load_rate_constants(&program_context);
  return &program_context;
}

// The derivative of reaction r's concentration product with respect to species x at the
// concentrations conc, multiplied up in stored entry order exactly as rate_law_derivative does it.
double compiled_rate_law_derivative(int r, int x, const double* conc) {
  double product = 1.0;
  double m = 0.0;
  const int end = tables.reactant_start[static_cast<size_t>(r) + 1];
  for (int e = tables.reactant_start[static_cast<size_t>(r)]; e < end; e++) {
    const int s = tables.reactant_index[static_cast<size_t>(e)];
    if (s == x) {
      m = m + 1.0;
      if (m >= 2.0)
        product = product * conc[x];
    } else {
      product = product * conc[s];
    }
  }
  return m > 0.0 ? product * m : product * 1.0;
}

// The values of every sum at the concentrations conc.
void evaluate_sums(const double* conc, double* sums) {
  const int sum_total = static_cast<int>(tables.sum_offset.size());
  const int* start = tables.sum_start.data();
  const int* member = tables.sum_member.data();
  for (int s = 0; s < sum_total; s++) {
    double value = tables.sum_offset[static_cast<size_t>(s)];
    for (int m = start[s]; m < start[s + 1]; m++)
      value = value + conc[member[m]];
    sums[s] = value;
  }
}

bool has_sum_factors(int r) {
  return tables.factor_start[static_cast<size_t>(r)] <
         tables.factor_start[static_cast<size_t>(r) + 1];
}

// The product of reaction r's sum factors, leaving out the one at position skip (-1: none).
double sum_factor_product(int r, int skip, const double* sums) {
  double product = 1.0;
  const int begin = tables.factor_start[static_cast<size_t>(r)];
  const int end = tables.factor_start[static_cast<size_t>(r) + 1];
  for (int f = begin; f < end; f++) {
    if (f - begin != skip)
      product = product * sums[tables.factor_sum[static_cast<size_t>(f)]];
  }
  return product;
}

// For a reaction with sum factors: the derivative of (product of its reactant entries) *
// (product of its sums) with respect to species x, by the product rule: the entries' derivative
// times the sums, plus the entries' product times the derivative of the sums, which is, over the
// sums holding x, its weight (entries of x among the members) times the other sums.
double compiled_sum_rate_derivative(int r, int x, const double* conc, const double* sums) {
  double entries = 1.0;
  bool reactant = false;
  const int end = tables.reactant_start[static_cast<size_t>(r) + 1];
  for (int e = tables.reactant_start[static_cast<size_t>(r)]; e < end; e++) {
    const int s = tables.reactant_index[static_cast<size_t>(e)];
    entries = entries * conc[s];
    reactant = reactant || s == x;
  }
  double derivative = 0.0;
  if (reactant)
    derivative = compiled_rate_law_derivative(r, x, conc) * sum_factor_product(r, -1, sums);
  const int* species = tables.member_species.data();
  const int first = tables.member_start[static_cast<size_t>(r)];
  const int last = tables.member_start[static_cast<size_t>(r) + 1];
  const int* at = std::lower_bound(species + first, species + last, x);
  double along_sums = 0.0;
  for (int m = static_cast<int>(at - species); m < last && species[m] == x; m++) {
    along_sums =
        along_sums + tables.member_weight[static_cast<size_t>(m)] *
                         sum_factor_product(r, tables.member_factor[static_cast<size_t>(m)], sums);
  }
  return derivative + entries * along_sums;
}

// d(rate of reaction r)/d(concentration x) divided by nothing: the derivative of the rate with
// its constant k * factor (keff) applied, for reaction r among the consumers of x.
double reaction_rate_derivative(int r, int x, const double* conc, const double* sums, double keff) {
  if (!has_sum_factors(r))
    return compiled_rate_law_derivative(r, x, conc) * keff;
  return compiled_sum_rate_derivative(r, x, conc, sums) * keff;
}

// For a reaction with sum factors: the derivative along dir of (product of its reactant entries)
// * (product of its sums), given along_entries, the entries' product's derivative along dir.
double sum_rate_along(int r, double along_entries, const double* conc, const double* dir,
                      const double* sums) {
  double entries = 1.0;
  for (int e = tables.reactant_start[static_cast<size_t>(r)];
       e < tables.reactant_start[static_cast<size_t>(r) + 1]; e++) {
    entries = entries * conc[tables.reactant_index[static_cast<size_t>(e)]];
  }
  double along_sums = 0.0;
  const int begin = tables.factor_start[static_cast<size_t>(r)];
  for (int f = begin; f < tables.factor_start[static_cast<size_t>(r) + 1]; f++) {
    const int sum = tables.factor_sum[static_cast<size_t>(f)];
    double along_sum = 0.0;
    for (int m = tables.sum_start[static_cast<size_t>(sum)];
         m < tables.sum_start[static_cast<size_t>(sum) + 1]; m++) {
      along_sum = along_sum + dir[tables.sum_member[static_cast<size_t>(m)]];
    }
    along_sums = along_sums + along_sum * sum_factor_product(r, f - begin, sums);
  }
  return along_entries * sum_factor_product(r, -1, sums) + entries * along_sums;
}

// The Jacobian's pattern from the consumer and net-count tables, rows ascending in each column,
// and the position of every contribution in it.
void build_jacobian_pattern() {
  const int n = static_cast<int>(tables.species.size());
  std::vector<int> position(static_cast<size_t>(n), -1);
  std::vector<int> rows;
  tables.jac_col_start.assign(1, 0);
  for (int j = 0; j < n; j++) {
    rows.assign(1, j);
    position[static_cast<size_t>(j)] = 0;
    for (int c = tables.consumer_start[static_cast<size_t>(j)];
         c < tables.consumer_start[static_cast<size_t>(j) + 1]; c++) {
      const int r = tables.consumer_reaction[static_cast<size_t>(c)];
      for (int e = tables.net_start[static_cast<size_t>(r)];
           e < tables.net_start[static_cast<size_t>(r) + 1]; e++) {
        const int i = tables.net_species[static_cast<size_t>(e)];
        if (position[static_cast<size_t>(i)] < 0) {
          position[static_cast<size_t>(i)] = 0;
          rows.push_back(i);
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    const int base = tables.jac_col_start.back();
    for (size_t p = 0; p < rows.size(); p++)
      position[static_cast<size_t>(rows[p])] = base + static_cast<int>(p);
    for (int c = tables.consumer_start[static_cast<size_t>(j)];
         c < tables.consumer_start[static_cast<size_t>(j) + 1]; c++) {
      const int r = tables.consumer_reaction[static_cast<size_t>(c)];
      for (int e = tables.net_start[static_cast<size_t>(r)];
           e < tables.net_start[static_cast<size_t>(r) + 1]; e++) {
        tables.jac_slot.push_back(
            position[static_cast<size_t>(tables.net_species[static_cast<size_t>(e)])]);
      }
    }
    for (int i : rows) {
      tables.jac_row_index.push_back(i);
      position[static_cast<size_t>(i)] = -1;
    }
    tables.jac_col_start.push_back(static_cast<int>(tables.jac_row_index.size()));
  }
  tables.jac_pattern =
      SparsePattern{n, tables.jac_col_start.data(), tables.jac_row_index.data(), nullptr};
}

// The tables of the extended language's terms: each reaction's fixed-species factor, the sums
// with their members resolved, each reaction's sum factors and its members' weights.
void compile_extended_terms(const SpeciesNameIndex& species_by_name) {
  const size_t reaction_total = tables.reactions.size();
  tables.sum_start.assign(1, 0);
  for (const SpeciesSum& sum : mechanism_extras.sums) {
    double offset = 0.0;
    for (const std::string& member : sum.members) {
      const Species* species = species_by_name.find(member.c_str());
      if (species != nullptr) {
        tables.sum_member.push_back(species->index - 1);
        continue;
      }
      for (const FixedSpecies& fixed : mechanism_extras.fixed) {
        if (fixed.name == member)
          offset = offset + fixed.concentration;
      }
    }
    tables.sum_offset.push_back(offset);
    tables.sum_start.push_back(static_cast<int>(tables.sum_member.size()));
  }
  tables.rate_factor.assign(reaction_total, 1.0);
  tables.factor_start.assign(1, 0);
  tables.member_start.assign(1, 0);
  std::vector<std::pair<int, int>> members;  // (species, factor position)
  for (size_t r = 0; r < reaction_total; r++) {
    const ReactionTerms* terms = tables.reactions[r]->terms;
    members.clear();
    if (terms != nullptr) {
      tables.rate_factor[r] = terms->fixed_factor;
      for (size_t f = 0; f < terms->sums.size(); f++) {
        const int sum = terms->sums[f];
        tables.factor_sum.push_back(sum);
        for (int m = tables.sum_start[static_cast<size_t>(sum)];
             m < tables.sum_start[static_cast<size_t>(sum) + 1]; m++) {
          members.emplace_back(tables.sum_member[static_cast<size_t>(m)], static_cast<int>(f));
        }
      }
    }
    tables.factor_start.push_back(static_cast<int>(tables.factor_sum.size()));
    // A member named twice in a sum weighs 2.
    std::sort(members.begin(), members.end());
    for (size_t m = 0; m < members.size(); m++) {
      if (m > 0 && members[m] == members[m - 1]) {
        tables.member_weight.back() += 1.0;
        continue;
      }
      tables.member_species.push_back(members[m].first);
      tables.member_factor.push_back(members[m].second);
      tables.member_weight.push_back(1.0);
    }
    tables.member_start.push_back(static_cast<int>(tables.member_species.size()));
  }
}

}  // namespace

void compile_mechanism() {
  release_mechanism_tables();
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    tables.species.push_back(static_cast<Species*>(node->element));
  }
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    tables.reactions.push_back(static_cast<Reaction*>(node->element));
  }
  const size_t n = tables.species.size();
  const size_t reaction_total = tables.reactions.size();

  // Entries of every reaction as species indices, in stored order.
  const SpeciesNameIndex species_by_name(problem.species_list);
  std::vector<int> product_start{0};
  std::vector<int> product_index;
  std::vector<double> product_coefficient;
  tables.reactant_start.push_back(0);
  for (size_t r = 0; r < reaction_total; r++) {
    const Reaction* reaction = tables.reactions[r];
    for (ListNode* e = list_next(reaction->reactants, nullptr); e != nullptr;
         e = list_next(reaction->reactants, e)) {
      tables.reactant_index.push_back(species_slot(species_by_name, entry_name(e)));
    }
    tables.reactant_start.push_back(static_cast<int>(tables.reactant_index.size()));
    size_t p = 0;
    for (ListNode* e = list_next(reaction->products, nullptr); e != nullptr;
         e = list_next(reaction->products, e), p++) {
      product_index.push_back(species_slot(species_by_name, entry_name(e)));
      product_coefficient.push_back(
          reaction->terms != nullptr ? reaction->terms->product_coefficients[p] : 1.0);
    }
    product_start.push_back(static_cast<int>(product_index.size()));
  }
  compile_extended_terms(species_by_name);
  const auto reactants_of = [](size_t r) {
    return std::pair<int, int>{tables.reactant_start[r], tables.reactant_start[r + 1]};
  };
  const auto products_of = [&product_start](size_t r) {
    return std::pair<int, int>{product_start[r], product_start[r + 1]};
  };

  // Per-species contribution sequences, in the accumulation order of the rate of change:
  // reactions in list order, within a reaction its reactant entries before its product entries.
  // One sweep over the reactions counts the entries of each species, a second files them; a
  // reaction is filed once among the consumers of a species however many entries it has.
  tables.change_start.assign(n + 1, 0);
  tables.consumer_start.assign(n + 1, 0);
  std::vector<int> last_consumer(n, -1);
  for (size_t r = 0; r < reaction_total; r++) {
    const auto [begin, end] = reactants_of(r);
    for (int e = begin; e < end; e++) {
      const size_t k = static_cast<size_t>(tables.reactant_index[static_cast<size_t>(e)]);
      tables.change_start[k + 1]++;
      if (last_consumer[k] != static_cast<int>(r)) {
        last_consumer[k] = static_cast<int>(r);
        tables.consumer_start[k + 1]++;
      }
    }
    for (int m = tables.member_start[r]; m < tables.member_start[r + 1]; m++) {
      const size_t k = static_cast<size_t>(tables.member_species[static_cast<size_t>(m)]);
      if (last_consumer[k] != static_cast<int>(r)) {
        last_consumer[k] = static_cast<int>(r);
        tables.consumer_start[k + 1]++;
      }
    }
    const auto [p_begin, p_end] = products_of(r);
    for (int e = p_begin; e < p_end; e++)
      tables.change_start[static_cast<size_t>(product_index[static_cast<size_t>(e)]) + 1]++;
  }
  for (size_t k = 0; k < n; k++) {
    tables.change_start[k + 1] += tables.change_start[k];
    tables.consumer_start[k + 1] += tables.consumer_start[k];
  }
  tables.change_reaction.resize(static_cast<size_t>(tables.change_start[n]));
  tables.change_sign.resize(static_cast<size_t>(tables.change_start[n]));
  tables.consumer_reaction.resize(static_cast<size_t>(tables.consumer_start[n]));
  std::vector<int> change_fill(tables.change_start.begin(), tables.change_start.end() - 1);
  std::vector<int> consumer_fill(tables.consumer_start.begin(), tables.consumer_start.end() - 1);
  last_consumer.assign(n, -1);
  const auto file_change = [&change_fill](size_t k, int r, double sign) {
    const size_t at = static_cast<size_t>(change_fill[k]++);
    tables.change_reaction[at] = r;
    tables.change_sign[at] = sign;
  };
  for (size_t r = 0; r < reaction_total; r++) {
    const int reaction = static_cast<int>(r);
    const auto [begin, end] = reactants_of(r);
    for (int e = begin; e < end; e++) {
      const size_t k = static_cast<size_t>(tables.reactant_index[static_cast<size_t>(e)]);
      file_change(k, reaction, -1.0);
      if (last_consumer[k] != reaction) {
        last_consumer[k] = reaction;
        tables.consumer_reaction[static_cast<size_t>(consumer_fill[k]++)] = reaction;
      }
    }
    for (int m = tables.member_start[r]; m < tables.member_start[r + 1]; m++) {
      const size_t k = static_cast<size_t>(tables.member_species[static_cast<size_t>(m)]);
      if (last_consumer[k] != reaction) {
        last_consumer[k] = reaction;
        tables.consumer_reaction[static_cast<size_t>(consumer_fill[k]++)] = reaction;
      }
    }
    const auto [p_begin, p_end] = products_of(r);
    for (int e = p_begin; e < p_end; e++) {
      file_change(static_cast<size_t>(product_index[static_cast<size_t>(e)]), reaction,
                  product_coefficient[static_cast<size_t>(e)]);
    }
  }

  // Net entry counts per reaction (products minus reactants), nonzero ones only, in species
  // order: the species a reaction touches are gathered, sorted and their counts reset after use.
  tables.net_start.push_back(0);
  std::vector<double> net(n, 0.0);
  std::vector<int> touched;
  for (size_t r = 0; r < reaction_total; r++) {
    touched.clear();
    const auto [begin, end] = reactants_of(r);
    for (int e = begin; e < end; e++) {
      const int k = tables.reactant_index[static_cast<size_t>(e)];
      net[static_cast<size_t>(k)] -= 1.0;
      touched.push_back(k);
    }
    const auto [p_begin, p_end] = products_of(r);
    for (int e = p_begin; e < p_end; e++) {
      const int k = product_index[static_cast<size_t>(e)];
      net[static_cast<size_t>(k)] += product_coefficient[static_cast<size_t>(e)];
      touched.push_back(k);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const int k : touched) {
      const size_t slot = static_cast<size_t>(k);
      if (net[slot] != 0.0) {
        tables.net_species.push_back(k);
        tables.net_count.push_back(net[slot]);
      }
      net[slot] = 0.0;
    }
    tables.net_start.push_back(static_cast<int>(tables.net_species.size()));
  }

  // The Jacobian's pattern: species j's consumer reactions reach the species of their nonzero net
  // entry counts.
  for (size_t j = 0; j < n; j++) {
    for (int c = tables.consumer_start[j]; c < tables.consumer_start[j + 1]; c++) {
      const size_t r = static_cast<size_t>(tables.consumer_reaction[static_cast<size_t>(c)]);
      for (int e = tables.net_start[r]; e < tables.net_start[r + 1]; e++) {
        const int d = tables.net_species[static_cast<size_t>(e)] - static_cast<int>(j);
        if (-d > tables.jacobian_mupper)
          tables.jacobian_mupper = -d;
        if (d > tables.jacobian_mlower)
          tables.jacobian_mlower = d;
      }
    }
  }
  build_jacobian_pattern();
  kinetics_context_init(&program_context, true);
}

void release_mechanism_tables() {
  SparseSymbolicDestroy(shared_symbolic);
  shared_symbolic = nullptr;
  shared_symbolic_tried = false;
  tables = MechanismTables{};
  program_context = KineticsContext{};
}

void kinetics_context_init(KineticsContext* context, bool update_records) {
  context->concentrations.assign(tables.species.size(), 0.0);
  context->rates.assign(tables.reactions.size(), 0.0);
  context->jacobian_diagonal.assign(tables.species.size(), 0.0);
  context->sum_values.assign(tables.sum_offset.size(), 0.0);
  context->update_records = update_records;
  kinetics_context_load_rate_constants(context);
}

void kinetics_context_load_rate_constants(KineticsContext* context) {
  context->rate_constants.resize(tables.reactions.size());
  for (size_t r = 0; r < tables.reactions.size(); r++)
    context->rate_constants[r] = tables.reactions[r]->rate_constant;
}

KineticsContext* kinetics_program_context() {
  return &program_context;
}

void kinetics_rhs(int /*N*/, double /*t*/, const Vector* y, Vector* ydot, void* rhs_data) {
  KineticsContext* context = context_of(rhs_data);
  const bool update_records = context->update_records;
  const double* conc = y->data;
  Species* const* species = tables.species.data();
  const int n = static_cast<int>(tables.species.size());
  double* state = context->concentrations.data();
  for (int k = 0; k < n; k++)
    state[k] = conc[k];
  if (update_records) {
    for (int k = 0; k < n; k++)
      species[k]->concentration = conc[k];
  }

  Reaction* const* reactions = tables.reactions.data();
  const double* rate_constants = context->rate_constants.data();
  double* rates = context->rates.data();
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const double* rate_factor = tables.rate_factor.data();
  const int* factor_start = tables.factor_start.data();
  const int* factor_sum = tables.factor_sum.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  for (int r = 0; r < reaction_total; r++) {
    double rate = rate_constants[r] * rate_factor[r];
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
      rate = rate * conc[reactant_index[e]];
    }
    for (int f = factor_start[r]; f < factor_start[r + 1]; f++)
      rate = rate * sums[factor_sum[f]];
    rates[r] = rate;
  }
  if (update_records) {
    for (int r = 0; r < reaction_total; r++)
      reactions[r]->rate = rates[r];
  }

  const int* change_start = tables.change_start.data();
  const int* change_reaction = tables.change_reaction.data();
  const double* change_sign = tables.change_sign.data();
  double* out = ydot->data;
  for (int k = 0; k < n; k++) {
    double sum = 0.0;
    for (int e = change_start[k]; e < change_start[k + 1]; e++) {
      sum = sum + change_sign[e] * rates[change_reaction[e]];
    }
    if (update_records)
      species[k]->rate_of_change = sum;
    out[k] = sum;
  }
}

namespace {

// The context of a Jacobian evaluation. Outside an integrator (no data) the state is the one in
// the Species records.
KineticsContext* jacobian_context(void* jacobian_data) {
  KineticsContext* context = context_of(jacobian_data);
  if (jacobian_data == nullptr) {
    for (size_t k = 0; k < tables.species.size(); k++)
      context->concentrations[k] = tables.species[k]->concentration;
  }
  return context;
}

// Fills a Jacobian column by column for kinetics_jacobian and kinetics_band_jacobian:
// column_of(j) gives p with p[i] the element (i, j), for the rows j-mupper..j+mlower the matrix
// stores. Those rows start at 0.0 and every element takes its contributions in reaction-list
// order, as the element-by-element sums do, so both matrix kinds hold the same values.
template <class ColumnOf>
void fill_kinetics_jacobian(void* jacobian_data, int mupper, int mlower, ColumnOf column_of) {
  KineticsContext* context = jacobian_context(jacobian_data);
  const double* conc = context->concentrations.data();
  const double* rate_constants = context->rate_constants.data();
  const int n = static_cast<int>(tables.species.size());
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  for (int j = 0; j < n; j++) {
    double* column = column_of(j);
    const int first_row = j - mupper > 0 ? j - mupper : 0;
    const int last_row = j + mlower < n - 1 ? j + mlower : n - 1;
    for (int i = first_row; i <= last_row; i++)
      column[i] = 0.0;
    for (int c = consumer_start[j]; c < consumer_start[j + 1]; c++) {
      const int r = consumer_reaction[c];
      const double dk =
          reaction_rate_derivative(r, j, conc, sums, rate_constants[r] * rate_factor[r]);
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        column[net_species[e]] = column[net_species[e]] + net_count[e] * dk;
      }
    }
  }
}

}  // namespace

void kinetics_jacobian(int /*N*/, SquareMatrix* J, RightSideFn /*f*/, void* /*rhs_data*/,
                       double /*t*/, Vector* /*y*/, Vector* /*fy*/, Vector* /*ewt*/, double /*h*/,
                       double /*roundoff*/, void* jacobian_data, int* /*rhs_eval_counter*/,
                       Vector* /*tmp1*/, Vector* /*tmp2*/, Vector* /*tmp3*/) {
  const int n = static_cast<int>(tables.species.size());
  fill_kinetics_jacobian(jacobian_data, n - 1, n - 1, [J](int j) { return J->cols[j]; });
}

void kinetics_band_jacobian(int /*N*/, int mupper, int mlower, BandMatrix* J, RightSideFn /*f*/,
                            void* /*rhs_data*/, double /*t*/, Vector* /*y*/, Vector* /*fy*/,
                            Vector* /*ewt*/, double /*h*/, double /*roundoff*/, void* jacobian_data,
                            int* /*rhs_eval_counter*/, Vector* /*tmp1*/, Vector* /*tmp2*/,
                            Vector* /*tmp3*/) {
  // Column j's storage begins with row j - smu; shifted so that index i is row i.
  fill_kinetics_jacobian(jacobian_data, mupper, mlower,
                         [J](int j) { return J->cols[j] + J->smu - j; });
}

void kinetics_jacobian_bandwidths(int* mupper, int* mlower) {
  *mupper = tables.jacobian_mupper;
  *mlower = tables.jacobian_mlower;
}

const SparsePattern* kinetics_sparse_pattern() {
  // Integrators of a fit may be made on several threads at once.
  static std::mutex analysis_mutex;
  const std::lock_guard<std::mutex> lock(analysis_mutex);
  if (!shared_symbolic_tried) {
    shared_symbolic_tried = true;
    shared_symbolic = SparseAnalyse(&tables.jac_pattern, nullptr);
    tables.jac_pattern.symbolic = shared_symbolic;
  }
  return &tables.jac_pattern;
}

void kinetics_sparse_jacobian(int /*N*/, const SparsePattern* /*pattern*/, double* values,
                              double /*t*/, const Vector* /*y*/, const Vector* /*fy*/,
                              void* jacobian_data) {
  KineticsContext* context = jacobian_context(jacobian_data);
  const double* conc = context->concentrations.data();
  const double* rate_constants = context->rate_constants.data();
  const int n = static_cast<int>(tables.species.size());
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const double* net_count = tables.net_count.data();
  const int* slot = tables.jac_slot.data();
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  const int nnz = tables.jac_col_start[static_cast<size_t>(n)];
  for (int p = 0; p < nnz; p++)
    values[p] = 0.0;
  // The contributions in kinetics_jacobian's order; entry (i, j) takes exactly those of J(i, j).
  for (int j = 0; j < n; j++) {
    for (int c = consumer_start[j]; c < consumer_start[j + 1]; c++) {
      const int r = consumer_reaction[c];
      const double dk =
          reaction_rate_derivative(r, j, conc, sums, rate_constants[r] * rate_factor[r]);
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        const int p = *slot++;
        values[p] = values[p] + net_count[e] * dk;
      }
    }
  }
}

SparsePreconditioner* kinetics_sparse_preconditioner(KineticsContext* context) {
  if (context->sparse_preconditioner == nullptr) {
    const SparsePattern* pattern = kinetics_sparse_pattern();
    if (pattern->symbolic == nullptr)
      return nullptr;
    context->sparse_preconditioner.reset(
        SparsePreconditionerCreate(pattern, kinetics_sparse_jacobian, context));
  }
  return context->sparse_preconditioner.get();
}

int kinetics_jtimes(int /*N*/, const Vector* v, Vector* Jv, double /*t*/, const Vector* y,
                    const Vector* /*fy*/, void* jac_data, Vector* /*tmp*/) {
  KineticsContext* context = context_of(jac_data);
  const double* conc = y->data;
  const double* dir = v->data;
  double* out = Jv->data;
  const int n = static_cast<int>(tables.species.size());
  for (int i = 0; i < n; i++)
    out[i] = 0.0;
  const double* rate_constants = context->rate_constants.data();
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  for (int r = 0; r < reaction_total; r++) {
    // d(product of the entries' concentrations) along v, by the product rule over the entries.
    double along = 0.0;
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
      double term = dir[reactant_index[e]];
      for (int o = reactant_start[r]; o < reactant_start[r + 1]; o++) {
        if (o != e)
          term = term * conc[reactant_index[o]];
      }
      along = along + term;
    }
    if (has_sum_factors(r))
      along = sum_rate_along(r, along, conc, dir, sums);
    const double drate = (rate_constants[r] * rate_factor[r]) * along;
    for (int e = net_start[r]; e < net_start[r + 1]; e++)
      out[net_species[e]] = out[net_species[e]] + net_count[e] * drate;
  }
  return 0;
}

namespace {

// The rate of reaction r with its constant left out, at the concentrations conc: the rate factor
// times the reactant entries' concentrations times the values of its sums, multiplied in the order
// of the right-hand side.
double rate_per_constant_at(int r, const double* conc) {
  const size_t reaction = static_cast<size_t>(r);
  double rate = tables.rate_factor[reaction];
  for (int e = tables.reactant_start[reaction]; e < tables.reactant_start[reaction + 1]; e++)
    rate = rate * conc[tables.reactant_index[static_cast<size_t>(e)]];
  for (int f = tables.factor_start[reaction]; f < tables.factor_start[reaction + 1]; f++) {
    const size_t sum = static_cast<size_t>(tables.factor_sum[static_cast<size_t>(f)]);
    double value = tables.sum_offset[sum];
    for (int m = tables.sum_start[sum]; m < tables.sum_start[sum + 1]; m++)
      value = value + conc[tables.sum_member[static_cast<size_t>(m)]];
    rate = rate * value;
  }
  return rate;
}

}  // namespace

void kinetics_add_rate_constant_derivative(int r, const Vector* y, double scale, Vector* out) {
  const size_t reaction = static_cast<size_t>(r);
  const double per_constant = rate_per_constant_at(r, y->data);
  const double d = scale * per_constant;
  for (int e = tables.net_start[reaction]; e < tables.net_start[reaction + 1]; e++) {
    const int i = tables.net_species[static_cast<size_t>(e)];
    out->data[i] = out->data[i] + tables.net_count[static_cast<size_t>(e)] * d;
  }
}

void kinetics_prepare_sensitivities(KineticsSensitivities* sens) {
  sens->at.clear();
  sens->entry_derivative.clear();
  if (!tables.factor_sum.empty())
    return;
  sens->at.assign(tables.species.size(), NAN);
  sens->entry_derivative.assign(tables.reactant_index.size(), 0.0);
}

void kinetics_sensitivity_rhs(int N, double t, const Vector* y, const Vector* ydot, int j,
                              const Vector* yS, Vector* ySdot, void* sens_data) {
  auto* sens = static_cast<KineticsSensitivities*>(sens_data);
  const int reaction = sens->reactions[static_cast<std::size_t>(j)];
  if (sens->at.empty()) {
    kinetics_jtimes(N, yS, ySdot, t, y, ydot, sens->context, nullptr);
    kinetics_add_rate_constant_derivative(reaction, y, 1.0, ySdot);
    return;
  }
  const double* conc = y->data;
  const int n = static_cast<int>(tables.species.size());
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  double* partial = sens->entry_derivative.data();
  bool same = true;
  for (int i = 0; i < n && same; i++)
    same = sens->at[static_cast<std::size_t>(i)] == conc[i];
  if (!same) {
    // The rates' derivatives by each reactant entry at this state, once for all parameters.
    const double* rate_constants = sens->context->rate_constants.data();
    const double* rate_factor = tables.rate_factor.data();
    for (int r = 0; r < reaction_total; r++) {
      for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
        double d = rate_constants[r] * rate_factor[r];
        for (int o = reactant_start[r]; o < reactant_start[r + 1]; o++) {
          if (o != e)
            d = d * conc[reactant_index[o]];
        }
        partial[e] = d;
      }
    }
    for (int i = 0; i < n; i++)
      sens->at[static_cast<std::size_t>(i)] = conc[i];
  }
  const double* dir = yS->data;
  double* out = ySdot->data;
  for (int i = 0; i < n; i++)
    out[i] = 0.0;
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  for (int r = 0; r < reaction_total; r++) {
    double drate = 0.0;
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++)
      drate = drate + partial[e] * dir[reactant_index[e]];
    for (int e = net_start[r]; e < net_start[r + 1]; e++)
      out[net_species[e]] = out[net_species[e]] + net_count[e] * drate;
  }
  kinetics_add_rate_constant_derivative(reaction, y, 1.0, ySdot);
}

int kinetics_jacobi_setup(const PrecondSetupInput* in, int* jcur, void* precond_data) {
  KineticsContext* context = context_of(precond_data);
  const double* conc = in->y->data;
  const double* rate_constants = context->rate_constants.data();
  double* diagonal = context->jacobian_diagonal.data();
  const int n = static_cast<int>(tables.species.size());
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  // J(i, i): only reactions with species i among their reactants contribute, each with i's net
  // entry count in it (a few entries per reaction to look through).
  for (int i = 0; i < n; i++) {
    double sum = 0.0;
    for (int c = consumer_start[i]; c < consumer_start[i + 1]; c++) {
      const int r = consumer_reaction[c];
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        if (net_species[e] == i)
          sum = sum + net_count[e] * reaction_rate_derivative(r, i, conc, sums,
                                                              rate_constants[r] * rate_factor[r]);
      }
    }
    diagonal[i] = sum;
  }
  *jcur = 1;
  return 0;
}

int kinetics_jacobi_solve(const PrecondSolveInput* in, const Vector* r, Vector* z,
                          void* precond_data) {
  const KineticsContext* context = context_of(precond_data);
  const double* diagonal = context->jacobian_diagonal.data();
  const int n = static_cast<int>(tables.species.size());
  for (int i = 0; i < n; i++) {
    const double divisor = 1.0 - in->gamma * diagonal[i];
    if (divisor == 0.0)
      return 1;
    z->data[i] = r->data[i] / divisor;
  }
  return 0;
}

double kinetics_rate_per_constant(const KineticsContext* context, int r) {
  return rate_per_constant_at(r, context->concentrations.data());
}

void set_concentrations(List species, const Vector* v) {
  int k = 0;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    static_cast<Species*>(node->element)->concentration = v->data[k++];
  }
}

void reset_concentrations(List species, Vector* v) {
  int k = 0;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    Species* s = static_cast<Species*>(node->element);
    v->data[k] = s->initial_concentration;
    s->concentration = v->data[k];
    k++;
  }
}

void save_initial_concentrations(List species) {
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    Species* s = static_cast<Species*>(node->element);
    s->initial_concentration = s->concentration;
  }
}

void compute_reaction_rates(List reactions, List species) {
  for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
       node = list_next(reactions, node)) {
    Reaction* reaction = static_cast<Reaction*>(node->element);
    reaction->rate = reaction->rate_constant;
    for (ListNode* e = list_next(reaction->reactants, nullptr); e != nullptr;
         e = list_next(reaction->reactants, e)) {
      reaction->rate = reaction->rate * species_concentration(species, entry_name(e));
    }
  }
}

void compute_rates_of_change(List reactions, List species) {
  compute_reaction_rates(reactions, species);
  for (ListNode* s_node = list_next(species, nullptr); s_node != nullptr;
       s_node = list_next(species, s_node)) {
    Species* s = static_cast<Species*>(s_node->element);
    s->rate_of_change = 0.0;
    for (ListNode* r_node = list_next(reactions, nullptr); r_node != nullptr;
         r_node = list_next(reactions, r_node)) {
      const Reaction* reaction = static_cast<const Reaction*>(r_node->element);
      for (ListNode* e = list_next(reaction->reactants, nullptr); e != nullptr;
           e = list_next(reaction->reactants, e)) {
        if (std::strcmp(entry_name(e), s->name) == 0)
          s->rate_of_change -= reaction->rate;
      }
      for (ListNode* e = list_next(reaction->products, nullptr); e != nullptr;
           e = list_next(reaction->products, e)) {
        if (std::strcmp(entry_name(e), s->name) == 0)
          s->rate_of_change += reaction->rate;
      }
    }
  }
}

double species_concentration(List species, const char* name) {
  ListNode* found = nullptr;
  if (list_find(species, name, species_name_compare, &found) != 0) {
    std::printf("%s is not a valid species name!\n", name);
    throw FatalExit{1};
  }
  return static_cast<const Species*>(found->element)->concentration;
}

double rate_law_derivative(List reactants, const char* x) {
  double product = 1.0;
  double m = 0.0;
  for (ListNode* e = list_next(reactants, nullptr); e != nullptr; e = list_next(reactants, e)) {
    if (std::strcmp(entry_name(e), x) == 0) {
      m = m + 1.0;
      if (m >= 2.0)
        product = product * species_concentration(problem.species_list, x);
    } else {
      product = product * species_concentration(problem.species_list, entry_name(e));
    }
  }
  return m > 0.0 ? product * m : product * 1.0;
}
