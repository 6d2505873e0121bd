// zarnsens_lanes.h — the sensitivity correctors of a group of parameters solved together in
// lanes, and the module's other operations on its lane blocks (internal to src/zarn/sens).
#ifndef TARVO_ZARN_SENS_ZARNSENS_LANES_H
#define TARVO_ZARN_SENS_ZARNSENS_LANES_H

#include "zarn/sens/zarnsens_state.h"

// ewt_j = 1 / (reltol |s_j| + abstolS_j), from slot 0 of every array, a group at a time.
void compute_weights(IntegratorState* mem);

// The correctors of a group's parameters together, at the state's corrected solution y (see
// zarnsens_lanes.cpp); *largest receives the largest weighted rms norm of their corrections.
// Returns a corrector result (NLS_CONVERGED, NLS_CONV_FAILURE, NLS_SOLVE_FAILED).
int correct_lanes(IntegratorState* mem, SensitivityState* s, const SensGroup& group, Vector* y,
                  double* largest);

// The largest weighted rms norm over a group's lanes of the block x (in the group's weights).
double largest_lane_norm(const SensGroup& group, int n, const double* x);

#endif
