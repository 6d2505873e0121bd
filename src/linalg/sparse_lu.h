// sparse_lu.h — the numeric factorisation of I - gamma*J on a sparse analysis: sparse elimination
// with diagonal pivots, the dense trailing block that it fills in factored with partial pivoting,
// and a general sparse LU with row pivoting (KLU) for the setups where a diagonal pivot is too
// small; the solves with either set of factors.
#ifndef TARVO_SPARSE_LU_H
#define TARVO_SPARSE_LU_H

#include "linalg/sparse_analysis.h"

// A diagonal pivot of the sparse part smaller than this fraction of the largest element of its
// column below the diagonal sends the setup to the partial-pivoting factorisation.
constexpr double SPARSE_PIVOT_TOLERANCE = 1e-3;

// A numeric factorisation on an analysis, usable on its own (as a preconditioner, say): the sparse
// solver's hooks keep one. Create obtains all its storage (null when memory runs out; prints
// nothing); the analysis must outlive it. Factor factors I - gamma*J from the values of J on the
// analysed pattern (its order), returning 0, or 1 when the matrix is singular; Solve replaces b
// (order n, natural order) by the solution with the last successful factors. Neither allocates, but
// for the row-pivoting fall-back's factors, obtained at its first use (a failure there counts as
// singular). Fallbacks counts the factorisations that fell back.
struct SparseFactors;
SparseFactors* SparseFactorsCreate(const SparseSymbolic* symbolic);
void SparseFactorsDestroy(SparseFactors* factors);
int SparseFactorsFactor(SparseFactors* factors, const double* jac_values, double gamma);
void SparseFactorsSolve(SparseFactors* factors, double* b);
// SparseFactorsSolve for several right-hand sides at once, held in lanes: component i of
// right-hand side c is b[i * stride + c]; the first count lanes are wanted (1 <= count <= stride),
// stride is a positive multiple of 4, and the padding lanes count .. stride-1 hold finite values
// (their results are of no interest: solved like the others with the sparse factors, left as
// they are with the row-pivoting fall-back's). work holds n * stride doubles for the call. Each
// wanted lane receives exactly the bits SparseFactorsSolve gives that right-hand side alone, with
// either set of factors; each entry of the factors is decoded once for all lanes. Allocates
// nothing.
void SparseFactorsSolveLanes(SparseFactors* factors, double* b, int count, int stride,
                             double* work);
int SparseFactorsFallbacks(const SparseFactors* factors);

#endif
