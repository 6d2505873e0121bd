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

// Error control of the sensitivities.
constexpr int SENS_ERRCON_STATE = 0;  // only the state's error is tested
constexpr int SENS_ERRCON_FULL = 1;   // the sensitivities' errors are tested too

// Results of ZarnSensInit, ZarnSensGet and ZarnSensDky.
constexpr int SENS_OK = 0;
constexpr int SENS_NULL_HANDLE = -1;
constexpr int SENS_ILLEGAL_INPUT = -2;
constexpr int SENS_MEMORY_FAILED = -3;
constexpr int SENS_NOT_ATTACHED = -4;
constexpr int SENS_ILLEGAL_T = -5;

// The sensitivity right-hand side of parameter j: fills ySdot with J(t, y) yS + df/dp_j at the
// state y, whose f value ydot = f(t, y) is given. Must not change y, ydot or yS.
using SensRhsFn = void (*)(int N, double t, const Vector* y, const Vector* ydot, int j,
                           const Vector* yS, Vector* ySdot, void* sens_data);

// The sensitivity right-hand sides of count parameters at once, in lanes: lane c (0 <= c < count)
// holds parameter params[c], component i of its sensitivity at yS[i * stride + c], and receives
// J(t, y) yS_c + df/dp_params[c] at ySdot[i * stride + c]. stride is a multiple of 4 and at least
// count; the lanes of yS from count on are 0.0, those of ySdot may be left as anything. Each lane
// must receive what SensRhsFn gives for it.
using SensRhsLanesFn = void (*)(int N, double t, const Vector* y, const Vector* ydot, int count,
                                const int* params, int stride, const double* yS, double* ySdot,
                                void* sens_data);

struct SensOptions {
  int error_control = SENS_ERRCON_FULL;
  // Ns parameter magnitudes for the default absolute tolerances (null: all 1). Must be finite
  // and not 0.
  const double* pbar = nullptr;
  // Ns Vectors of absolute tolerances of the sensitivities (null: the state's divided by
  // |pbar_j|); copied. Every component must be above 0.
  Vector* const* abstol = nullptr;
  // Whether the right-hand sides handed to the linear solver are scaled to the sensitivity's
  // size first (1): needed by a solver with a tolerance of its own in the state's weights (the
  // Krylov solver); a direct solver (0) gives the same result without it.
  int scale_solves = 1;
  // The right-hand sides of several parameters at once (null: fS one at a time). With it, and
  // under Newton iteration, the correctors of a step are solved together in lanes of up to
  // SENS_LANES parameters: one call of fS_lanes and one solve through the linear solver's lanes
  // (or its solves one after the other) per iteration for all of them.
  SensRhsLanesFn fS_lanes = nullptr;
  // Whether fS and fS_lanes read ydot (1). With 0 the module evaluates f at the corrected
  // solution only where the linear solver may need it (a solver without lanes, and the Krylov
  // continuation of a slow corrector), which saves one evaluation of f per step.
  int rhs_uses_ydot = 1;
};

// Parameters corrected together in one set of lanes at most.
constexpr int SENS_LANES = 16;

// The counters of the module.
struct SensCounters {
  long rhs_evals = 0;       // calls of the sensitivity right-hand side
  long solves = 0;          // linear solves (or functional iterations) of the sensitivities
  long conv_failures = 0;   // failed sensitivity correctors (each retried the step smaller)
  long error_failures = 0;  // failed error tests caused by the sensitivities (full control)
};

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
