// kinetics_jacobian.h — the derivatives of the rate equations over the compiled mechanism: the
// dense, band and sparse Jacobian routines handed to the integrator's linear solvers, J*v and the
// Jacobi preconditioner of the Krylov solver, and the derivatives by the rate constants with the
// forward-sensitivity right-hand side.
#ifndef TARVO_KINETICS_JACOBIAN_H
#define TARVO_KINETICS_JACOBIAN_H

#include "base/vector.h"
#include "linalg/band.h"
#include "linalg/dense.h"
#include "solver/kinetics/kinetics.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/linear/zarnspgmr.h"
#include "zarn/zarn.h"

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

// Sizes the caches of sens for the compiled mechanism, so that the sensitivity right-hand side
// allocates nothing; a mechanism with sums of species keeps kinetics_jtimes instead.
void kinetics_prepare_sensitivities(KineticsSensitivities* sens);

// The forward-sensitivity right-hand side (SensRhsFn of zarn/sens) for sens_data a
// KineticsSensitivities: ySdot = J(y) yS + d f / d k_r for parameter j's reaction r, with J*v
// from the index tables (kinetics_jtimes) at y. Touches no record; allocates nothing.
void kinetics_sensitivity_rhs(int N, double t, const Vector* y, const Vector* ydot, int j,
                              const Vector* yS, Vector* ySdot, void* sens_data);

// The same for count parameters at once, in lanes (SensRhsLanesFn of zarn/sens): lane c holds
// parameter params[c] at yS[i * stride + c] and receives its right-hand side at ySdot[i * stride
// + c], with the bits kinetics_sensitivity_rhs gives it; one pass over the reactions for all
// lanes. For a mechanism without sums of species only (kinetics_sensitivities_in_lanes), and
// stride at most SENS_LANES. Reads neither t nor ydot; allocates nothing.
void kinetics_sensitivity_rhs_lanes(int N, double t, const Vector* y, const Vector* ydot, int count,
                                    const int* params, int stride, const double* yS, double* ySdot,
                                    void* sens_data);
// Whether kinetics_sensitivity_rhs_lanes serves sens (prepared by kinetics_prepare_sensitivities).
bool kinetics_sensitivities_in_lanes(const KineticsSensitivities* sens);

#endif
