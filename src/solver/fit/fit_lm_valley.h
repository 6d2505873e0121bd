// fit_lm_valley.h — the second searches of a Levenberg-Marquardt fit: restarts of constants that
// ran far from their starts and a search out of a flat valley the first ended in.
#ifndef TARVO_FIT_LM_VALLEY_H
#define TARVO_FIT_LM_VALLEY_H

#include <cstddef>
#include <vector>

#include "solver/fit/fit_lm_search.h"
#include "solver/fit/fit_outcome.h"

// Iterations from point with the restarts of constants that ran far from their starts x0.
FitStop iterate_with_restarts(LmSearch* search, LmPoint* point, const std::vector<double>& x0,
                              int* iterations);

// Eigenvalues (into values) and unit eigenvectors (column j of vectors, row-major p x p) of the
// symmetric matrix a (p x p, row-major) by cyclic Jacobi rotations.
void symmetric_eigen(std::vector<double> a, std::size_t n, std::vector<double>* values,
                     std::vector<double>* vectors);

// After a search that ended at a point where the sum of squares S hardly depends on some
// combinations of the logarithms (unit eigenvectors of J^T J along which a change of
// kFlatLogUnits moves S by less than its residual variance), a second search runs from a point
// out of that valley and the lower end point is kept. A search that runs off along such a valley (a
// reversible pair driven into fast equilibrium, a step made instantaneous) ends where S no longer
// tells the constants of the valley apart, while the others have settled meanwhile; from the
// entrance of the valley the second search can cross the ridge that stopped the first. The points
// tried, in order, until a second search ends lower:
//   - when the start lies at least kFlatLogUnits along such directions: those combinations set
//     back a bounded step (kLogStepBound) beyond their start values, then to the start values;
//   - else (or when neither ended lower), the lowest of the probes 2, 4 and 8 log units both ways
//     along each flat direction, one direction at a time, if it is lower than the end point (a
//     start that lay in the valley already, every constant too fast for the data).
FitStop continue_along_flat_directions(LmSearch* search, LmPoint* point,
                                       const std::vector<double>& x0, FitStop stop,
                                       int* iterations);

#endif
