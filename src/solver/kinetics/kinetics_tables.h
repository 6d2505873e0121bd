// kinetics_tables.h — the index tables compiled from the program's mechanism, shared by the
// right-hand side and the Jacobians, and the sums of species evaluated from them (internal to
// src/solver/kinetics).
#ifndef TARVO_KINETICS_TABLES_H
#define TARVO_KINETICS_TABLES_H

#include <vector>

#include "solver/input/mechanism.h"
#include "zarn/linear/zarnsparse.h"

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
  // The analysis of jac_pattern shared by every integrator, made at the first need.
  SparseSymbolic* shared_symbolic = nullptr;
  bool shared_symbolic_tried = false;
};

// The program's one set of tables (compile_mechanism builds them, release_mechanism_tables empties
// them).
extern MechanismTables mechanism_tables;

// The values of every sum at the concentrations conc.
inline void evaluate_sums(const double* conc, double* sums) {
  const int sum_total = static_cast<int>(mechanism_tables.sum_offset.size());
  const int* start = mechanism_tables.sum_start.data();
  const int* member = mechanism_tables.sum_member.data();
  for (int s = 0; s < sum_total; s++) {
    double value = mechanism_tables.sum_offset[static_cast<size_t>(s)];
    for (int m = start[s]; m < start[s + 1]; m++)
      value = value + conc[member[m]];
    sums[s] = value;
  }
}

#endif
