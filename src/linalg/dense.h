// dense.h — square dense matrices and their LU factorisation with partial pivoting.
// Two layers: DenseColumns* work on a bare array of column pointers with the order passed
// separately (all numerical work is here); Matrix* carry the order in a SquareMatrix and only
// unpack the record. Storage is column-major in one block: element (i, j) is cols[j][i].
#ifndef TARVO_DENSE_H
#define TARVO_DENSE_H

#include "base/vector.h"

struct SquareMatrix {
  int size;       // order n, at least 1
  double** cols;  // cols[j] points to column j inside one block of n*n doubles
};

// Creators return null for n <= 0 or when memory runs out, leaving nothing allocated; they print
// nothing. Contents are undefined.
SquareMatrix* MatrixCreate(int n);
void MatrixDestroy(SquareMatrix* A);
int* PivotsCreate(int n);
void PivotsDestroy(int* pivots);

// Factors A in place as P A = L U by Gaussian elimination with partial pivoting by columns.
// Afterwards U is on and above the diagonal, the negated multipliers of step k below the diagonal
// of column k (stored as products with -1/pivot), and pivots[k] the row exchanged with row k at
// step k (exchanges are applied to column k and the columns right of it only). Returns 0, or the
// 1-based number of the first column whose pivot is exactly 0.0; then the factors are unusable.
int MatrixLuFactor(SquareMatrix* A, int* pivots);
// Solves A x = b with the factors of MatrixLuFactor; x overwrites b.
void MatrixLuSolve(SquareMatrix* A, int* pivots, Vector* b);
// Solves A x = b for several right-hand sides at once, held in lanes: component i of right-hand
// side c is b[i * stride + c], for c = 0 .. stride-1; stride is a positive multiple of 4 (lanes
// not wanted are padding: they must hold finite values, are solved like the others and their
// results may be ignored). Each lane receives exactly the bits MatrixLuSolve gives that right-hand
// side on its own. Faster per right-hand side than MatrixLuSolve; allocates nothing.
void MatrixLuSolveLanes(SquareMatrix* A, int* pivots, double* b, int stride);
void MatrixSetZero(SquareMatrix* A);
// B = A element by element; B exists with the same order.
void MatrixCopyTo(const SquareMatrix* A, SquareMatrix* B);
void MatrixScaleBy(double c, SquareMatrix* A);
// Adds 1.0 to every diagonal element.
void MatrixAddUnit(SquareMatrix* A);
// B = I + c*A in one pass (B exists with the same order): element by element the operations of
// MatrixCopyTo(A, B), MatrixScaleBy(c, B) and MatrixAddUnit(B), so the same bits.
void MatrixUnitPlusScaled(double c, const SquareMatrix* A, SquareMatrix* B);
// Prints the matrix by rows ("%10g" per element) between two empty lines on standard output.
void MatrixPrint(const SquareMatrix* A);

double** DenseColumnsCreate(int n);
void DenseColumnsDestroy(double** a);
int* ColumnPivotsCreate(int n);
void ColumnPivotsDestroy(int* pivots);
int DenseColumnsLuFactor(double** a, int n, int* pivots);
void DenseColumnsLuSolve(double** a, int n, const int* pivots, double* b);
// DenseColumnsLuSolve for the right-hand sides in the lanes of b (as MatrixLuSolveLanes).
void DenseColumnsLuSolveLanes(double** a, int n, const int* pivots, double* b, int stride);
void DenseColumnsSetZero(double** a, int n);
// Copies a into b.
void DenseColumnsCopy(double** a, double** b, int n);
void DenseColumnsScaleBy(double c, double** a, int n);
void DenseColumnsAddUnit(double** a, int n);
// b = I + c*a: b(i,j) = c*a(i,j), then 1.0 + that on the diagonal.
void DenseColumnsUnitPlusScaled(double c, double** a, double** b, int n);
void DenseColumnsPrint(double** a, int n);

#endif
