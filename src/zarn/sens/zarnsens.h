// zarnsens.h — forward sensitivities for Zarn: the derivatives s_j = dy/dp_j of the solution with
// respect to parameters p_j, integrated with the state by the staggered direct method.
//
// The sensitivities satisfy s_j' = J(t, y) s_j + df/dp_j (J = df/dy). Each s_j has a Nordsieck
// array of its own that is predicted, rescaled and changed in order exactly as the state's
// history. Once the state's corrector has converged on a step at y_n, each s_j is corrected with
// the same method formula and the same Newton matrix: the corrector equation
//   e_j = gamma * (J(y_n) (s_pred + e_j) + df/dp_j) - z_j[1] / l[1]
// is linear in e_j, and is iterated as e_j += M^-1 r with the linear solver's factors M of
// I - gamma*J (the Krylov solver through J*v products at y_n). With full error control the
// corrections take part in the local error test and the order selection, in weights of their own
// (1 / (reltol |s_ij| + abstolS_ij), abstolS_ij = abstol_i / |pbar_j| unless given); with state
// error control only the state's error decides, so the state's steps are those of a run without
// sensitivities (as long as no sensitivity corrector fails: that retries the step smaller).
//
// The arrays of up to SENS_LANES parameters are held together in lanes, and with fS_lanes their
// correctors are solved together (one right-hand side call and one solve of all of them per
// iteration, a GMRES of all of them where the plain iteration is not enough).
//
// Attach with ZarnSensInit after ZarnMalloc and before the first Zarn call; read the
// sensitivities with ZarnSensGet after each Zarn call. ZarnRelease releases the module.
#ifndef TARVO_ZARN_SENS_ZARNSENS_H
#define TARVO_ZARN_SENS_ZARNSENS_H

#include "base/vector.h"
#include "zarn/sens/zarnsens_types.h"

// Attaches Ns sensitivities to the integrator zarn_mem, which must not have been advanced yet:
// initial values yS0[0..Ns-1] (copied), right-hand side fS with its sens_data (which must outlive
// the integrator), options (null: defaults). Returns SENS_OK, or a negative result after one
// message "ZarnSensInit-- ..." on the integrator's message stream (nothing attached then).
int ZarnSensInit(void* zarn_mem, int Ns, SensRhsFn fS, void* sens_data, Vector* const* yS0,
                 const SensOptions* options);

// Fills yS[0..Ns-1] with the sensitivities interpolated at t, which must lie within the last step
// (as for ZarnDky; after Zarn returned, its *t does). Returns SENS_OK or a negative result (with
// a message "ZarnSensGet-- ...").
int ZarnSensGet(void* zarn_mem, double t, Vector* const* yS);

// The k-th derivative of sensitivity j's interpolating polynomial at t (0 <= k <= order), as
// ZarnDky gives it for the state.
int ZarnSensDky(void* zarn_mem, double t, int k, int j, Vector* dky);

// The module's counters; SENS_NOT_ATTACHED (counters left as they are) without a module.
int ZarnSensGetCounters(void* zarn_mem, SensCounters* counters);

#endif
