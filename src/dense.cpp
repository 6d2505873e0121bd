// dense.cpp — square dense matrices: creation, copying, scaling, LU factorisation with partial
// pivoting and solution with the factors. The DenseColumns layer does all the numerical work on a
// bare array of column pointers; the Matrix layer unpacks a SquareMatrix and calls it. Loops run
// down columns (unit stride) and allocate nothing.
#include "dense.h"

#include <cstddef>
#include <cstdio>
#include <new>

namespace {

// Factors a square matrix in place and solves linear systems with the result. Factor first and go
// on only if it returns 0; the same factors and pivots then serve any number of solves, each
// replacing its right-hand side with the solution. Elements are addressed as a[column][row].
// Factoring overwrites the matrix, so a caller who still needs the original must copy it
// beforehand.
double magnitude(double v) {
  return v > 0 ? v : -v;
}

}  // namespace

double** DenseColumnsCreate(int n) {
  if (n <= 0)
    return nullptr;
  const std::size_t order = static_cast<std::size_t>(n);
  double** a = new (std::nothrow) double*[order];
  if (a == nullptr)
    return nullptr;
  a[0] = new (std::nothrow) double[order * order];
  if (a[0] == nullptr) {
    delete[] a;
    return nullptr;
  }
  // All columns lie in the one block that a[0] owns; for order 3, column 2 starts at element 6.
  // Destroying therefore frees a[0] and the pointer array, never the other columns.
  for (std::size_t j = 1; j < order; j++)
    a[j] = a[0] + j * order;
  return a;
}

void DenseColumnsDestroy(double** a) {
  delete[] a[0];
  delete[] a;
}

int* ColumnPivotsCreate(int n) {
  if (n <= 0)
    return nullptr;
  return new (std::nothrow) int[static_cast<std::size_t>(n)];
}

void ColumnPivotsDestroy(int* pivots) {
  delete[] pivots;
}

// Gaussian elimination with partial pivoting, column k at step k. The negated multipliers are
// stored below the diagonal as products with -1/pivot; row exchanges touch columns k.. only.
int DenseColumnsLuFactor(double** a, int n, int* pivots) {
  for (int k = 0; k < n - 1; k++) {
    double* col_k = a[k];
    int l = k;
    for (int i = k + 1; i < n; i++) {
      if (magnitude(col_k[i]) > magnitude(col_k[l]))
        l = i;
    }
    pivots[k] = l;
    // The largest candidate is zero, so no row can supply a pivot. The column is reported counting
    // from 1, which keeps 0 free for success; later pivots stay unset.
    if (col_k[l] == 0.0)
      return k + 1;
    if (l != k) {
      const double t = col_k[l];
      col_k[l] = col_k[k];
      col_k[k] = t;
    }
    // Negated multipliers let the updates and the solve add: a column {4, 2} gives mult = -0.25
    // and stores -0.5 below the pivot.
    const double mult = -1.0 / col_k[k];
    for (int i = k + 1; i < n; i++)
      col_k[i] = col_k[i] * mult;
    for (int j = k + 1; j < n; j++) {
      double* col_j = a[j];
      const double t = col_j[l];
      if (l != k) {
        col_j[l] = col_j[k];
        col_j[k] = t;
      }
      if (t != 0.0) {
        for (int i = k + 1; i < n; i++)
          col_j[i] = t * col_k[i] + col_j[i];
      }
    }
  }
  pivots[n - 1] = n - 1;
  // The loop stops before the last column, so its diagonal element is tested here.
  return a[n - 1][n - 1] == 0.0 ? n : 0;
}

void DenseColumnsLuSolve(double** a, int n, const int* pivots, double* b) {
  // Exchanges and multipliers are applied step by step, in factoring order. Later exchanges left
  // the multipliers of earlier columns where they were, so b cannot be permuted in full
  // beforehand.
  for (int k = 0; k < n - 1; k++) {
    const int l = pivots[k];
    const double t = b[l];
    if (l != k) {
      b[l] = b[k];
      b[k] = t;
    }
    const double* col_k = a[k];
    for (int i = k + 1; i < n; i++)
      b[i] = t * col_k[i] + b[i];
  }
  // Back substitution by columns; the diagonal must hold no zero. For rows {4, 2} and {2, 3} with
  // b = {10, 9}, the forward pass leaves {10, 4}; here b[1] = 4/2 = 2, then b[0] = (10 - 2*2)/4 =
  // 1.5.
  for (int k = n - 1; k >= 0; k--) {
    const double* col_k = a[k];
    b[k] = b[k] / col_k[k];
    const double t = -b[k];
    for (int i = 0; i < k; i++)
      b[i] = t * col_k[i] + b[i];
  }
}

void DenseColumnsSetZero(double** a, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      a[j][i] = 0.0;
  }
}

void DenseColumnsCopy(double** a, double** b, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      b[j][i] = a[j][i];
  }
}

void DenseColumnsScaleBy(double c, double** a, int n) {
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      a[j][i] = c * a[j][i];
  }
}

void DenseColumnsAddUnit(double** a, int n) {
  for (int j = 0; j < n; j++)
    a[j][j] = 1.0 + a[j][j];
}

void DenseColumnsPrint(double** a, int n) {
  std::printf("\n");
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      std::printf("%10g", a[j][i]);
    std::printf("\n");
  }
  std::printf("\n");
}

SquareMatrix* MatrixCreate(int n) {
  if (n <= 0)
    return nullptr;
  SquareMatrix* A = new (std::nothrow) SquareMatrix;
  if (A == nullptr)
    return nullptr;
  A->cols = DenseColumnsCreate(n);
  if (A->cols == nullptr) {
    delete A;
    return nullptr;
  }
  A->size = n;
  return A;
}

void MatrixDestroy(SquareMatrix* A) {
  DenseColumnsDestroy(A->cols);
  delete A;
}

int* PivotsCreate(int n) {
  if (n <= 0)
    return nullptr;
  return new (std::nothrow) int[static_cast<std::size_t>(n)];
}

void PivotsDestroy(int* pivots) {
  delete[] pivots;
}

int MatrixLuFactor(SquareMatrix* A, int* pivots) {
  return DenseColumnsLuFactor(A->cols, A->size, pivots);
}

// Needs A and pivots just as a successful MatrixLuFactor left them.
void MatrixLuSolve(SquareMatrix* A, int* pivots, Vector* b) {
  DenseColumnsLuSolve(A->cols, A->size, pivots, b->data);
}

void MatrixSetZero(SquareMatrix* A) {
  DenseColumnsSetZero(A->cols, A->size);
}

// A's order bounds the copy, so B must be at least as large.
void MatrixCopyTo(const SquareMatrix* A, SquareMatrix* B) {
  DenseColumnsCopy(A->cols, B->cols, A->size);
}

void MatrixScaleBy(double c, SquareMatrix* A) {
  DenseColumnsScaleBy(c, A->cols, A->size);
}

void MatrixAddUnit(SquareMatrix* A) {
  DenseColumnsAddUnit(A->cols, A->size);
}

void MatrixPrint(const SquareMatrix* A) {
  DenseColumnsPrint(A->cols, A->size);
}
