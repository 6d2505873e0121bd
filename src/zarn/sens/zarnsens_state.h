// zarnsens_state.h — the sensitivity module's record (internal to src/zarn/sens): the groups of
// parameters whose arrays are held together in lanes, the work space, the measured contraction
// and the counters, with the small routines both of its files use.
#ifndef TARVO_ZARN_SENS_ZARNSENS_STATE_H
#define TARVO_ZARN_SENS_ZARNSENS_STATE_H

#include <cmath>

#include "base/vector.h"
#include "zarn/sens/zarnsens_types.h"
#include "zarn/zarn_state.h"

// GMRES iterations of one sensitivity corrector at most (each one solve with the state's factors
// and one sensitivity right-hand side).
constexpr int kMaxSensIters = 10;
// The bound on the sensitivity correctors relative to the state corrector's own (test_coef[4]).
// Under full error control the corrections take part in the error test and the order selection,
// so their linear systems are solved a decade further (as a Krylov solver solves the state's
// Newton systems well below what the Newton iteration accepts): their residual error would
// otherwise reach the error estimates, fail error tests and keep the steps small. Under state
// error control they ride on the state's steps, and the state corrector's bound is enough.
constexpr double kFullControlTolerance = 0.1;
// How far a Krylov vector is stretched beyond the sensitivity's size for its product with J.
constexpr double kJtimesScale = 1e8;

// The arrays of parameters first .. first + count - 1 in lanes of stride (count rounded up to a
// multiple of 4): the Nordsieck slots, the error weights, the absolute tolerances and the
// corrections, Vectors of N * stride elements. The padding lanes hold 0.0, and 1.0 in the
// tolerances (so that their weights are finite).
struct SensGroup {
  int first = 0;
  int count = 0;
  int stride = 0;
  Vector** z = nullptr;  // the slots
  Vector* ewt = nullptr;
  Vector* atol = nullptr;
  Vector* corr = nullptr;
};

struct SensitivityState {
  int ns = 0;
  int slots = 0;  // max_order + 1 history slots per parameter
  int groups = 0;
  SensGroup* group = nullptr;
  SensRhsFn fS = nullptr;
  SensRhsLanesFn fS_lanes = nullptr;
  void* data = nullptr;
  bool rhs_uses_ydot = true;
  bool fy_current = false;  // fy holds f at this step's corrected solution
  int error_control = SENS_ERRCON_FULL;
  bool scale_solves = true;
  // One parameter's slots 0 and 1, weights and correction, taken out of its group for
  // correct_one.
  Vector* one_z0 = nullptr;
  Vector* one_z1 = nullptr;
  Vector* one_w = nullptr;
  Vector* one_e = nullptr;
  Vector* fy = nullptr;       // f at the state's corrected solution
  Vector* current = nullptr;  // the sensitivity iterate
  Vector* rhs = nullptr;      // the sensitivity right-hand side there
  Vector* work = nullptr;
  Vector** krylov = nullptr;     // GMRES: 2 * kMaxSensIters + 1 (the basis, then the
                                 // preconditioned vectors)
  double* hessenberg = nullptr;  // (kMaxSensIters + 1) * kMaxSensIters
  double* residuals = nullptr;   // kMaxSensIters + 1
  double* givens = nullptr;      // 2 * kMaxSensIters
  // Blocks of N * stride (the widest group's) for the correctors in lanes (with fS_lanes) and as
  // work space: the iterate's sensitivities, fS there, the iterate, the linear solver's work.
  int stride = 0;
  double* lane_x = nullptr;
  double* lane_r = nullptr;
  double* lane_e = nullptr;
  double* lane_work = nullptr;
  double* lane_f = nullptr;       // with fS_lanes: fS(z[0]) of the correctors' lanes
  double* lane_b = nullptr;       //   the residuals of their iterates
  double* lane_d = nullptr;       //   M^-1 times them
  double* lane_krylov = nullptr;  //   their GMRES vectors: 2 * kMaxSensIters + 1 blocks
  double* lane_z0 = nullptr;      //   the slots 0 and 1 and the weights of the lanes kept
  double* lane_z1 = nullptr;
  double* lane_wt = nullptr;
  // The contraction of the plain iteration with the current Newton matrix, measured by earlier
  // correctors (correct_one's first GMRES step, or the ratio of the first two plain steps in
  // lanes; 1 until measured after each setup), and the setup it belongs to.
  double conv_rate = 1.0;
  int rate_setup = -1;
  double rate_gamma = 0.0;  // gamma when conv_rate was measured
  SensCounters counters;
};

inline SensitivityState* sens_state(const IntegratorState* mem) {
  return static_cast<SensitivityState*>(mem->sens_mem);
}

// The bound of the sensitivity correctors: on their change (the plain iteration) or their
// residual (GMRES), in their weighted rms norm.
inline double corrector_bound(const IntegratorState* mem, const SensitivityState* s) {
  const double bound = mem->test_coef[4];
  return s->error_control == SENS_ERRCON_FULL ? kFullControlTolerance * bound : bound;
}

inline SensGroup& group_of(const SensitivityState* s, int j) {
  return s->group[j / SENS_LANES];
}

// Lane `lane` of a block of stride lanes into v, and back.
inline void lane_to_vector(const double* block, int stride, int lane, Vector* v) {
  for (int i = 0; i < v->length; i++)
    v->data[i] = block[static_cast<long>(i) * stride + lane];
}

inline void vector_to_lane(const Vector* v, double* block, int stride, int lane) {
  for (int i = 0; i < v->length; i++)
    block[static_cast<long>(i) * stride + lane] = v->data[i];
}

// Solves (I - gamma J) x = b in place with the state's linear solver, b measured in the
// sensitivity's weights w: b is scaled so that its norm in the state's weights equals its norm in
// w, which makes a solver's tolerance (the Krylov solver's, in the state's weights) hold
// relative to the sensitivity's size, then scaled back. J*v products are taken at y with fy.
inline int solve_scaled(IntegratorState* mem, SensitivityState* s, Vector* b, const Vector* w,
                        Vector* y) {
  if (!s->scale_solves)
    return mem->ls_solve(mem, b, y, s->fy);
  const double in_state = VecWeightedRms(b, mem->ewt);
  const double in_sens = VecWeightedRms(b, w);
  double scale = 1.0;
  if (in_state > 0.0 && in_sens > 0.0 && std::isfinite(in_state) && std::isfinite(in_sens))
    scale = in_sens / in_state;
  if (scale != 1.0)
    VecMulScalar(scale, b, b);
  const int r = mem->ls_solve(mem, b, y, s->fy);
  if (scale != 1.0)
    VecMulScalar(1.0 / scale, b, b);
  return r;
}

// f at the state's corrected solution in fy, once per step's correctors.
inline void ensure_fy(IntegratorState* mem, SensitivityState* s, Vector* y) {
  if (s->fy_current)
    return;
  mem->f(mem->N, mem->tcur, y, s->fy, mem->rhs_data);
  mem->rhs_evals += 1;
  s->fy_current = true;
}

#endif
