// kinetics.h — the rate equations of mass-action kinetics over the program's mechanism: the
// right-hand side and its analytic Jacobian handed to the integrator, and the routines that move
// concentrations between the Species records and Vectors.
//
// The mechanism is compiled once into index tables (compile_mechanism) so that the right-hand
// side and the Jacobian run over flat arrays instead of matching names; the floating-point
// operations and their order are those of the name-matching walk over the lists, so the results
// are bit for bit the same.
#ifndef TARVO_KINETICS_H
#define TARVO_KINETICS_H

#include <memory>
#include <vector>

#include "base/alnode.h"
#include "base/vector.h"
#include "linalg/band.h"
#include "linalg/dense.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"

// What one integrator's callbacks work on: the rate constants they use, the state last handed to
// the right-hand side and the reaction rates at that state. The compiled tables are shared and
// read-only once built, so several integrators can run at once (one per thread), each with a
// context of its own passed as rhs_data and jacobian_data. A context must outlive the integrator
// it is given to. The program's own context (kinetics_program_context) also leaves the state, the
// rates and the rates of change in the Species and Reaction records, as the name-matching walk
// does; other contexts touch no record.
struct KineticsContext {
  std::vector<double> rate_constants;     // reaction-list order
  std::vector<double> concentrations;     // species order: the state of the last right-hand side
  std::vector<double> rates;              // reaction-list order: the rates at that state
  std::vector<double> jacobian_diagonal;  // species order: J(i, i) at the last Jacobi set-up
  std::vector<double> sum_values;         // the mechanism's sums at the last evaluated state
  bool update_records = false;
  // The sparse preconditioner of the Krylov solver's integrators on this context, made at the
  // first need (kinetics_sparse_preconditioner) and kept for the next integrator.
  std::unique_ptr<SparsePreconditioner, void (*)(SparsePreconditioner*)> sparse_preconditioner{
      nullptr, SparsePreconditionerDestroy};
};

// Builds the index tables of the program's reaction_list and species_list. Must be called after
// the species list is built and again whenever either list changes; the lists must outlive the
// tables. A reactant or product name that names no species prints
// "NAME is not a valid species name!" and ends the run with status 1.
void compile_mechanism();
// Releases the index tables (the lists are untouched).
void release_mechanism_tables();

// Sizes context for the compiled mechanism and loads its rate constants from the reactions.
// update_records: whether the right-hand side also writes into the Species and Reaction records.
void kinetics_context_init(KineticsContext* context, bool update_records);
// Copies the rate constants of the reactions, in list order, into context.
void kinetics_context_load_rate_constants(KineticsContext* context);
// The program's own context (records updated), sized by compile_mechanism. Its rate constants
// are those loaded last: create_kinetics_integrator reloads them from the reactions.
KineticsContext* kinetics_program_context();

// The integrator's right-hand side: keeps y as the context's state, computes every reaction's
// rate (k times the concentration of each reactant entry, in stored order) and every species'
// rate of change (one subtraction per reactant entry and one addition per product entry,
// reactions in list order), and writes the rates of change into ydot in species order.
// rhs_data is the KineticsContext; null means the program's context with its rate constants
// reloaded from the reactions first (for callers outside an integrator). N and t are ignored.
// A reaction of the extended language also takes its fixed-species factor and its sums into the
// rate (k * factor * entries * sums) and forms each product entry with its coefficient.
// Allocates nothing.
void kinetics_rhs(int N, double t, const Vector* y, Vector* ydot, void* rhs_data);

// What the sensitivity right-hand side of an integrator works on: its kinetics context and the
// reactions (reaction-list indices) whose rate constants are the parameters, in parameter order.
struct KineticsSensitivities {
  KineticsContext* context = nullptr;  // its sum values serve as scratch
  std::vector<int> reactions;
  // The derivatives of every reaction's rate with respect to each of its reactant entries at the
  // state `at`, kept while the integrator asks for the sensitivities of one step at one state
  // (kinetics_prepare_sensitivities sizes them; empty: J*v from kinetics_jtimes).
  std::vector<double> at;
  std::vector<double> entry_derivative;
};

// For each species in list order: concentration = v[k].
void set_concentrations(List species, const Vector* v);
// For each species in list order: v[k] = initial_concentration, then concentration = v[k].
void reset_concentrations(List species, Vector* v);
// Copies each species' concentration into its initial_concentration, from which every fit
// evaluation restarts.
void save_initial_concentrations(List species);
// The literal name-matching walk of the plain language (the terms of the extended language are
// not in it): kept as the reference the compiled tables are tested against.
// Sets the rate of every reaction from the concentrations in the Species records, matching the
// reactant names afresh (the literal walk; the right-hand side uses the compiled tables).
void compute_reaction_rates(List reactions, List species);
// compute_reaction_rates, then the rate of change of every species, by name matching.
void compute_rates_of_change(List reactions, List species);
// The concentration of the species called name; prints "NAME is not a valid species name!" and
// ends the run with status 1 when there is none.
double species_concentration(List species, const char* name);
// The partial derivative of the product of the concentrations of the entries of reactants with
// respect to the concentration of species x: m * [x]^(m-1) * (product of the other entries) for
// m entries equal to x, multiplied up in list order.
double rate_law_derivative(List reactants, const char* x);

#endif
