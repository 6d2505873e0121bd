// zarnsens_types.h — the constants, callback types, options and counters of the forward
// sensitivities (zarnsens.h is the interface; this part of it is also what the module's own
// record is made of).
#ifndef TARVO_ZARN_SENS_ZARNSENS_TYPES_H
#define TARVO_ZARN_SENS_ZARNSENS_TYPES_H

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

#endif
