// kinetics.cpp — the compilation of the mechanism into index tables, and the right-hand side.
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

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics_tables.h"

namespace {

MechanismTables& tables = mechanism_tables;
KineticsContext program_context;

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
  SparseSymbolicDestroy(tables.shared_symbolic);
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
