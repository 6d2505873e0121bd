// iterative.h — the building blocks of Krylov methods on Vectors: orthogonalisation of a new
// basis vector by modified or classical Gram-Schmidt, and the QR factorisation of an upper
// Hessenberg matrix by Givens rotations with the solution of the least-squares problem it poses.
// spgmr.* builds GMRES from them. Nothing here allocates.
//
// Storage of the Hessenberg matrix: hes[i][j] is row i, column j (0-based), rows 0..k, columns
// 0..k-1 for k basis vectors beyond the first. Inner products are the plain Euclidean ones of the
// Vectors (VecDot): callers that want a weighted inner product scale their vectors first.
#ifndef TARVO_ITERATIVE_H
#define TARVO_ITERATIVE_H

#include "base/vector.h"

// The two orthogonalisation schemes.
enum GramSchmidtKind {
  GS_MODIFIED = 1,   // one projection at a time: more robust, one pass over memory per vector
  GS_CLASSICAL = 2,  // all inner products first, then the update: fewer synchronisation points
};

// Orthogonalises v[k] against v[0..k-1] (which must be orthonormal) by modified Gram-Schmidt,
// stores the projection coefficients in hes[i][k-1] (i = 0..k-1) and returns the Euclidean norm
// of the orthogonalised v[k] (v[k] itself is not normalised). When the norm has dropped so much
// that cancellation may have spoiled the orthogonality (1e-3 times the norm after no longer
// changes the norm before in double arithmetic), a second pass is made and its coefficients are
// added to those of the first. Orthogonality is lost in proportion to the condition of the
// vectors (GMRES stays backward stable with it); use the classical kind with its second pass
// where orthogonality to working precision matters.
double ModifiedGramSchmidt(Vector** v, double** hes, int k);

// The same by classical Gram-Schmidt: all k inner products with the old v[k] first, then one
// combined update. Classical Gram-Schmidt loses orthogonality much sooner than the modified form,
// so the second pass is made whenever the norm has fallen below 1/sqrt(2) of its value before
// the pass ("twice is enough": after it the vector is orthogonal to working precision). s holds
// at least k doubles of work space.
double ClassicalGramSchmidt(Vector** v, double** hes, int k, double* s);

// QR factorisation of the (n+1) x n upper Hessenberg matrix in hes by Givens rotations; the
// rotation that zeroes hes[j+1][j] is kept as (c, s) = (givens[2j], givens[2j+1]), and R
// overwrites the upper triangle. job 0 factors all n columns; job 1 assumes columns 0..n-2 are
// factored already and only applies the old rotations to column n-1 and makes its own. Returns 0,
// or the 1-based number of the last column processed whose diagonal element of R is exactly zero
// (then R is singular and HessenbergQrSolve must not be called).
int HessenbergQrFactor(int n, double** hes, double* givens, int job);

// With the factors of HessenbergQrFactor for n columns: applies the n rotations to b (n+1
// entries), whose last entry is then the residual of the least-squares problem
// min ||b - H y||, and solves R y = b for the first n entries, leaving y there. Returns 0, or the
// 1-based number of a zero diagonal element of R.
int HessenbergQrSolve(int n, double** hes, const double* givens, double* b);

#endif
