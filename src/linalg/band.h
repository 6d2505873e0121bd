// band.h — banded matrices and their LU factorisation with partial pivoting inside the band
// (as dense.h is to the dense solver, this is to the banded solver zarnband.*).
//
// A BandMatrix of order n has upper bandwidth mupper and lower bandwidth mlower: element (i, j)
// may be nonzero only for j - mupper <= i <= j + mlower. Row exchanges during the factorisation
// widen the upper band of U to at most mupper + mlower, so the storage holds an upper bandwidth
// smu >= mupper (smu = min(n-1, mupper+mlower) for a matrix that will be factored; smu = mupper
// is enough for one that will only be copied from). Storage is by columns, each column a run of
// smu + mlower + 1 doubles in one block: element (i, j) sits at cols[j][i - j + smu], so the
// diagonal of column j is cols[j][smu]. Rows of a column outside 0..n-1 exist in the storage but
// are never used.
#ifndef TARVO_BAND_H
#define TARVO_BAND_H

#include "base/vector.h"

struct BandMatrix {
  int size;       // order n, at least 1
  int mupper;     // upper bandwidth of the matrix, 0..n-1
  int mlower;     // lower bandwidth of the matrix, 0..n-1
  int smu;        // upper bandwidth of the storage, mupper..n-1
  int ldim;       // doubles per column, smu + mlower + 1
  double** cols;  // cols[j]: column j's storage, row j - smu first
};

// Element (i, j) of the band, for j - smu <= i <= j + mlower.
inline double& BandElement(BandMatrix* A, int i, int j) {
  return A->cols[j][i - j + A->smu];
}

// Returns null for n <= 0, for bandwidths outside 0..n-1, for smu outside mupper..n-1, or when
// memory runs out, leaving nothing allocated; prints nothing. Contents are undefined.
BandMatrix* BandCreate(int n, int mupper, int mlower, int smu);
void BandDestroy(BandMatrix* A);
// Pivot arrays for BandLuFactor: n ints, or null for n <= 0 or when memory runs out.
int* BandPivotsCreate(int n);
void BandPivotsDestroy(int* pivots);

// Factors A in place as P A = L U by Gaussian elimination with partial pivoting by columns,
// the pivot of column k chosen among rows k..min(n-1, k+mlower) (the first of equal largest
// magnitudes). A must be stored with smu = min(n-1, mupper+mlower); the factorisation first sets
// the rows above mupper (the room for fill-in) to 0.0, so only the band of A needs to be filled.
// Afterwards U is on and above the diagonal (upper bandwidth up to smu), the negated multipliers
// of step k below the diagonal of column k (products with -1/pivot), and pivots[k] the row
// exchanged with row k at step k (applied to columns k..min(n-1, k+smu) only). Returns 0, or the
// 1-based number of the first column whose pivot is exactly 0.0; then the factors are unusable.
// Only an exact zero counts; a tiny pivot is used as it is.
//
// With full bandwidths (mupper = mlower = n-1) every loop runs over the same index ranges in the
// same order as the dense factorisation of dense.h, so the two give bit for bit the same factors
// and solutions.
int BandLuFactor(BandMatrix* A, int* pivots);
// Solves A x = b with the factors of BandLuFactor; x overwrites b.
void BandLuSolve(BandMatrix* A, const int* pivots, Vector* b);
// Sets every stored element (fill-in rows included) to 0.0.
void BandSetZero(BandMatrix* A);
// Copies rows j-copymu..j+copyml of every column j of A into B (element (i, j) of A to element
// (i, j) of B). Both must store those rows: copymu <= smu and copyml <= mlower of each.
void BandCopy(BandMatrix* A, BandMatrix* B, int copymu, int copyml);
// Multiplies every stored element by c.
void BandScale(double c, BandMatrix* A);
// Adds 1.0 to every diagonal element.
void BandAddUnit(BandMatrix* A);
// Prints the matrix by rows between two empty lines on standard output, "%10g" per element as
// the dense print does: the elements of the band (rows j-mupper..j+mlower of column j) and 0
// elsewhere.
void BandPrint(BandMatrix* A);

#endif
