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
#include "linalg/band.h"
#include "linalg/dense.h"
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/linear/zarnspgmr.h"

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

// The dense solver's Jacobian routine: fills J completely with J(i, j) = d(rate of change of
// species i)/d(concentration of species j), from the state the right-hand side last left in the
// context jacobian_data (the integrator always evaluates the right-hand side at the state whose
// Jacobian it asks for immediately before; null means the program's context, rate constants
// reloaded). For each reaction R with
// species j among its reactants the contribution to row i is c * (D * k), where c is the number
// of entries of species i among R's products minus that among its reactants and D the
// derivative of R's concentration product with respect to species j (rate_law_derivative).
// In the extended language k is k * fixed factor, c the net coefficient (product coefficients
// minus reactant entries), and for a reaction with sums D is the derivative of entries * sums by
// the product rule; species j then also counts when it is a member of one of R's sums.
// Only J and jacobian_data are used; the other arguments are ignored. Allocates nothing.
void kinetics_jacobian(int N, SquareMatrix* J, RightSideFn f, void* rhs_data, double t, Vector* y,
                       Vector* fy, Vector* ewt, double h, double roundoff, void* jacobian_data,
                       int* rhs_eval_counter, Vector* tmp1, Vector* tmp2, Vector* tmp3);

// The band solver's Jacobian routine: the elements of kinetics_jacobian, with the same arithmetic
// for each, written into the band of J (rows j-mupper..j+mlower of column j, which start at 0.0).
// mupper and mlower must be at least the bandwidths of kinetics_jacobian_bandwidths, so that every
// element that may be nonzero lies in the band. Allocates nothing.
void kinetics_band_jacobian(int N, int mupper, int mlower, BandMatrix* J, RightSideFn f,
                            void* rhs_data, double t, Vector* y, Vector* fy, Vector* ewt, double h,
                            double roundoff, void* jacobian_data, int* rhs_eval_counter,
                            Vector* tmp1, Vector* tmp2, Vector* tmp3);
// The bandwidths of the Jacobian's pattern in species order (compiled by compile_mechanism): the
// largest j - i and i - j over the elements (i, j) that may be nonzero, those where species j is a
// reactant of a reaction whose net entry count of species i is not 0 (0 and 0 when there are
// none).
void kinetics_jacobian_bandwidths(int* mupper, int* mlower);
// The pattern of the compiled mechanism's Jacobian for the sparse solver: entry (i, j) where
// species j is a reactant of a reaction that changes species i (net entry count not 0), and every
// diagonal entry. Its symbolic analysis is made at the first call and shared by every integrator
// until the tables are released (null when it could not be made: each integrator then makes its
// own). Valid until compile_mechanism or release_mechanism_tables runs again.
const SparsePattern* kinetics_sparse_pattern();
// The sparse solver's Jacobian routine: fills the values of kinetics_sparse_pattern() at the
// state the right-hand side last left in the context jacobian_data, every entry taking the same
// contributions in the same order as kinetics_jacobian gives the same element (so the values
// are bit for bit those of the dense matrix). Allocates nothing.
void kinetics_sparse_jacobian(int N, const SparsePattern* pattern, double* values, double t,
                              const Vector* y, const Vector* fy, void* jacobian_data);
// The sparse preconditioner for an integrator working on context: the one the context holds, made
// now from kinetics_sparse_pattern() and kinetics_sparse_jacobian if it has none. Null when it
// cannot be made (memory, or no analysis of the pattern).
SparsePreconditioner* kinetics_sparse_preconditioner(KineticsContext* context);
// The Krylov solver's J*v: Jv = J(y) v from the index tables, at the state y the solver passes
// (its current Newton iterate), not at the state last left in the context; jac_data is the
// KineticsContext (for its rate constants; null: the program's, reloaded). For each reaction the
// derivative of its rate along v is k times the sum over its reactant entries of v at the entry
// times the product of the other entries' concentrations; species i receives its net entry count
// times that. Allocates nothing; always returns 0.
int kinetics_jtimes(int N, const Vector* v, Vector* Jv, double t, const Vector* y, const Vector* fy,
                    void* jac_data, Vector* tmp);
// The Jacobi preconditioner of the Krylov solver, P = diag(I - gamma*J). The set-up evaluates
// the diagonal of J at the predicted solution from the index tables into the context
// (precond_data) every time it is called, since that costs less than one right-hand side, and so
// always reports fresh data (*jcur = 1). The solve divides by 1 - gamma*J(i, i) with the
// current gamma; a divisor of exactly 0 is a recoverable failure (the step is retried smaller).
int kinetics_jacobi_setup(const PrecondSetupInput* in, int* jcur, void* precond_data);
int kinetics_jacobi_solve(const PrecondSolveInput* in, const Vector* r, Vector* z,
                          void* precond_data);

// The derivative of reaction r's rate with respect to its own rate constant k at the state last
// left in context (by the right-hand side): the rate with k left out,
//   fixed-species factor * (product of the reactant entries' concentrations) * (product of the
//   values of its sums),
// each factor 1 where the reaction has none; for a reaction of the plain language the product of
// its reactant entries. Species i's rate of change depends on k_r through its net coefficient in
// r times this. Allocates nothing.
double kinetics_rate_per_constant(const KineticsContext* context, int r);

// d f / d k_r, the derivative of the rates of change with respect to the rate constant of
// reaction r (reaction-list order) at the state y: the reaction's rate divided by its constant
// (kinetics_rate_per_constant's factors, taken at y), times its net coefficients. Adds scale
// times it to out (species order); exact, and touches only the species the reaction changes.
// Allocates nothing.
void kinetics_add_rate_constant_derivative(int r, const Vector* y, double scale, Vector* out);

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

// Sizes the caches of sens for the compiled mechanism, so that the sensitivity right-hand side
// allocates nothing; a mechanism with sums of species keeps kinetics_jtimes instead.
void kinetics_prepare_sensitivities(KineticsSensitivities* sens);

// The forward-sensitivity right-hand side (SensRhsFn of zarn/sens) for sens_data a
// KineticsSensitivities: ySdot = J(y) yS + d f / d k_r for parameter j's reaction r, with J*v
// from the index tables (kinetics_jtimes) at y. Touches no record; allocates nothing.
void kinetics_sensitivity_rhs(int N, double t, const Vector* y, const Vector* ydot, int j,
                              const Vector* yS, Vector* ySdot, void* sens_data);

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
